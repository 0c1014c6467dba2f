// The organization and people tools in process against the fake service:
// the texts, how the assistant's words find workspaces and people, and the
// requests the write tools make, in order, with nothing changed after a
// refusal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/mcp/people.h"
#include "cli/mcp/tools.h"
#include "cli/orgs.h"
#include "cli/settings.h"
#include "cli/tests/helpers.h"

namespace pelora::cli {
namespace {

using nlohmann::json;
using test::FakeWorld;
using test::TempHome;

// A signed-in account on a fresh fake service. home is declared before world, so the temporary
// home is set up first, and signIn() runs once both exist. A test that needs clean state builds
// another one of these instead of undoing its changes.
struct PeopleWorld {
  TempHome home;
  FakeWorld world;
  PeopleWorld() { world.signIn(); }
  pelora::testing::FakeService& fake() { return world.service(); }
  // The requests made, as "METHOD /path", the sign-in's own left out.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    // The order of arrival is kept and the path goes in without its query, so tests can compare
    // the whole vector and notice an extra, absent or reordered request.
    for (const auto& r : fake().Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Adds a workspace by copying the first seeded one and replacing four fields, so whatever else a
  // workspace record holds stays in place. The seed list must not be empty.
  void addWorkspace(const std::string& id, const std::string& name, const std::string& slug, const std::string& org,
                    bool first = false) {
    fake().WithState([&](json& s) {
      // A copy, not a reference: the edits below must leave the seeded workspace as it was.
      json ws = s["workstations"][0];
      ws["id"] = id;
      ws["name"] = name;
      ws["slug"] = slug;
      ws["org_id"] = org;
      auto& list = s["workstations"];
      if (first) {
        // Putting the new entry in front shows that a match does not depend on which workspace the
        // service lists first.
        list.insert(list.begin(), ws);
      } else {
        list.push_back(ws);
      }
    });
  }
};

TEST(McpOrgWorkspaces, IdThenSlugThenUniqueName) {
  PeopleWorld w;
  // A workspace whose display name is another's slug, listed first; two
  // namesakes; and a workspace of another organization.
  w.addWorkspace("ws-decoy", "render", "decoy", "org-acme", true);
  w.addWorkspace("ws-twin1", "Twin", "twin-a", "org-acme");
  w.addWorkspace("ws-twin2", "twin", "twin-b", "org-acme");
  // Filled by hand rather than fetched: the id selects the workspaces that count, and the name is
  // what the refusals below quote.
  OrgView acme;
  acme.id = "org-acme";
  acme.name = "Acme Studio";
  struct Case {
    std::string text, id, error;
  };
  // Ids match in any letter case ("WS-RENDER"), and names are trimmed first (" Render farm ").
  // "render" fits the slug of ws-render and the display name of ws-decoy, and the slug wins.
  // "Twin" fits the names "Twin" and "twin" alike, so it is refused with both ids, while the slug
  // "twin-b" still picks one of them.
  const std::vector<Case> cases = {
      {"WS-RENDER", "ws-render", ""},
      {"render", "ws-render", ""},  // the slug, not the other one's name
      {" Render farm ", "ws-render", ""},
      {"render" + workspaceHostSuffix(), "ws-render", ""},
      {"decoy", "ws-decoy", ""},
      {"Twin", "",
       "Acme Studio has more than one workspace called \"Twin\" (ids ws-twin1, ws-twin2) \u2014 name it by its id"},
      {"twin-b", "ws-twin2", ""},
      {"Lab", "", "Acme Studio has no workspace called \"Lab\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh containers for each case, so the exact comparison below sees the result of one call
    // alone.
    std::vector<std::string> ids;
    std::map<std::string, std::string> labels;
    Error e = mcpOrgWorkspaceIDs(Context(), acme, {c.text}, ids, labels);
    if (c.error.empty()) {
      // An Error converts to true when it holds a failure, so ASSERT_FALSE is the success check
      // throughout these tests.
      ASSERT_FALSE(e) << e.text();
      ASSERT_EQ(ids, std::vector<std::string>{c.id});
      // The labels must not pick up a workspace from outside the organization asked about, even
      // when the call succeeds.
      EXPECT_EQ(labels.count("ws-lab"), 0u);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text(), c.error);
    }
  }
  std::vector<std::string> ids;
  std::map<std::string, std::string> labels;
  // Three words in, two ids out: the empty word is passed over without an error, and a workspace
  // named twice gives its id twice, so a caller cannot count on distinct ids.
  ASSERT_FALSE(mcpOrgWorkspaceIDs(Context(), acme, {"", "design", "Design"}, ids, labels));
  EXPECT_EQ(ids, (std::vector<std::string>{"ws-design", "ws-design"}));
}

TEST(McpPeopleTools, OrganizationsAndPeopleTexts) {
  PeopleWorld w;
  McpToolResult out;
  ASSERT_FALSE(mcpOrganizations(Context(), out));
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with these words.
  EXPECT_EQ(out.text.rfind("You are in 1 organization:\n  Acme Studio \u2014 owner", 0), 0u) << out.text;
  EXPECT_NE(out.text.find("An owner runs an organization's money"), std::string::npos);

  McpToolResult people;
  // The empty arguments name no organization; the account is in one, so the tool settles on that.
  ASSERT_FALSE(mcpPeople(Context(), McpArgs{}, people));
  EXPECT_NE(people.text.find("Acme Studio has 2 people; you are an owner there:\n"), std::string::npos) << people.text;
  EXPECT_NE(people.text.find("  Bob Member <bob@example.com> \u2014 member: Design\n"), std::string::npos)
      << people.text;
  // Carol is an invitation and not yet a person of the organization, which is why the removal case
  // further down treats her address as a stranger's.
  EXPECT_NE(people.text.find(
                "Invitations waiting:\n  carol@example.com \u2014 member, no workspace yet; sent by Ada Lovelace"),
            std::string::npos)
      << people.text;
}

TEST(McpPeopleTools, PersonLinesAndDates) {
  // The initializers go by position: name, email, role, two flags, workspace names. An owner is
  // shown with every workspace although the list is empty.
  EXPECT_EQ(mcpPersonLine({"Ada", "ada@x", "owner", true, true, {}}),
            "Ada <ada@x> \u2014 owner, every workspace (you)");
  // Without a name the address stands alone and loses its angle brackets; in the next case,
  // without an address, the name stands alone.
  EXPECT_EQ(mcpPersonLine({"", "bo@x", "member", false, false, {}}), "bo@x \u2014 member: no workspace yet");
  EXPECT_EQ(mcpPersonLine({"Cy", "", "member", false, false, {"A", "B"}}), "Cy \u2014 member: A, B");
  // 23:30 at five hours behind UTC is 04:30 UTC on the following day, so the date moves from the
  // 1st to the 2nd.
  EXPECT_EQ(mcpUtcDate("2026-03-01T23:30:00-05:00"), "2026-03-02");
}

// The write tools: what each call sends, in order, and that a refusal sends
// nothing that changes anything.
TEST(McpPeopleTools, WriteToolsRequestsAndRefusals) {
  const std::string people = "GET /v1/orgs/org-acme/people";
  struct Case {
    const char* name;
    // The write tools share one signature, which lets a single table drive them through a plain
    // function pointer.
    Error (*tool)(const Context&, const McpArgs&, McpCommandResult&);
    McpArgs args;
    std::string error;  // empty: succeeds
    std::vector<std::string> log;
  };
  // The order is email, confirm, role, so a case that sets a role has to pass "" for confirm.
  auto args = [](std::string email, std::string confirm = {}, std::string role = {}) {
    McpArgs a;
    a.email = std::move(email);
    a.confirm = std::move(confirm);
    a.role = std::move(role);
    return a;
  };
  McpArgs addDesign = args("bob@example.com");
  // The people text above shows Bob with Design alone, so render is a real addition for him.
  addDesign.add = {"render"};
  McpArgs emptyAccess = args("bob@example.com");
  McpArgs ownerAccess = args("ada@example.com");
  ownerAccess.add = {"render"};
  McpArgs inviteOwner = args("dan@example.com", "", "owner");
  // Workspaces are named for an owner on purpose: the expected log has no GET /v1/workstations, so
  // the names are not looked up for that role, whereas the member case does look them up.
  inviteOwner.workspaces = {"design"};
  McpArgs inviteMember = args("dan@example.com");
  inviteMember.workspaces = {"design"};
  const std::vector<Case> cases = {
      {"remove without confirm",
       mcpRemovePerson,
       args("bob@example.com"),
       "Ask the customer, then call again with confirm: \"bob@example.com\"",
       {"GET /v1/orgs", people}},
      {"remove with a name part",
       mcpRemovePerson,
       args("bob@example.com", "bob"),
       "confirm: \"bob@example.com\"",
       {"GET /v1/orgs", people}},
      {"remove confirmed",
       mcpRemovePerson,
       args("BOB@example.com", " Bob@Example.com "),
       "",
       {"GET /v1/orgs", people, "DELETE /v1/orgs/org-acme/people/user-bob"}},
      {"remove a stranger",
       mcpRemovePerson,
       args("carol@example.com", "carol@example.com"),
       "nobody in Acme Studio has the email carol@example.com",
       {"GET /v1/orgs", people}},
      {"role in capitals", mcpSetRole, args("bob@example.com", "", "Owner"), "role is owner or member", {}},
      {"role owner",
       mcpSetRole,
       args("bob@example.com", "", "owner"),
       "",
       {"GET /v1/orgs", people, "PUT /v1/orgs/org-acme/people/user-bob/role"}},
      {"access nothing",
       mcpSetWorkspaceAccess,
       emptyAccess,
       "say which workspaces to give them (add) or take away (remove)",
       {}},
      {"access of an owner",
       mcpSetWorkspaceAccess,
       ownerAccess,
       "Ada Lovelace is an owner of Acme Studio and can use every workspace",
       {"GET /v1/orgs", people}},
      {"access add",
       mcpSetWorkspaceAccess,
       addDesign,
       "",
       {"GET /v1/orgs", people, "GET /v1/workstations", "GET /v1/workstations",
        "PUT /v1/orgs/org-acme/people/user-bob/workspaces"}},
      {"transfer without confirm",
       mcpTransferOwnership,
       args("bob@example.com"),
       "only an owner can give it back. Ask the customer",
       {"GET /v1/orgs", people}},
      {"transfer confirmed",
       mcpTransferOwnership,
       args("bob@example.com", "bob@example.com"),
       "",
       {"GET /v1/orgs", people, "POST /v1/orgs/org-acme/transfer"}},
      {"invite nobody", mcpInvite, args(" "), "say who to invite, by the email the customer gave", {}},
      {"invite owner", mcpInvite, inviteOwner, "", {"GET /v1/orgs", "POST /v1/orgs/org-acme/invitations"}},
      {"invite member",
       mcpInvite,
       inviteMember,
       "",
       {"GET /v1/orgs", "GET /v1/workstations", "POST /v1/orgs/org-acme/invitations"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row: the request log starts empty and a removal or transfer in one row
    // cannot affect the next.
    PeopleWorld w;
    McpCommandResult out;
    Error e = c.tool(Context(), c.args, out);
    if (c.error.empty()) {
      // EXPECT rather than ASSERT, so that the request log is still compared when a call fails
      // unexpectedly.
      EXPECT_FALSE(e) << e.text();
      EXPECT_FALSE(out.message.empty());
    } else {
      ASSERT_TRUE(e);
      // The table holds just the telling part of some refusals, hence a search and not an
      // equality.
      EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
    }
    EXPECT_EQ(w.log(), c.log);
  }
}

TEST(McpPeopleTools, InviteBodiesAndTexts) {
  PeopleWorld w;
  McpArgs a;
  a.email = "dan@example.com";
  a.role = "owner";
  a.workspaces = {"design"};
  McpCommandResult out;
  ASSERT_FALSE(mcpInvite(Context(), a, out));
  auto posts = w.fake().RequestsTo("POST", "/v1/orgs/org-acme/invitations");
  ASSERT_EQ(posts.size(), 1u);
  // The design workspace given above is dropped for an owner: the list is sent, but empty.
  EXPECT_EQ(json::parse(posts[0].body)["workspace_ids"], json::array());
  EXPECT_EQ(out.state, "invited");
  EXPECT_EQ(out.message.rfind("Invited dan@example.com to Acme Studio as an owner: once they accept", 0), 0u);

  // An empty role means member. The other arguments stay, so the difference between the two bodies
  // comes from the role alone.
  a.role.clear();
  McpCommandResult member;
  ASSERT_FALSE(mcpInvite(Context(), a, member));
  posts = w.fake().RequestsTo("POST", "/v1/orgs/org-acme/invitations");
  // The log still holds the owner's invitation, so the member's is the second entry, index 1.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts[1].body)["role"], "member");
  EXPECT_EQ(json::parse(posts[1].body)["workspace_ids"], json::array({"ws-design"}));
  EXPECT_EQ(member.message.rfind("Invited dan@example.com to Acme Studio as a member, with Design.\n", 0), 0u);

  // The last argument adds the paragraph on access taken away; an empty workspace list turns into
  // the words "no workspace".
  EXPECT_EQ(mcpAccessSet("Bob", "Acme", {"A", "B"}, true),
            "Bob can use A, B in Acme now.\nFrom a workspace taken away, their SSH keys leave its machines on the next "
            "check and the devices they paired stop connecting.\n");
  EXPECT_EQ(mcpAccessSet("Bob", "Acme", {}, false), "Bob can use no workspace in Acme now.\n");
}

}  // namespace
}  // namespace pelora::cli
