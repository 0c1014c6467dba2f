// The account and workspace commands, run as the real program against the
// fake service: standard output, standard error and exit code per command
// line, and the small text rules behind them.
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "cli/billing.h"
#include "cli/envs.h"
#include "cli/jobs.h"
#include "cli/orgs.h"
#include "cli/spend.h"
#include "cli/workspace.h"
#include "helpers.h"

namespace pelora::cli {
namespace {

using nlohmann::json;
using test::BinaryRun;
using test::FakeWorld;
using test::runPelora;
using test::slurp;
using test::TempHome;

// Builds a failing answer for AddFailure and narrows it with On to a method and a path prefix.
// Both may stay empty: the plain 500 row gives neither, and several rows give only a prefix. body
// and prefix carry the JSON and the path exactly as they are written in the row.
testing::Failure failure(int status, std::string body, std::string method = {}, std::string prefix = {}) {
  return testing::Failure::Answer(status, std::move(body)).On(std::move(method), std::move(prefix));
}

// These pairs go to every run of the program in these tests, directly or through FakeSSH::env,
// which adds its own PATH. A command that polls, such as an install or a followed job, is meant to
// go through several polls within one quick test.
std::vector<std::pair<std::string, std::string>> quickEnv() {
  return {{"PELORA_TELEMETRY", "off"}, {"PELORA_TEST_POLL_MS", "5"}};
}

// One row of a table: the words after the program's name, what to change in the model or the home
// directory beforehand, and what must come out. A null setup leaves the signed-in default model as
// it is.
struct Case {
  const char* name;
  std::vector<std::string> words;
  std::function<void(FakeWorld&, TempHome&)> setup;
  int code;
  std::string out;  // exact standard output; "*" followed by a text: contains it
  std::string err;  // text standard error contains ("" = anything)
};

// An empty want is strict and demands empty output, unlike an empty err in Case. With a leading
// star only the rest is searched for, so "*Design: 37 GB written" passes whatever follows on the
// line. Because of that rule, an exact text that itself starts with a star cannot be written as a
// row.
bool matches(const std::string& want, const std::string& got) {
  if (!want.empty() && want[0] == '*') return got.find(want.substr(1)) != std::string::npos;
  return want == got;
}

// Runs every row against its own home and its own fake service, so a workspace paused or an
// organization created in one row is not seen by the next. The checks are EXPECTs, so a failing
// row does not stop the ones after it.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Every row fails at the same few lines below, so the row's name has to be added to the
    // message to tell which one it was.
    SCOPED_TRACE(c.name);
    TempHome home;
    FakeWorld world;
    // Sign-in comes before the setup because a setup may undo it: the "not signed in" row removes
    // the credentials file again.
    world.signIn();
    if (c.setup) c.setup(world, home);
    BinaryRun r = runPelora(c.words, quickEnv());
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_TRUE(matches(c.out, r.out)) << "stdout:\n" << r.out;
    // Searching for an empty text finds it at position 0, which is why a row with an empty err
    // accepts whatever was printed.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << "stderr:\n" << r.err;
  }
}

// Leaves only the workspaces with these ids in the model.
std::function<void(FakeWorld&, TempHome&)> onlyWorkspaces(std::vector<std::string> ids) {
  // ids is captured by value because the returned function runs later, inside runCases, when the
  // parameter of this function is gone.
  return [ids](FakeWorld& w, TempHome&) {
    w.service().WithState([&](json& s) {
      // Starts as an explicit array because a default json value is null. With no ids nothing is
      // pushed, and the model must then hold an empty list of workspaces rather than null.
      json kept = json::array();
      for (auto& ws : s["workstations"]) {
        // An entry without an id reads as the empty string here and is dropped with the others,
        // instead of throwing.
        if (std::find(ids.begin(), ids.end(), ws.value("id", "")) != ids.end()) kept.push_back(ws);
      }
      s["workstations"] = kept;
    });
  };
}

// Writes the saved choice of organization as `org use` leaves it. The directory is made first
// because a stream does not create one, and the temporary stream closes at the end of its
// statement, so the text is on disk before the program starts.
void writeOrgJson(TempHome& home, const std::string& text) {
  std::filesystem::create_directories(home.path() + "/.pelora/cli");
  std::ofstream(home.path() + "/.pelora/cli/org.json") << text;
}

// In the default model Design runs, Render farm is paused and New one waits for payment. With
// three to choose from, a bare `pause` must ask for a name. Names are matched without regard to
// case, and "render" alone finds Render farm.
TEST(WorkspaceCommands, ListPauseResume) {
  // Results go to standard output and remarks to standard error. An empty list is therefore no
  // error: it exits 0 with nothing on standard output and the explanation on standard error, so a
  // script reading the output sees no rows.
  runCases({
      {"list",
       {"list"},
       nullptr,
       0,
       "NAME         ORG          STATUS           SIZE  SSH\n"
       "Design       Acme Studio  running          base  design.ssh.pelora.invalid\n"
       "Render farm  Acme Studio  paused           base  —\n"
       "New one      Acme Studio  pending_payment  base  —\n",
       ""},
      {"list with an org of no workspace",
       {"list", "--org", "Nowhere"},
       nullptr,
       0,
       "",
       "No workspace in Nowhere that you can use.\n"},
      {"no workspaces",
       {"workspaces"},
       onlyWorkspaces({}),
       0,
       "",
       "No workspaces yet. Create one at https://pelora.app/dashboard\n"},
      {"not signed in",
       {"list"},
       [](FakeWorld&, TempHome& h) { std::filesystem::remove(h.credentials()); },
       1,
       "",
       "pelora: not signed in — run `pelora login`\n"},
      {"service error",
       {"list"},
       [](FakeWorld& w, TempHome&) { w.service().AddFailure(failure(500, R"({"error":"the database is away"})")); },
       1,
       "",
       "pelora: "},
      {"several workspaces", {"pause"}, nullptr, 1, "", "pelora: several workspaces — name the one you mean\n"},
      {"pause by slug host name",
       {"pause", "DESIGN.ws.pelora.app"},
       nullptr,
       0,
       "Design is paused. Its disk is kept, so what is installed on it is there tomorrow.\n",
       "\ntrain is still running and still billing. Pausing the workspace does not stop a machine:\n  pelora machine "
       "pause train\n"},
      // An unknown flag is refused, never read as "the only workspace".
      {"pause -f is an unknown flag",
       {"pause", "-f"},
       onlyWorkspaces({"ws-design"}),
       1,
       "",
       "pelora: unknown flag -f\nusage: pelora pause [ws]\n"},
      {"pause waiting for payment",
       {"pause", "new one"},
       nullptr,
       1,
       "",
       "pelora: New one has never started — it is waiting for payment, which is finished at "
       "https://pelora.app/dashboard\n"},
      {"pause unknown",
       {"pause", "nope"},
       nullptr,
       1,
       "",
       "pelora: no workspace called \"nope\" — run `pelora ssh config` to refresh your ssh config, or `pelora list` to "
       "see what you have\n"},
      {"resume running", {"resume", "design"}, nullptr, 0, "Design is already running.\n", ""},
      {"resume stopped for billing",
       {"resume", "render"},
       [](FakeWorld& w, TempHome&) {
         // Entry 1 is Render farm. The stop reason is what makes the difference: with it `resume`
         // is refused and explains the billing, and without it, in the next row, the same words
         // start the workspace.
         w.service().WithState([](json& s) { s["workstations"][1]["stop_reason"] = "subscription"; });
       },
       1,
       "",
       "pelora: Render farm is stopped: the subscription ended. It starts again by itself once billing is set up "
       "again at https://pelora.app/dashboard/billing\n"},
      {"resume paused",
       {"resume", "render"},
       nullptr,
       0,
       "Render farm is starting, and bills from the minute it runs. It takes a couple of minutes; `pelora list` says "
       "when it is up.\n",
       ""},
  });
}

TEST(WorkspaceCommands, AmbiguousNamesAndOrgScope) {
  // Makes a second "Render farm" that Ada can use, in Bob's Lab. It takes both changes below: the
  // workspace is renamed and given to her, and she becomes an owner in its organization.
  auto twins = [](FakeWorld& w, TempHome&) {
    w.service().WithState([](json& s) {
      // Entry 3 belongs to Bob's Lab and does not show in Ada's default list. It gets the same
      // name as entry 1, so a name alone no longer tells the two apart.
      s["workstations"][3]["name"] = "Render farm";
      s["workstations"][3]["user_id"] = "user-ada";
    });
    w.service().WithState([](json& s) {
      for (auto& o : s["orgs"]) {
        if (o["id"] == "org-bob") o["members"].push_back({{"sub", "user-ada"}, {"role", "owner"}});
      }
    });
  };
  // The name is compared without case and outer spaces, so "render FARM " finds both twins, while
  // the message quotes the word as it was typed, space included. An explicit --org is strict:
  // Design exists, but not in Bob's Lab, so it is not found there.
  runCases({
      {"same name in two organizations",
       {"disk", "render FARM "},
       twins,
       1,
       "",
       "pelora: \"render FARM \" names a workspace in more than one organization (Render farm in Acme Studio, Render "
       "farm in Bob's Lab) — add --org <organization>, or use its id\n"},
      {"--org picks one", {"disk", "Render farm", "--org", "bob's lab"}, twins, 0, "*Render farm: 3 GB written", ""},
      {"--org names no such workspace",
       {"disk", "Design", "--org", "Bob's Lab"},
       twins,
       1,
       "",
       "pelora: no workspace called \"Design\" in Bob's Lab — `pelora list` shows what you have\n"},
      {"org.json scope still finds others",
       {"disk", "design"},
       [twins](FakeWorld& w, TempHome& h) {
         // The saved choice points at Bob's Lab, yet Design in Acme Studio is still found.
         // org.json is a preference for picking among workspaces, not a limit as --org is.
         twins(w, h);
         writeOrgJson(h, R"({"id":"org-bob","name":"Bob's Lab"})");
       },
       0,
       "*Design: 37 GB written",
       ""},
  });
}

TEST(MachineCommands, Table) {
  // The rows for a missing name, a missing size and a bad disk name no workspace, although the
  // model has several. They still get the message about their own mistake, so the words are
  // checked before a workspace is picked.
  runCases({
      {"usage",
       {"machine"},
       nullptr,
       1,
       "",
       "pelora: usage: pelora machine <list|sizes|quote|add|disk|pause|resume|rm> …\n"},
      {"no help word", {"machine", "help"}, nullptr, 1, "", "pelora: unknown machine command \"help\"\n"},
      {"sizes",
       {"machine", "sizes", "design"},
       nullptr,
       0,
       "SIZE    GPU   VRAM   RAM     PER HOUR  \n"
       "gpu-24  L4    24 GB  64 GB   $0.89     \n"
       "gpu-48  L40S  48 GB  128 GB  $1.99     no capacity just now\n",
       "\nDisk: no size to choose. It grows itself, and bills $0.15 per GB of what is on it.\n"},
      {"name first",
       {"machine", "add", "-x", "--size", "48x64"},
       nullptr,
       1,
       "",
       "pelora: the machine's name comes first: pelora machine add <name> --size <cell>\n"},
      {"size needs a cell",
       {"machine", "add", "gpu1", "--size"},
       nullptr,
       1,
       "",
       "pelora: --size needs a cell, e.g. --size 48x64 (pelora machine sizes)\n"},
      {"size required",
       {"machine", "add", "gpu1"},
       nullptr,
       1,
       "",
       "pelora: --size is required; `pelora machine sizes` lists the cells\n"},
      {"quote bad disk",
       {"machine", "quote", "--disk", "x", "48x64"},
       nullptr,
       1,
       "",
       "pelora: --disk takes a whole number of GB, not \"x\"\n"},
      {"add",
       {"machine", "add", "gpu1", "--size", "gpu-24", "--disk", "200", "design"},
       nullptr,
       0,
       "gpu1 is starting — L4, 24 GB VRAM, 64 GB RAM.\nWatch it with `pelora machine list`; it answers on SSH once it "
       "is running.\n",
       "gpu-24 with a 200 GB disk:"},
      {"pause a machine",
       {"machine", "pause", "train", "design"},
       nullptr,
       0,
       "train is stopping. Its disk is kept, so what is installed on it is there tomorrow.\n",
       ""},
      {"disk of an unknown machine",
       {"machine", "disk", "nope", "design"},
       nullptr,
       1,
       "",
       "pelora: no machine called \"nope\" in this workspace\n"},
      {"machine limit reached",
       {"machine", "add", "gpu2", "--size", "gpu-24", "design"},
       [](FakeWorld& w, TempHome&) {
         // The failure is tied to POST on this one path, so the lookups that find Design first are
         // answered as usual. Only the attempt to add the machine is refused, and the service's
         // own sentence has to reach the user.
         w.service().AddFailure(
             failure(409, R"({"error":"This workspace has all the machines it may have.","code":"machine_limit"})",
                     "POST", "/v1/workspaces/ws-design/machines"));
       },
       1,
       "",
       "This workspace has all the machines it may have."},
  });
}

// A slash in an id would otherwise add a path segment, and a space would break the request line.
// The test puts one of each into the model and checks the request target the service received.
TEST(MachineCommands, NamesAndIdsAreEscapedInPaths) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  world.service().WithState([](json& s) {
    s["workstations"][0]["id"] = "ws/design";
    // The model keys machines by workspace id, so the list has to be present under the new id too;
    // otherwise Design would have no machine to pause.
    s["machines"]["ws/design"] = s["machines"]["ws-design"];
    s["machines"]["ws/design"][0]["machine"]["name"] = "my box";
  });
  // "design" still works as the workspace's name although its id has changed.
  BinaryRun r = runPelora({"machine", "pause", "my box", "design"}, quickEnv());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The check inside the loop runs only for a matching request. Without this flag the test would
  // also pass if no pause had been sent.
  bool seen = false;
  for (const auto& req : world.service().Requests()) {
    if (req.method == "POST" && req.target.find("/machines/") != std::string::npos) {
      EXPECT_EQ(req.target, "/v1/workspaces/ws%2Fdesign/machines/my%20box/pause");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

// The amounts one command prints agree with each other: the estimate of a
// new machine and what it then costs, the totals before and after, and the
// period's spending in the spend report, the budget and the invoices.
TEST(Prices, EachCommandAgreesWithItself) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  // Returns the first captured group, or "?" after recording a failure when nothing matches. Two
  // missing amounts would compare equal as "?", but the recorded failure still fails the test. The
  // patterns used with it take digits and points only, so amounts must stay below $1,000, where a
  // comma appears.
  auto amount = [](const std::string& text, const std::string& pattern) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, std::regex(pattern))) << pattern << " in:\n" << text;
    return m.size() > 1 ? m[1].str() : std::string("?");
  };
  // -d returns once the job is submitted, so standard error holds both the estimate printed before
  // the machine is attached and the costs printed afterwards.
  BinaryRun r = runPelora({"run", "-w", "design", "--size", "gpu-24", "-d", "python3 train.py"}, quickEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(amount(r.err, R"(gpu-24 with a 64 GB disk: (\$[0-9.]+) an hour)"),
            amount(r.err, R"(run-[a-z0-9]+ costs (\$[0-9.]+) an hour)"));
  // The total announced before the start must equal the one reported after it. Both include the
  // new machine, so this also fails if one side leaves it out or counts it twice.
  EXPECT_EQ(amount(r.err, R"(That makes everything you run (\$[0-9.]+) an hour)"),
            amount(r.err, R"(you are running (\$[0-9.]+) an hour in total)"));

  r = runPelora({"spend", "design"}, quickEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string period = amount(r.err, R"(This period: (\$[0-9.]+) so far)");
  EXPECT_EQ(period, amount(r.err, R"(Budget for Design: (\$[0-9.]+) of)"));
  // Equal amounts prove nothing if each is zero, so the period must have real spending in it.
  EXPECT_NE(period, "$0.00");
  r = runPelora({"invoices", "-w", "design"}, quickEnv());
  // The group first takes the sentence's full stop along and then gives it back to match the
  // escaped point: from "$31.20." it captures "$31.20", which compares equal to the amount in the
  // spend report.
  EXPECT_EQ(amount(r.err, R"(This period so far: (\$[0-9.]+)\.)"), period);

  // The disk column bills what is written, as `disk` does.
  r = runPelora({"machine", "sizes", "design"}, quickEnv());
  // The dot does not cross a line break, so the match stays on the gpu-24 row, and the greedy part
  // runs to the last amount that has a space after it.
  EXPECT_EQ(amount(r.out, R"(gpu-24 .* (\$[0-9.]+) )"), "$0.89");
  r = runPelora({"spend", "design"}, quickEnv());
  // The leading line break pins the match to a table row that starts with the machine's name. The
  // rate of the running machine must be the one the list of sizes shows.
  EXPECT_EQ(amount(r.out, R"(\ntrain +gpu-24 +running +(\$[0-9.]+))"), "$0.89");
}

TEST(OrgCommands, Table) {
  // E-mail addresses and organization names are matched without case, but the role word is not:
  // "Owner" gets the usage line. A name to create is trimmed, and the hint quotes it for the shell
  // because it holds a space. The invitation row stops at the first digit of the date, so the rest
  // of it may vary.
  runCases({
      {"list",
       {"org"},
       nullptr,
       0,
       "  NAME         ROLE   WORKSPACES  PEOPLE\n* Acme Studio  owner  3           2\n",
       "\n* is the organization in use."},
      {"use the default removes org.json",
       {"org", "use", "acme studio"},
       [](FakeWorld&, TempHome& h) { writeOrgJson(h, R"({"id":"org-x","name":"X"})"); },
       0,
       "Using Acme Studio. People, spend and the budget start from it now, and so does the workspace a command picks "
       "when you name none.\n",
       ""},
      {"stale org.json",
       {"org", "people"},
       [](FakeWorld&, TempHome& h) { writeOrgJson(h, R"({"id":"org-gone","name":"Old Co"})"); },
       0,
       "*Ada Lovelace (you)",
       "You are no longer in Old Co; using your own organization.\n"},
      {"unknown org",
       {"org", "use", "nope"},
       nullptr,
       1,
       "",
       "pelora: you are in no organization called \"nope\" — `pelora org` lists yours\n"},
      {"people: an owner uses every workspace",
       {"org", "people"},
       nullptr,
       0,
       "*Ada Lovelace (you)  ada@example.com  owner   every workspace\n",
       ""},
      {"a new invitation says until when",
       {"org", "invite", "dan@example.com"},
       nullptr,
       0,
       "Invited dan@example.com to Acme Studio as a member, with no workspace yet.\n",
       "The link in their mail works until 2"},
      {"invite owner with workspace",
       {"org", "invite", "c@example.com", "--owner", "-w", "Design"},
       nullptr,
       1,
       "",
       "pelora: an owner can use every workspace; --workspace is for a member\n"},
      {"invite -w last",
       {"org", "invite", "c@example.com", "-w"},
       nullptr,
       1,
       "",
       "pelora: --workspace needs a workspace's name\n"},
      {"role with a capital",
       {"org", "role", "bob@example.com", "Owner"},
       nullptr,
       1,
       "",
       "pelora: usage: pelora org role <email> owner|member\n"},
      {"access takes the last workspace away",
       {"org", "access", "BOB@example.com", "--remove", "design"},
       nullptr,
       0,
       "Bob Member can use no workspace in Acme Studio now.\n",
       "From a workspace taken away"},
      {"create",
       {"org", "create", "  New Lab  "},
       nullptr,
       0,
       "New Lab is made, and you own it. It costs nothing until its first workspace, which asks for a card.\n",
       "Work in it with `pelora org use 'New Lab'`.\n"},
      {"unknown word", {"org", "bogus"}, nullptr, 1, "", "pelora: unknown org command \"bogus\"\nusage:\n"},
  });
}

// `org use` on a disk with no room for the new choice (a file-size limit of
// nothing stands for a full disk): the command fails with the write's error
// and org.json still holds the organization chosen before.
TEST(OrgCommands, AFailedUseKeepsThePreviousChoice) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  // Ada joins two more organizations: Lab, the choice already saved, and Render Co, the one she
  // tries to switch to. Both must exist, or the command would fail for the unknown organization
  // instead of for the write.
  world.service().WithState([](json& s) {
    for (const char* id : {"org-lab", "org-render"}) {
      // The name is picked with a std::string because comparing two char pointers would compare
      // addresses, not text.
      s["orgs"].push_back({{"id", id},
                           {"name", id == std::string("org-lab") ? "Lab" : "Render Co"},
                           {"members", {{{"sub", "user-ada"}, {"role", "member"}}}},
                           {"invitations", json::array()}});
    }
  });
  const std::string before = R"({"id":"org-lab","name":"Lab"})";
  writeOrgJson(home, before);
  const std::string orgJson = home.path() + "/.pelora/cli/org.json";
  // The limit has to be in force before the program starts, so a shell sets it and then becomes
  // the program with exec, which keeps both the limit and the ignored signal. The program's path
  // is passed as $0, so it needs no quoting inside the script, and the exit code is the program's
  // own.
  ProcessOptions o;
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG, as a full
  // disk fails one with ENOSPC, instead of ending the program.
  o.argv = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" org use 'render co'",
            test::builtProgram("clients/cli/pelora")};
  // The file-size limit applies to regular files and not to pipes, so the error message can still
  // be read.
  o.out = o.err = ProcessOptions::Stream::Pipe;
  o.env = quickEnv();
  RunResult r;
  runProcess(Context(), o, "", r);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("pelora: "), std::string::npos) << r.err;
  EXPECT_EQ(slurp(orgJson), before);
  EXPECT_EQ(std::filesystem::directory_entry(orgJson).file_size(), before.size());
  // Nothing of the attempt is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(home.path() + "/.pelora/cli")) {
    // The two credential files come from being signed in. Any other name, such as a half-written
    // temporary file, fails here and is printed.
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "org.json" || name == "credentials.json" || name == "credentials.lock") << name;
  }

  // With room, the same command writes the new choice.
  BinaryRun ok = runPelora({"org", "use", "render co"}, quickEnv());
  // This shows that the failure above came from the limit and not from the organization or the way
  // it was named.
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(slurp(orgJson), R"({"id":"org-render","name":"Render Co"})");
}

TEST(SpendCommands, Table) {
  runCases({
      {"member is refused",
       {"spend"},
       [](FakeWorld& w, TempHome&) {
         // The service's "owners only" is replaced by a sentence that names the command a member
         // can use instead.
         w.service().AddFailure(failure(403, R"({"error":"owners only"})", "", "/v1/spend"));
       },
       1,
       "",
       "pelora: only an owner of this organization sees what it spends — `pelora invoices <workspace>` shows a "
       "workspace's own lines\n"},
      {"nothing running",
       {"spend"},
       [](FakeWorld& w, TempHome&) { w.service().WithState([](json& s) {
                                       // Replaces the whole spend object, so neither machines nor
                                       // disks are left to charge for. The remark goes to standard
                                       // error and standard output stays empty.
                                       s["spend"] = {{"units", json::array()}};
                                     }); },
       0,
       "",
       "Nothing running and nothing kept. You are spending nothing.\n"},
      {"one workspace shows its payer and budget",
       {"spend", "design"},
       nullptr,
       0,
       "*your workspace  base    running",
       "Billed to Acme Studio (Visa •••• 4242).\nBudget for Design: $31.20 of $100.00. Nothing stops when you reach "
       "it.\n"},
      {"usage", {"spend", "-x"}, nullptr, 1, "", "pelora: usage: pelora spend [ws] [--org <name>]\n"},
  });
}

// An organization the user has left must not be used as a filter. The program says so once, falls
// back to the user's own organization and still exits 0.
TEST(SpendCommands, StaleOrgPreferenceIsNotSent) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  writeOrgJson(home, R"({"id":"org-gone","name":"Old Co"})");
  BinaryRun r = runPelora({"spend"}, quickEnv());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("You are no longer in Old Co; using your own organization.\n"), std::string::npos);
  for (const auto& req : world.service().RequestsTo("GET", "/v1/spend")) EXPECT_EQ(req.query, "");
  // The loop above passes when there is no request at all, so at least one has to be shown to
  // exist.
  EXPECT_FALSE(world.service().RequestsTo("GET", "/v1/spend").empty());
}

TEST(BillingCommands, Table) {
  runCases({
      {"credit",
       {"billing"},
       nullptr,
       0,
       "*  Credit          $42.00 available\n  Auto-recharge   below $10, add $25\n",
       ""},
      {"billing takes no words", {"billing", "x"}, nullptr, 1, "", "pelora: usage: pelora billing [--org name]\n"},
      {"invoices without any",
       {"invoices", "-w", "design"},
       nullptr,
       0,
       "",
       "No invoice has charged for Design yet. This period so far: $31.20.\n"},
      {"invoices not split",
       {"invoices", "design"},
       [](FakeWorld& w, TempHome&) {
         // A 501 here is an answer and not a failure of the command: it exits 0 and says where the
         // invoices are.
         w.service().AddFailure(failure(501, "{}", "", "/v1/workspaces/ws-design/billing"));
       },
       0,
       "",
       "Invoices are not split by workspace yet: each one covers the whole account. They are at "
       "https://pelora.app/dashboard/billing\n"},
      {"credit exhausted is explained",
       {"machine", "add", "g", "--size", "gpu-24", "design"},
       [](FakeWorld& w, TempHome&) {
         // The code in the body decides the wording, not the service's short "no credit". The
         // message names the organization that pays and links to its own billing page, built with
         // its id org-acme.
         w.service().AddFailure(failure(402, R"({"error":"no credit","code":"credit_exhausted","prepaid":true})",
                                        "POST", "/v1/workspaces/ws-design/machines"));
       },
       1,
       "",
       "pelora: Acme Studio is out of credit, so nothing new can start. Add credit at "
       "https://pelora.app/o/org-acme/billing, or turn on auto-recharge there\n"},
  });
}

TEST(AppsAndEnvCommands, Table) {
  runCases({
      {"apps list", {"apps", "design"}, nullptr, 0, "NAME     STATE      VERSION\nBlender  Installed  4.1\n", ""},
      {"apps -w and a word", {"apps", "-w", "foo", "bar"}, nullptr, 1, "", "pelora: usage: pelora apps <list|catalog"},
      {"apps bogus flag",
       {"apps", "list", "--bogus"},
       nullptr,
       1,
       "",
       "pelora: unknown flag \"--bogus\"\nusage: pelora apps"},
      {"apps catalog",
       {"apps", "catalog"},
       nullptr,
       0,
       "3D\n  blender  Blender  ~350 MB  3D creation suite\n\nAI\n  comfyui  ComfyUI  ~2 GB  Node-based image "
       "generation\n",
       "They install on the workspace"},
      {"install follows to the end",
       {"apps", "install", "blender", "-w", "design"},
       [](FakeWorld& w, TempHome&) {
         // The operation has ended by the first poll.
         w.answerInstallSucceeded();
       },
       0,
       "",
       "Installing Blender on Design · about an unknown amount to download.\nIt takes a few minutes. Ctrl-C stops "
       "following, not the install.\nInstalling Blender…\nBlender installed.\nDone. Blender is installed on Design."},
      {"progress lines are printed once across polls",
       {"apps", "install", "comfyui", "-w", "design"},
       [](FakeWorld& w, TempHome&) {
         // The handler is stored and may be copied, and it outlives this setup function. The count
         // therefore lives on the heap, where each copy of the handler shares it.
         auto polls = std::make_shared<int>(0);
         w.service().DefaultHost().Route("GET", "/v1/workspaces/ws-design/applications/operations/{op}",
                                         [polls](const testing::Request& r) {
                                           // Polls 1 and 2 return the same picture: python done,
                                           // cuda skipped, comfyui in progress. The expected text
                                           // is one unbroken block, so a line printed again on the
                                           // second poll would break it. comfyui is shown by its
                                           // catalog name, ComfyUI, and python, which the catalog
                                           // output does not list, as it stands.
                                           json op = {{"id", r.Param("op")},  {"verb", "install"},
                                                      {"status", "running"},  {"plan", {"python", "cuda", "comfyui"}},
                                                      {"current", "comfyui"}, {"results", {{"python", 0}}},
                                                      {"skipped", {"cuda"}}};
                                           // The third poll ends the operation: comfyui gets
                                           // result 2 and the whole operation exit code 2. The
                                           // command itself then exits 1, not 2, unlike `run`,
                                           // which passes on a job's own code.
                                           if (++*polls >= 3) {
                                             op["status"] = "failed";
                                             op["results"]["comfyui"] = 2;
                                             op["exit_code"] = 2;
                                             // The blank lines at the end are dropped: the
                                             // expected text goes straight from "no space left" to
                                             // the closing error line.
                                             op["log_tail"] = "no space left\n\n";
                                           }
                                           return testing::Response::Json(op.dump());
                                         });
       },
       1,
       "",
       "Installing python…\npython installed.\ncuda skipped.\nInstalling ComfyUI…\nComfyUI failed (exit 2).\n\nThe end "
       "of its output:\nno space left\npelora: the install failed (exit 2). `pelora apps log` prints the output "
       "again\n"},
      {"nothing to cancel", {"apps", "cancel", "design"}, nullptr, 0, "", "Nothing is installing on Design.\n"},
      {"env list", {"env", "list", "design"}, nullptr, 0, "*v2       35 GB  ", "\nThe last 5 versions are kept.\n"},
      {"env bad version",
       {"env", "describe", "v0", "x", "design"},
       nullptr,
       1,
       "",
       "pelora: \"v0\" is not a version — use the number `pelora env list` shows, like v7\n"},
      {"env unknown", {"env", "zap"}, nullptr, 1, "", "pelora: unknown env command \"zap\"\nusage: pelora env"},
      {"env promote",
       {"env", "promote", "design", "-d", "New tools"},
       nullptr,
       0,
       "",
       "Saving Design as environment v3."},
      {"disk",
       {"disk", "design"},
       nullptr,
       0,
       "Design: 37 GB written, $5.55 a month.\nIt sits on a 128 GB volume that grows itself — there is no size to "
       "choose.\n",
       ""},
  });
}

// --- run and job ---------------------------------------------------------------------

std::function<void(FakeWorld&, TempHome&)> progress(json plan) {
  // Returns a setup that scripts how a submitted job goes: the statuses in steps end with the
  // final one, with an exit code and running time where the row gives them. The plan is captured
  // by value because the setup runs after this call has returned.
  return [plan](FakeWorld& w, TempHome&) { w.service().WithState([&](json& s) { s["job_progress"] = plan; }); };
}

// A followed job hands its exit code on, so 3 ends the program with 3. A process can report only 0
// to 255, and 300 would arrive as 300 - 256 = 44, so it becomes 1 and the message gives the real
// number. A canceled job without a code also ends with 1. The time shown for 3725 seconds is
// 1h2m5s, from 3600 + 120 + 5.
TEST(RunAndJobCommands, Table) {
  // The flags of `run` are taken even after the command has begun, so "gpu-info -d" detaches. A
  // flag it does not know, such as --verbose after echo, stays part of the command. The setting
  // for job e-mails must be typed exactly, so "ALL" is refused.
  runCases({
      {"both machine and size",
       {"run", "--machine", "a", "--size", "b", "x"},
       nullptr,
       1,
       "",
       "pelora: --machine runs on a machine that exists; --size attaches a new one — not both\n"},
      {"neither",
       {"run", "echo"},
       nullptr,
       1,
       "",
       "pelora: --size is required; `pelora machine sizes` lists the cells\n"},
      {"empty command", {"run", "--size", "gpu-24"}, nullptr, 1, "", "pelora: usage: pelora run --size <cell>"},
      {"detached", {"run", "-w", "design", "-m", "train", "gpu-info", "-d"}, nullptr, 0, "", " -f`.\n"},
      {"exits with the job's code",
       {"run", "-w", "design", "-m", "train", "false"},
       progress({{"steps", {"running", "failed"}}, {"exit_code", 3}, {"running_seconds", 3725}}),
       3,
       "",
       "Running on train.\nExited 3 after 1h2m5s."},
      {"a code out of range ends with 1",
       {"run", "-w", "design", "-m", "train", "x"},
       progress({{"steps", {"failed"}}, {"exit_code", 300}}),
       1,
       "",
       "pelora: the job exited 300\n"},
      {"succeeded",
       {"run", "-w", "design", "--size", "gpu-24", "--name", "r1", "echo", "--verbose"},
       progress({{"steps", {"running", "succeeded"}}, {"running_seconds", 45}}),
       0,
       "",
       "Finished in 45s."},
      {"canceled without a code",
       {"run", "-w", "design", "-m", "train", "x"},
       progress({{"steps", {"canceled"}}}),
       1,
       "",
       "pelora: the job canceled\n"},
      {"job usage", {"job"}, nullptr, 1, "", "pelora: usage: pelora job <list|logs|cancel> …\n"},
      {"job list",
       {"job", "list", "design"},
       nullptr,
       0,
       "JOB    MACHINE  STATUS     FOR       COMMAND\njob-1  train    running    2h48m55s  python train.py\n"
       "job-0  train    succeeded  2s        gpu-info\n",
       ""},
      {"job emails",
       {"job", "emails"},
       nullptr,
       0,
       "long\n",
       "We email you when a job over two minutes ends, and when one never starts.\nChange it with `pelora job emails "
       "<long|all|failures|none>`.\n"},
      {"job emails ALL",
       {"job", "emails", "ALL"},
       nullptr,
       1,
       "",
       "pelora: unknown setting \"ALL\" — one of long, all, failures, none\n"},
      {"job cancel",
       {"job", "cancel", "job-1", "design"},
       nullptr,
       0,
       "",
       "job-1 is cancelled. train stops the command on its next check, within a few seconds.\n"},
      {"job not found", {"job", "cancel", "job/../x", "design"}, nullptr, 1, "", "404"},
  });
}

// Ctrl-C while following a job stops only the following. The program is started with Process
// because the test needs its pid while it is still running.
TEST(RunAndJobCommands, InterruptLeavesTheJobRunning) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  ProcessOptions o;
  o.argv = {test::builtProgram("clients/cli/pelora"), "run", "-w", "design", "-m", "train", "sleep 100"};
  o.out = o.err = ProcessOptions::Stream::Pipe;
  o.env = quickEnv();
  Process p;
  // This stands before the reader thread starts because a failed ASSERT returns from the test at
  // once, and destroying a thread that has not been joined would end the whole test program.
  ASSERT_FALSE(Process::start(o, p));
  std::string err;
  // Standard error is drained on its own thread so the program cannot block on a full pipe. Until
  // the join, err belongs to that thread alone.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.stderrFd(), buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  });
  // Wait (bounded) for the job to be submitted and polled once.
  for (int i = 0; i < 1000; ++i) {
    // The signal must wait for a GET on the job itself: by then the program knows the job's id,
    // which the closing message has to name, and has begun to follow it.
    bool polled = false;
    for (const auto& r : world.service().Requests())
      polled |= r.method == "GET" && r.path.find("/jobs/job-") != std::string::npos;
    if (polled) break;
    // 1000 rounds of 10 ms give about ten seconds before the wait is given up. The signal is then
    // sent all the same, and the checks below tell what happened.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(p.pid(), SIGINT);
  int code = -1;
  p.wait(Context(), code);
  // The read loop ends when the program's end of the pipe closes. Joining after the wait makes err
  // complete and lets this thread read it.
  reader.join();
  // 130 is the shell's convention for a program ended by an interrupt: 128 plus 2, the number of
  // SIGINT.
  EXPECT_EQ(code, 130);
  EXPECT_NE(err.find("\nLeft running. `pelora job logs job-"), std::string::npos) << err;
  EXPECT_EQ(err.find("pelora: context canceled"), std::string::npos) << err;
}

// A stand-in ssh on PATH: writes its arguments to a file and prints a line.
struct FakeSSH {
  // Everything is laid out under the given home: the script in bin, its record of arguments, and
  // an ssh config the program can find. A test that needs another config writes it after this.
  // exitCode is what the script returns once it has printed its line.
  explicit FakeSSH(const TempHome& home, int exitCode = 0) {
    dir = home.path() + "/bin";
    std::filesystem::create_directories(dir);
    args = home.path() + "/ssh-args";
    std::ofstream f(dir + "/ssh");
    // Each argument goes on a line of its own, so a remote command with spaces still shows as a
    // single argument. The record is overwritten by every call, so it holds the latest one only.
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args << "'\necho 'step 1 of 3'\nexit "
      << exitCode << "\n";
    f.close();
    // The search along PATH needs an executable file; without this bit the script would be passed
    // over.
    chmod((dir + "/ssh").c_str(), 0755);
    std::filesystem::create_directories(home.path() + "/.pelora");
    // A workspace alias that shares the machine's name comes first, as it can
    // in the generated file: only the machine's host name picks its own block.
    std::ofstream(home.path() + "/.pelora/ssh_config")
        << "Host train design.ssh.pelora.invalid\n  HostName design.ssh.pelora.invalid\n\n"
           "Host train train.design.ssh.pelora.invalid\n  HostName train.design.ssh.pelora.invalid\n";
  }
  // The script's directory comes first in PATH, so its ssh is found before an installed one. The
  // rest of the search path stays available behind it.
  std::vector<std::pair<std::string, std::string>> env() const {
    auto e = quickEnv();
    e.push_back({"PATH", dir + ":" + std::getenv("PATH")});
    return e;
  }
  // Holds the arguments of the last call. The file does not exist until ssh has been run, which
  // one test uses as proof that it never was.
  std::string argsText() const { return slurp(args); }
  std::string dir, args;
};

TEST(JobLogs, FollowsARunningJobOverSSH) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  FakeSSH ssh(home);
  BinaryRun r = runPelora({"job", "logs", "job-1", "-f", "design"}, ssh.env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "step 1 of 3\n");
  EXPECT_EQ(ssh.argsText(), "-F\n" + home.path() +
                                "/.pelora/ssh_config\n--\ntrain.design.ssh.pelora.invalid\ntail -n +1 -f "
                                "'/home/pelora/.pelora/jobs/job-1.log'\n");
  // An ended job is read once, without following.
  r = runPelora({"job", "logs", "job-0", "-f", "design"}, ssh.env());
  EXPECT_NE(
      ssh.argsText().find("\n--\ntrain.design.ssh.pelora.invalid\ntail -n +1 '/home/pelora/.pelora/jobs/job-0.log'\n"),
      std::string::npos)
      << ssh.argsText();
}

// A config from before the machine had its block is written again, and ssh
// still goes to the machine's host name rather than its bare name.
TEST(JobLogs, RewritesAConfigThatLacksTheMachinesHostName) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  FakeSSH ssh(home);
  // Replaces the config the FakeSSH constructor has just written, so it has to come after it. Its
  // Host line has only the short name, although the HostName below is right.
  std::ofstream(home.path() + "/.pelora/ssh_config") << "Host train\n  HostName train.design.ssh.pelora.invalid\n";
  BinaryRun r = runPelora({"job", "logs", "job-0", "design"}, ssh.env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The program repaired the file itself: the Host line now carries the full name beside the short
  // one, so the full name given to ssh below finds this block.
  EXPECT_NE(slurp(home.path() + "/.pelora/ssh_config").find("Host train train.design.ssh.pelora.invalid\n"),
            std::string::npos);
  EXPECT_EQ(ssh.argsText(), "-F\n" + home.path() +
                                "/.pelora/ssh_config\n--\ntrain.design.ssh.pelora.invalid\n"
                                "tail -n +1 '/home/pelora/.pelora/jobs/job-0.log'\n");
}

TEST(JobLogs, RefusesAMachineNameThatLooksLikeAnOption) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  FakeSSH ssh(home);
  // Entry 0 is job-1. A name that starts with a dash could be taken by ssh as an option that runs
  // a command, so the program must refuse it before calling ssh.
  world.service().WithState([](json& s) { s["jobs"]["ws-design"][0]["machine_name"] = "-oProxyCommand=touch /tmp/x"; });
  BinaryRun r = runPelora({"job", "logs", "job-1", "design"}, ssh.env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("names a machine ssh cannot be given"), std::string::npos) << r.err;
  // The script writes this file whenever it runs, so its absence shows that ssh was never started.
  EXPECT_FALSE(std::filesystem::exists(ssh.args));
}

TEST(JobLogs, FallsBackToTheStoredTail) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  // ssh itself exits with 255 when it cannot connect or fails on its own, so this stands for a
  // machine that cannot be reached.
  FakeSSH ssh(home, 255);
  world.service().WithState([](json& s) {
    // What the service kept of the log. The age of 125 seconds is reported as 2 minutes, and
    // truncated adds the second remark, that the machine holds more than this.
    s["job_logs"]["ws-design"]["job-1"] = {
        {"tail", "epoch 3 done"}, {"truncated", true}, {"age_seconds", 125}, {"final", false}, {"reachable", true}};
  });
  BinaryRun r = runPelora({"job", "logs", "job-1", "design"}, ssh.env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // What ssh printed before it failed stays, and the stored tail follows it. The tail has no line
  // break at its end, so the program adds one.
  EXPECT_EQ(r.out, "step 1 of 3\nepoch 3 done\n");
  EXPECT_NE(r.err.find("pelora: reading what the machine last sent (as of 2 minutes ago).\npelora: the machine holds "
                       "more of it than this.\n"),
            std::string::npos)
      << r.err;
}

// No FakeSSH is made here, so the home has no ssh config. The program names the command that
// creates it, and the whole of standard error is compared, so nothing else may be printed.
TEST(JobLogs, NeedsTheSSHConfig) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  BinaryRun r = runPelora({"job", "logs", "job-1", "design"}, quickEnv());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "pelora: no ssh config yet — run `pelora ssh setup` first\n");
}

// --- text rules ---------------------------------------------------------------------------

TEST(TextRules, Durations) {
  // The same number is read as minutes by roughDuration and as seconds by jobDuration. Rough times
  // stay in minutes up to 89, then round to hours, so 90 / 60 = 1.5 gives 2. From 2880, which is
  // 48 hours, they round to days: 3600 / 1440 = 2.5 gives 3. Job times are exact and leave out
  // leading units that are zero.
  struct {
    int64_t in;
    std::string rough, job;
  } cases[] = {{0, "0 minutes", "0s"},     {1, "1 minutes", "1s"},       {89, "89 minutes", "1m29s"},
               {90, "2 hours", "1m30s"},   {2879, "48 hours", "47m59s"}, {2880, "2 days", "48m0s"},
               {3600, "3 days", "1h0m0s"}, {3725, "3 days", "1h2m5s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(roughDuration(c.in), c.rough) << c.in;
    EXPECT_EQ(jobDuration(c.in), c.job) << c.in;
  }
}

TEST(TextRules, EnvVersions) {
  // Zero can stand for "refused" because it is never a valid version: "v0" is itself one of the
  // refused inputs. The letter may be of either case or absent, outer spaces are ignored, and a
  // plus sign is accepted while a negative number is not.
  struct {
    const char* in;
    int64_t want;  // 0: refused
  } cases[] = {{"V7", 7}, {"  v7 ", 7}, {"7", 7}, {"v", 0}, {"v0", 0}, {"-3", 0}, {"seven", 0}, {"+4", 4}};
  for (const auto& c : cases) {
    int64_t got = 0;
    Error e = parseEnvVersion(c.in, got);
    EXPECT_EQ(static_cast<bool>(e), c.want == 0) << c.in;
    if (!e) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(TextRules, RunArgs) {
  RunArgs a;
  // -d comes after the command and is still taken as a flag of run. -u is not one of them, so it
  // stays in the command, which is joined with single spaces.
  ASSERT_FALSE(parseRunArgs({"--size", "gpu-24", "python", "-u", "x.py", "-d"}, a));
  EXPECT_EQ(a.command, "python -u x.py");
  EXPECT_TRUE(a.detach);
  // The last three rows end on a flag whose value is missing, and each message says what that flag
  // needs. The texts carry no "pelora: " in front, as that is not part of the error itself.
  struct {
    std::vector<std::string> in;
    std::string err;
  } bad[] = {{{"--disk", "x", "--size", "a", "c"}, "--disk takes a whole number of GB, not \"x\""},
             {{"c", "--disk"}, "--disk needs a size in GB"},
             {{"c", "--after"}, "--after needs the id of a job (pelora job list)"},
             {{"c", "--workspace"}, "--workspace needs a workspace"}};
  for (const auto& c : bad) {
    RunArgs r;
    EXPECT_EQ(parseRunArgs(c.in, r).text(), c.err);
  }
  // A quote inside single quotes is written by closing them, adding an escaped quote and opening
  // them again, so the shell sees one word. Without following, the -f is left out.
  EXPECT_EQ(jobLogCommand("a'b", false), "tail -n +1 '/home/pelora/.pelora/jobs/a'\\''b.log'");
}

TEST(TextRules, TerminalText) {
  // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
  // the "2" would become part of it.
  const std::string raw =
      "ok\x1b]0;pwned\x07 red\x1b[31m\ttab\r\nline\xc2\x9b"
      "2J end";
  // Escape, bell, carriage return and the two-byte control character U+009B are removed, while tab
  // and line break stay. The rest of each sequence remains as plain letters, which a terminal
  // shows and does not act on.
  EXPECT_EQ(terminalSafe(raw, true), "ok]0;pwned red[31m\ttab\nline2J end");
  // With false the text passes through byte for byte, control characters included.
  EXPECT_EQ(terminalSafe(raw, false), raw);
}

TEST(TextRules, WorkspaceMatching) {
  std::vector<Workstation> list(3);
  list[0].id = "ws-A";
  list[0].slug = "alpha";
  list[1].id = "ws-b";
  list[1].name = "Alpha";
  list[2].id = "ws-c";
  // The host suffix is dropped and the rest compared with the slug without case. "ALPHA" is both
  // the slug of ws-A and the name of ws-b, and the slug wins.
  const Workstation* m = matchWorkspace(list, "ALPHA.ws.pelora.app");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, "ws-A");
  // Ids are compared exactly, so the same letters in another case find nothing.
  EXPECT_EQ(matchWorkspace(list, "WS-A"), nullptr);
  // Only names count here, so ws-b is the one match and the slug of ws-A is not considered. A
  // blank name trims to nothing and equals the empty names of the first and third entries, hence 2
  // below.
  EXPECT_EQ(namedWorkspaces(list, " alpha ").size(), 1u);
  EXPECT_EQ(namedWorkspaces(list, "  ").size(), 2u);
  // Case is folded beyond ASCII too, so accented letters in a name match in either case.
  EXPECT_TRUE(equalFold("ÉCOLE Ünï", "école üNÏ"));
}

TEST(TextRules, OrgHelpers) {
  EXPECT_EQ(shellWord("acme"), "acme");
  // An empty word has to be quoted, or it would vanish from the command line when pasted into a
  // shell.
  EXPECT_EQ(shellWord(""), "''");
  EXPECT_EQ(shellWord("Bob's Lab"), "'Bob'\\''s Lab'");
  std::vector<WorkspaceRef> cur = {{"a", "A"}, {"b", "B"}};
  // From a and b, adding b, c and d and removing a and d leaves b and c. An id already there is
  // not listed twice, and one both added and removed ends up removed.
  EXPECT_EQ(accessAfter(cur, {"b", "c", "d"}, {"a", "d"}), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(accessAfter({}, {}, {}).empty());
  // Amounts are in cents: 123456 is $1,234.56, with the minus sign before the dollar sign.
  EXPECT_EQ(usd(-123456), "-$1,234.56");
  // Whole dollars lose their cents, so 100000 cents is $1,000. An amount with cents keeps them, as
  // 150 does below.
  EXPECT_EQ(usdRound(100000), "$1,000");
  EXPECT_EQ(usdRound(150), "$1.50");
  EXPECT_EQ(cardBrand("VISA"), "Visa");
  EXPECT_EQ(cardBrand("discover"), "Discover");
}

}  // namespace
}  // namespace pelora::cli
