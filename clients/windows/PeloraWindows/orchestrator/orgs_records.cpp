/*
 * Reads organization, people and invitation replies into structs and builds the small body that
 * carries a name. Most of it works on parsed UTF-8 JSON through the forgiving Member readers, so a
 * missing field gives an empty or zero value instead of an error. ParseOrgs is the bridge from the
 * client's wide reply text and status to those readers. The list readers fill a fresh object and
 * move it out only after the top level proved to be an object.
 */
#include "PeloraWindows/orchestrator/orgs_records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "PeloraWindows/orchestrator/detail/text.h"
#include "PeloraWindows/orchestrator/field_readers.h"

namespace pelora::linux_client {

using Json = nlohmann::json;

// Keeps every element, so the result is as long as the array; an element without id or name
// becomes a pair of empty strings.
std::vector<WorkspaceRef> ParseNameList(const Json& v, std::string_view key) {
  std::vector<WorkspaceRef> out;
  for (const Json& el : MemberArray(v, key)) out.push_back(WorkspaceRef{MemberText(el, "id"), MemberText(el, "name")});
  return out;
}

namespace orgs {

namespace {
// Clamps before the cast so a count too large for 32 bits saturates: 3000000000 becomes 2147483647
// instead of wrapping to a negative number.
int32_t Narrow32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
PersonRef Ref(const Json& v) { return PersonRef{MemberText(v, "sub"), MemberText(v, "name"), MemberText(v, "email")}; }
}  // namespace

Org ParseOrg(const Json& v) {
  Org o;
  o.id = MemberText(v, "id");
  o.name = MemberText(v, "name");
  o.role = MemberText(v, "role");
  o.signup = MemberBool(v, "signup");
  o.your_customer = MemberBool(v, "your_customer");
  o.payer_chargeable = MemberBool(v, "payer_chargeable");
  // Reads the clock digits as UTC and drops any suffix, so "2024-05-01T10:00:00+02:00" counts as
  // 10:00 UTC. A result of 0 means no readable time.
  o.created_at = ParseTimestampNarrow(MemberText(v, "created_at"));
  for (const Json& el : MemberArray(v, "owners")) o.owners.push_back(Ref(el));
  o.workspaces = Narrow32(MemberInt64(v, "workspaces"));
  o.people = Narrow32(MemberInt64(v, "people"));
  return o;
}

bool ParseOrgList(const Json& v, OrgList& list) {
  if (!v.is_object()) return false;
  OrgList fresh;
  for (const Json& el : MemberArray(v, "orgs")) {
    Org o = ParseOrg(el);
    // An organization without an id is dropped. The default_org_id read below is not checked
    // against the remaining list.
    if (!o.id.empty()) fresh.orgs.push_back(std::move(o));
  }
  fresh.default_org_id = MemberText(v, "default_org_id");
  list = std::move(fresh);
  return true;
}

bool ParsePeople(const Json& v, People& people) {
  if (!v.is_object()) return false;
  People fresh;
  fresh.role = MemberText(v, "role");
  // Unlike organizations, people are kept even when their sub is empty.
  for (const Json& el : MemberArray(v, "people")) {
    Person p;
    p.sub = MemberText(el, "sub");
    p.name = MemberText(el, "name");
    p.email = MemberText(el, "email");
    p.role = MemberText(el, "role");
    p.you = MemberBool(el, "you");
    p.added_at = ParseTimestampNarrow(MemberText(el, "added_at"));
    p.every_workspace = MemberBool(el, "every_workspace");
    p.workspaces = ParseNameList(el, "workspaces");
    p.signup_creator = MemberBool(el, "signup_creator");
    fresh.people.push_back(std::move(p));
  }
  for (const Json& el : MemberArray(v, "invitations")) {
    Invitation inv;
    inv.id = MemberText(el, "id");
    inv.email = MemberText(el, "email");
    inv.role = MemberText(el, "role");
    inv.workspaces = ParseNameList(el, "workspaces");
    // Without an "invited_by" object, MemberObject supplies an empty one and the reference gets
    // three empty strings.
    inv.invited_by = Ref(MemberObject(el, "invited_by"));
    inv.invited_via = MemberText(el, "invited_via");
    inv.created_at = ParseTimestampNarrow(MemberText(el, "created_at"));
    inv.expires_at = ParseTimestampNarrow(MemberText(el, "expires_at"));
    inv.state = MemberText(el, "state");
    // A missing state counts as pending. Any other word, such as "accepted", drops the invitation
    // from the list.
    if (inv.state.empty() || inv.state == "pending") fresh.invitations.push_back(std::move(inv));
  }
  people = std::move(fresh);
  return true;
}

// Takes the array itself, not the object around it; anything else gives an empty vector.
std::vector<WorkspacePerson> ReadWorkspacePeople(const Json& arr) {
  std::vector<WorkspacePerson> out;
  if (!arr.is_array()) return out;
  for (const Json& el : arr) {
    out.push_back(WorkspacePerson{MemberText(el, "sub"), MemberText(el, "name"), MemberText(el, "email"),
                                  MemberText(el, "role"), MemberBool(el, "you"), MemberBool(el, "has_access")});
  }
  return out;
}

}  // namespace orgs
}  // namespace pelora::linux_client

namespace pelora::orchestrator {

bool ParseOrgs(const std::wstring& text, int32_t status, pelora::linux_client::orgs::OrgList& list) {
  // Both checks come before parsing, and text that is not JSON yields a discarded value that
  // ParseOrgList refuses, so list is untouched on every false return.
  if (status != 200 || text.empty()) return false;
  nlohmann::json doc = pelora::linux_client::ParseReplyBody(detail::Narrow(text));
  return pelora::linux_client::orgs::ParseOrgList(doc, list);
}

// The JSON library does the escaping, so a quote in the name cannot end the string early: A"B is
// written as {"name":"A\"B"}. The output is compact and non-ASCII characters stay as UTF-8.
std::string MakeNameBody(std::string_view name) {
  nlohmann::json body = nlohmann::json::object();
  body["name"] = std::string(name);
  // Replace invalid UTF-8 rather than throwing out of dump().
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pelora::orchestrator
