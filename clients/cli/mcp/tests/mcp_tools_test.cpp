// The catalogue, the structured records and the read tools of the assistant
// tool server: descriptors and schemas as the client sees them, the builders'
// edge cases, and the workspace choice, prices, machines, spend and
// documentation tools against the loopback fake service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/billing.h"
#include "cli/files.h"
#include "cli/machines.h"
#include "cli/mcp/catalog.h"
#include "cli/mcp/mcp.h"
#include "cli/mcp/output.h"
#include "cli/mcp/tools.h"
#include "cli/money.h"
#include "cli/settings.h"
#include "cli/spend.h"
#include "cli/ssh_config.h"
#include "cli/tests/helpers.h"
#include "cli/text.h"
#include "cli/workspace.h"

namespace pelora::cli {
namespace {

using Json = nlohmann::json;

// Finds a descriptor by exact name. The pointer leads into the given vector and lasts as long as
// that does. An unknown name gives nullptr, and the callers below dereference the result at once,
// so they have to pass names that are in the catalogue.
const Json* tool(const std::vector<json::Value>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t["name"] == name) return &t;
  }
  return nullptr;
}

// --- catalogue ----------------------------------------------------------------------

TEST(McpCatalog, ThirtySixToolsInOrderWithTheirHints) {
  auto tools = mcpAllTools();
  // An ASSERT, since the fixed positions below would read past the end of a shorter list.
  ASSERT_EQ(tools.size(), 36u);
  EXPECT_EQ(tools[0]["name"], "pelora_prices");
  EXPECT_EQ(tools[10]["name"], "pelora_wait");
  EXPECT_EQ(tools[12]["name"], "pelora_people");
  EXPECT_EQ(tools[13]["name"], "pelora_create_workspace");
  EXPECT_EQ(tools[32]["name"], "pelora_transfer_ownership");
  EXPECT_EQ(tools[35]["name"], "pelora_write_file");
  std::vector<std::string> writeNames;
  // The write tools fill positions 13 to 32, twenty in a row, in the order of mcpWriteToolNames().
  // A tool inserted before or among them shifts the positions checked here.
  for (size_t i = 13; i < 33; ++i) writeNames.push_back(tools[i]["name"]);
  EXPECT_EQ(writeNames, mcpWriteToolNames());

  std::vector<std::string> openWorld;
  for (const auto& t : tools) {
    SCOPED_TRACE(t["name"].get<std::string>());
    EXPECT_EQ(t.size(), 6u);  // name, title, description, inputSchema, annotations, outputSchema
    EXPECT_EQ(t["annotations"]["title"], t["title"]);
    // The title, given a second time, and the four hints.
    EXPECT_EQ(t["annotations"].size(), 5u);
    EXPECT_TRUE(t.contains("outputSchema"));
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
    // A tool without mandatory arguments leaves "required" out; an empty list is not accepted.
    if (t["inputSchema"].contains("required")) {
      EXPECT_FALSE(t["inputSchema"]["required"].empty());
    }
    if (t["annotations"]["openWorldHint"] == true) openWorld.push_back(t["name"]);
  }
  // Collected in catalogue order, so this checks the order as well as which tools carry the hint.
  EXPECT_EQ(openWorld, (std::vector<std::string>{"pelora_submit_job", "pelora_invite", "pelora_exec"}));

  for (const char* name : {"pelora_workspaces", "pelora_topics", "pelora_organizations"}) {
    const Json* t = tool(tools, name);
    // A tool without arguments still has "properties", as an empty object and not as null or left
    // out.
    EXPECT_EQ((*t)["inputSchema"]["properties"], Json::object()) << name;
    EXPECT_FALSE((*t)["inputSchema"].contains("required")) << name;
  }
  const Json& log = *tool(tools, "pelora_job_log");
  for (const char* h : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"}) {
    // The hints are written out even when false; a client that finds none would have to fall back
    // on its own defaults.
    EXPECT_EQ(log["annotations"][h], false) << h;
  }
  // Inviting an owner changes who controls the organization, as a role change does.
  for (const char* name : {"pelora_invite", "pelora_set_role"}) {
    EXPECT_EQ((*tool(tools, name))["annotations"]["destructiveHint"], true) << name;
  }
  // Reading a file can wake a workspace (which bills) and rewrite the
  // generated SSH configuration: not read-only, and not idempotent.
  const Json& read = *tool(tools, "pelora_read_file");
  EXPECT_EQ(read["annotations"]["readOnlyHint"], false);
  EXPECT_EQ(read["annotations"]["idempotentHint"], false);
}

TEST(McpCatalog, ArgumentSchemas) {
  auto tools = mcpAllTools();
  // Returns a copy of the properties, so the result can be indexed freely without touching the
  // catalogue.
  auto props = [&](const char* name) { return (*tool(tools, name))["inputSchema"]["properties"]; };
  // Falls back to an empty list for tools that leave "required" out, so callers can loop over it
  // without a check.
  auto required = [&](const char* name) {
    return (*tool(tools, name))["inputSchema"].value("required", Json::array());
  };
  for (const char* name :
       {"pelora_delete_workspace", "pelora_delete_machine", "pelora_remove_person", "pelora_transfer_ownership"}) {
    // confirm is offered but not required. A schema that required it would make the assistant fill
    // it in on the first call; left optional, the tool can refuse and say what to ask the
    // customer.
    EXPECT_TRUE(props(name).contains("confirm")) << name;
    for (const auto& r : required(name)) EXPECT_NE(r, "confirm") << name;
  }
  EXPECT_EQ(
      props("pelora_describe_environment")["version"],
      Json({{"type", "integer"}, {"minimum", 1}, {"description", "The environment version's number, without the v."}}));
  EXPECT_EQ(props("pelora_set_budget")["monthly_usd"],
            Json({{"type", "number"}, {"description", "The budget in dollars. Zero removes it."}}));
  EXPECT_EQ(props("pelora_install_applications")["apps"]["minItems"], 1);
  EXPECT_EQ(props("pelora_install_applications")["apps"]["items"], Json({{"type", "string"}}));
  EXPECT_EQ(props("pelora_wait")["seconds"]["minimum"], 1);
  EXPECT_EQ(props("pelora_wait")["seconds"]["maximum"], 45);
  // Compared with the function's own list, so the kinds in the schema cannot drift from it.
  EXPECT_EQ(props("pelora_wait")["for"]["enum"], Json(mcpWaitKinds()));
  EXPECT_EQ(required("pelora_wait"), Json({"for"}));
  // A flat list of strings becomes a JSON array, unlike the lists of pairs above, which become
  // objects. The order counts: size comes before name.
  EXPECT_EQ(required("pelora_attach_machine"), Json({"size", "name"}));
  EXPECT_EQ(props("pelora_promote_environment")["description"]["maxLength"], 200);

  // The compact form of one descriptor, members in ascending order.
  std::string cancel = json::write(json::Ordered(*tool(tools, "pelora_cancel_job")));
  EXPECT_EQ(
      cancel.substr(0, cancel.find(",\"name\"")),
      R"({"annotations":{"destructiveHint":true,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false,"title":"Cancel a job"},)"
      R"("description":"Stop a job that is queued or running. The machine is left alone — cancelling work is not pausing the machine.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"job":{"description":"The job id, as pelora_jobs lists it.","type":"string"},)"
      R"("workspace":{"description":"Workspace id, slug, hostname or display name. Optional when the account has one workspace.","type":"string"}},)"
      R"("required":["job"],"type":"object"})");
  // Reading a file counts as an exec tool although it runs no command the caller gave, while
  // reading a job log does not.
  EXPECT_TRUE(isMCPExecTool("pelora_read_file"));
  EXPECT_FALSE(isMCPExecTool("pelora_job_log"));
}

// --- schemas and records ----------------------------------------------------------

// Every member a schema requires is one the record always writes.
void checkRequiredAlwaysWritten(const RecordTable& t, const std::string& where) {
  for (const FieldDef& f : t.fields) {
    if (f.required) {
      // If a required member could be left out, a record with an empty value would break the
      // schema the client was given.
      EXPECT_TRUE(f.always) << where << "." << f.key;
    }
    // Lists of records have a table of their own, checked the same way. The path grows with a dot
    // at each level, so a failure names the exact nested field.
    if (f.kind == FieldKind::Records) checkRequiredAlwaysWritten(f.items(), where + "." + f.key);
  }
}

TEST(McpOutput, SchemasAndTheirLookup) {
  // Sixteen tables belong to the tools that each have their own output, and the last,
  // McpCommandResult, is shared by the write tools.
  const RecordTable* tables[] = {
      &McpPricesOut::table(),    &McpWorkspacesOut::table(),   &McpMachinesOut::table(), &McpJobsOut::table(),
      &McpJobLogOut::table(),    &McpSpendOut::table(),        &McpInvoicesOut::table(), &McpTopicsOut::table(),
      &McpExplainOut::table(),   &McpApplicationsOut::table(), &McpWaitOut::table(),     &McpOrganizationsOut::table(),
      &McpPeopleOut::table(),    &McpExecOut::table(),         &McpReadFileOut::table(), &McpWriteFileOut::table(),
      &McpCommandResult::table()};
  // The path starts from the first field's key, to give a failure message something that tells the
  // tables apart.
  for (const RecordTable* t : tables) checkRequiredAlwaysWritten(*t, t->fields[0].key);

  // 16 and 20 add up to the 36 tools of the catalogue, where every tool must have an output
  // schema.
  EXPECT_EQ(mcpOutputSchemas().size(), 16u);
  EXPECT_EQ(mcpCommandSchemas().size(), 20u);
  auto budget = mcpOutputSchema("pelora_set_budget");
  ASSERT_TRUE(budget);
  // The write tools share one record, so the schema fixes action to a constant that tells which of
  // them answered.
  EXPECT_EQ((*budget)["properties"]["action"],
            Json({{"type", "string"}, {"const", "set_budget"}, {"description", "Which tool answered."}}));
  EXPECT_EQ((*budget)["required"], Json({"action", "message"}));
  EXPECT_EQ(mcpOutputSchema("pelora_wait"), recordSchema<McpWaitOut>());
  EXPECT_FALSE(mcpOutputSchema("pelora_nothing"));
  EXPECT_EQ(mcpActionWord("pelora_invite"), "invite");
  // A name without the "pelora_" prefix is given back whole.
  EXPECT_EQ(mcpActionWord("pelora"), "pelora");

  // A list of records carries its item schema; a list of texts {"type":"string"}.
  Json machines = recordSchema<McpMachinesOut>();
  EXPECT_EQ(machines["properties"]["machines"]["items"]["required"], Json({"name", "size", "status"}));
  EXPECT_FALSE(machines["properties"]["machines"]["items"].contains("description"));
  EXPECT_EQ(recordSchema<McpOrganizationOut>()["properties"]["owners"]["items"], Json({{"type", "string"}}));
}

TEST(McpOutput, RecordsRoundTripThroughTheirTables) {
  // The first job has exit code 0, which is written because the field is set. The second has none,
  // no machine and zero seconds, and all three are left out of the text.
  McpJobsOut jobs{"Design", {{"j1", "make", "train", "succeeded", 0, 12, ""}, {"j2", "ls", "", "queued", {}, 0, "j1"}}};
  std::string text = json::write(encodeRecord(jobs));
  EXPECT_EQ(
      text,
      R"({"workspace":"Design","jobs":[{"id":"j1","command":"make","machine":"train","status":"succeeded","exit_code":0,"running_seconds":12},)"
      R"({"id":"j2","command":"ls","status":"queued","after":"j1"}]})");
  json::Value v;
  ASSERT_FALSE(json::parse(text, v));
  McpJobsOut back;
  ASSERT_FALSE(decodeRecord(v, back));
  // Encoding the decoded copy again compares every written member in one step.
  EXPECT_EQ(json::write(encodeRecord(back)), text);
  // A left-out exit code must come back as absent; a 0 would read as success for a job that is
  // still queued.
  EXPECT_FALSE(back.jobs[1].exit_code.has_value());

  // Lists are arrays even when empty; nothing is null.
  EXPECT_EQ(json::write(encodeRecord(McpWorkspacesOut{})), R"({"workspaces":[]})");
}

// --- builders -------------------------------------------------------------------------

Workstation ws(std::string id, std::string name, std::string slug, std::string status = "running",
               std::string stop = "", std::optional<WorkspaceOrg> org = std::nullopt) {
  // Builds a workspace for the tests below from the fields the builders look at; the others keep
  // their defaults.
  Workstation w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.slug = std::move(slug);
  w.status = std::move(status);
  w.stopReason = std::move(stop);
  w.org = std::move(org);
  return w;
}

TEST(McpOutput, WorkspacesData) {
  const std::string suffix = workspaceHostSuffix();
  // The first workspace has no name and is shown by its slug; the second has neither and is shown
  // by its id. Without a slug there is no hostname either.
  auto out = mcpWorkspacesData({ws("w1", "", "s1", "paused", "credit", WorkspaceOrg{"o1", "Acme", "member"}),
                                ws("w2", "", "", "paused", "other"), ws("w3", "Three", "", "pending_payment"),
                                ws("w4", "Four", "", "paused", "subscription")});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(
      json::write(encodeRecord(out[0])),
      R"({"id":"w1","name":"s1","slug":"s1","status":"paused","state":"stopped by Pelora because the credit ran out; it starts again by itself once a card is added","hostname":"s1)" +
          suffix + R"(","organization":"Acme","role":"member"})");
  // A stop reason with no wording of its own leaves the plain status as the state.
  EXPECT_EQ(json::write(encodeRecord(out[1])), R"({"id":"w2","name":"w2","status":"paused","state":"paused"})");
  // The same goes for a status without special wording: it passes through unchanged.
  EXPECT_EQ(out[2].state, "pending_payment");
  EXPECT_EQ(out[3].state,
            "stopped by Pelora because the subscription ended; it starts again by itself once one is active");
  EXPECT_TRUE(mcpWorkspacesData({}).empty());
}

TEST(McpOutput, MachinesData) {
  MachineView a, b;
  a.machine.name = "train";
  a.machine.sizeID = "48x64";
  a.machine.homeUsedGB = 12;
  a.machine.homeFilesystemGB = 500;
  a.machine.status = "running";
  a.ssh = SSHAccess{"train.host", 0, "", ""};
  b.machine.name = "idle";
  b.machine.status = "no_capacity";
  // Access details without a host: the hostname must be left out of the record and not written
  // empty.
  b.ssh = SSHAccess{};
  // The limit of 0 is still written, unlike an empty hostname. The workspace has no name, so its
  // slug stands in.
  auto out = mcpMachinesData({a, b}, 0, ws("w1", "", "s1"));
  EXPECT_EQ(
      json::write(encodeRecord(out)),
      R"({"workspace":"s1","machines":[{"name":"train","size":"48x64","disk_used_gb":12,"status":"running","hostname":"train.host"},)"
      R"({"name":"idle","size":"","disk_used_gb":0,"status":"no_capacity"}],"max_per_workspace":0})");
}

TEST(McpOutput, InvoicesData) {
  // A null billing pointer is allowed and gives zeros and empty lists, not an error.
  EXPECT_EQ(json::write(encodeRecord(mcpInvoicesData("Design", nullptr))),
            R"({"workspace":"Design","split":false,"spent_cents":0,"budget_cents":0,"lines":[],"invoices":[]})");

  WorkspaceBilling b;
  b.spentCents = 3120;
  b.budget.capCents = 10000;
  b.lines = {{"compute", "usage", "Workspace time", "52 h", 3120}, {"disk", "usage", "Disk", "", 5}};
  b.payer = BillingPayer{"p1", "Acme", BillingCard{"", "4242"}};
  // 2026-09-01T00:00:00Z and one second before it; 0 has no month.
  b.invoices = {{"in1", "A-1", 1788220800, 500, 300, "usd", "paid", "https://h/1", ""},
                {"in2", "", 1788220799, 10, 1, "usd", "open", "", "https://p/2.pdf"},
                {"in3", "", 0, 1, 1, "usd", "void", "", ""}};
  auto out = mcpInvoicesData("Design", &b);
  EXPECT_TRUE(out.split);
  EXPECT_EQ(out.card, "Card \u2022\u2022\u2022\u2022 4242");
  // An empty quantity is left out of the line, not written as an empty text.
  EXPECT_EQ(json::write(encodeRecord(out.lines[1])), R"({"label":"Disk","cents":5})");
  // in1 has only the first of the two links and in2 only the second; either one ends up in
  // pdf_url.
  EXPECT_EQ(
      json::write(encodeRecord(out.invoices[0])),
      R"({"id":"in1","number":"A-1","month":"2026-09","part_cents":300,"total_cents":500,"status":"paid","pdf_url":"https://h/1"})");
  // One second before midnight UTC still belongs to August, so the month must not be taken in
  // local time.
  EXPECT_EQ(out.invoices[1].month, "2026-08");
  EXPECT_EQ(out.invoices[1].pdf_url, "https://p/2.pdf");
  EXPECT_EQ(json::write(encodeRecord(out.invoices[2])),
            R"({"id":"in3","part_cents":1,"total_cents":1,"status":"void"})");

  // Three stages of the same payer: a card without digits gives no label rather than bare bullets,
  // and with no card at all the payer's name is still reported.
  b.payer->card->last4.clear();
  EXPECT_EQ(mcpInvoicesData("Design", &b).card, "");
  b.payer->card.reset();
  EXPECT_EQ(mcpInvoicesData("Design", &b).payer, "Acme");
}

TEST(McpOutput, SpendData) {
  SpendView s;
  s.hourlyCents = 101;
  s.dailyCents = 2400;
  s.periodToDateCents = 5;
  // Fixed but without an amount: the flag is written as budget_enforced while budget_cents stays
  // out, as checked at the end.
  s.capFixed = true;
  auto unit = [](std::string status, bool running) {
    SpendUnit u;
    u.kind = "machine";
    u.name = "m";
    u.sizeID = "48x64";
    u.status = std::move(status);
    u.running = running;
    // The two rates differ on purpose, so that the check for 90 below shows which one is reported.
    u.hourlyCents = 90;
    u.computeHourlyCents = 80;
    return u;
  };
  // A known status decides over the running flag: "running" with false is running, and "paused"
  // with true is paused. For an unknown or empty status the flag decides, so "odd" with false
  // becomes paused and "" with true becomes running.
  s.units = {unit("provisioning", false), unit("no_capacity", false), unit("odd", false), unit("", true),
             unit("running", false),      unit("paused", true)};
  auto out = mcpSpendData(s);
  std::vector<std::string> states;
  for (const auto& u : out.units) states.push_back(u.state);
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "no capacity", "paused", "running", "running", "paused"}));
  EXPECT_EQ(out.units[0].hourly_cents, 90);
  std::string text = json::write(encodeRecord(out));
  EXPECT_EQ(text.find("budget_cents"), std::string::npos);  // no cap: left out
  EXPECT_NE(text.find(R"("budget_enforced":true)"), std::string::npos);
}

// --- text builders -------------------------------------------------------------------

TEST(McpReadTexts, Prices) {
  CatalogResponse c;
  // The two fields disagree once rounded: the text must say $0.045, as the cents would give $0.05.
  c.base.hourly_usd = 0.045;
  c.base.hourly_cents = 5;
  CatalogSize big;
  big.id = "48x64";
  big.vram_label = "48 GB";
  big.ram_label = "64 GB";
  big.hourly_cents = 250;
  big.hourly_usd = 2.5;
  big.available = false;
  c.sizes = {big};
  // Storage prices are in cents and may be fractions: 2.5 cents read as $0.025, while 0.004 cents
  // are too small to show and read as $0.00.
  c.storageCentsPerGBMonth = 2.5;
  c.sharedCentsPerGBMonth = 0.004;
  EXPECT_EQ(renderMCPPrices(c),
            "A workspace costs $0.045 an hour while it runs, and pauses itself when nobody is using it.\n"
            "\nMachine sizes, per hour while each one runs:\n"
            "  48x64      48 GB    VRAM  64 GB    RAM  $2.50  (unavailable right now)\n"
            "\nA disk costs $0.025 per GB a month for what is written on it, and the shared folder $0.00 per GB.\n"
            "Disks grow themselves and there is no size to choose.\n"
            "\nEvery figure here comes from the server and changes; never quote one from memory.");
  c.workspaceAlwaysOn = true;
  // The first 58 characters are enough to show that the other wording was chosen, without fixing
  // the rest of the sentence.
  EXPECT_EQ(renderMCPPrices(c).substr(0, 58), "The workspace is always on and costs $0.045 an hour for ev");
}

TEST(McpReadTexts, WorkspacesAndMachines) {
  const std::string suffix = workspaceHostSuffix();
  EXPECT_EQ(renderMCPWorkspaces({}), "This account has no workspaces yet.");
  // Both workspaces are in one organization, so its name is not repeated. The role is mentioned
  // for the member and not for the owner, and the address only where there is a slug.
  EXPECT_EQ(renderMCPWorkspaces({ws("w1", "A", "a", "paused", "idle", WorkspaceOrg{"o1", "Acme", "member"}),
                                 ws("w2", "B", "", "running", "", WorkspaceOrg{"o1", "Acme", "owner"})}),
            "2 workspace(s):\n  A — paused, reachable at a" + suffix + ", as a member\n  B — running\n");
  Workstation eu = ws("w3", "C", "", "running", "", WorkspaceOrg{"o2", "Lab", "owner"});
  eu.region = "eu-central-1";
  // With two organizations in the list, each line says which one it belongs to. The region appears
  // on the one that has it set.
  EXPECT_EQ(renderMCPWorkspaces({ws("w1", "A", "", "running", "", WorkspaceOrg{"o1", "Acme", "owner"}), eu}),
            "2 workspace(s):\n  A — running, in Acme\n  C — running, eu-central-1, in Lab\n");

  EXPECT_EQ(renderMCPMachines({}, 3, ws("w1", "", "s1")),
            "s1 has no machines attached. The workspace itself has a desktop and a small slice of a graphics card; a "
            "machine is what carries a whole one.");
  MachineView m;
  m.machine.name = "train";
  m.machine.sizeID = "48x64";
  m.machine.homeUsedGB = 0;
  m.machine.status = "no_capacity";
  // 23:05 at two hours ahead of UTC is 21:05 UTC, which is the time the text has to give.
  m.waitUntil = "2026-03-01T23:05:00+02:00";
  m.ssh = SSHAccess{"train.host", 0, "", ""};
  MachineView plain;
  plain.machine.name = "eval";
  plain.machine.sizeID = "24x32";
  plain.machine.homeUsedGB = 2048;
  plain.machine.status = "paused";
  // A limit of 0 means none is mentioned, whereas the 4 in the last check adds "of at most". The
  // disk text is taken from diskColumn, so its own wording can change without breaking this.
  EXPECT_EQ(renderMCPMachines({m, plain}, 0, ws("w1", "Design", "")),
            "Design has 2 machine(s):\n"
            "  train — 48x64, " +
                diskColumn(0) +
                ", no_capacity, waiting for a GPU until 21:05 UTC and billed only once it starts, at train.host\n"
                "  eval — 24x32, " +
                diskColumn(2048) + ", paused\n");
  EXPECT_EQ(renderMCPMachines({plain}, 4, ws("w1", "Design", "")).substr(0, 35), "Design has 1 machine(s) of at most ");
}

TEST(McpReadTexts, SpendMonthToDate) {
  SpendView s;
  s.periodToDateCents = 500;
  EXPECT_EQ(mcpMonthToDateLine(s), "This month so far: $5.00.");
  s.capCents = 1000;
  // 500 cents spent under a cap of 1000 give no line. With no cap, or with the 500 cents that
  // equal the cap below, the line is there.
  EXPECT_EQ(mcpMonthToDateLine(s), "");
  s.capCents = 500;
  EXPECT_EQ(mcpMonthToDateLine(s), "This month so far: $5.00.");
  SpendUnit own;
  own.kind = "workspace";
  own.status = "running";
  own.hourlyCents = 12;
  s.units = {own};
  s.hourlyCents = 12;
  std::string text = renderMCPSpend(s);
  // The unit of kind "workspace" has no name and is called the workspace itself. What follows the
  // opening bracket is not fixed here.
  EXPECT_TRUE(hasPrefix(text, "Running now: $0.12 an hour.\n  the workspace itself — $0.12 an hour (")) << text;
}

TEST(McpDocsTexts, ListAndNumbers) {
  EXPECT_EQ(spelledOut(0), "no");
  // Fifteen is written as a word and 16 in digits, so this pair marks where the words stop.
  EXPECT_EQ(spelledOut(15), "fifteen");
  EXPECT_EQ(spelledOut(16), "16");
  EXPECT_EQ(renderDocListFrom({}),
            "What Pelora is, in no short documents. Read one with pelora_explain.\n\n"
            "\nThe prices in them are the live ones, read from the server when the document is.");
  // A document without a summary still gets its second line, which then holds nothing but the
  // indent.
  EXPECT_EQ(renderDocListFrom({{"storage", "Storage", "", "b"}}),
            "What Pelora is, in one short documents. Read one with pelora_explain.\n\n"
            "  storage — Storage\n      \n"
            "\nThe prices in them are the live ones, read from the server when the document is.");
}

// --- against the fake service -----------------------------------------------------------

class McpFake : public ::testing::Test {
 protected:
  // Unlike the people tests, the fixture does not sign in by itself, so a test can also check what
  // happens without an account.
  test::TempHome home;
  test::FakeWorld world;

  void workspaces(Json list) {
    // Each workspace is stamped with Ada's user id, the account signIn() uses, so the cases need
    // not repeat it. The given list then replaces the seeded one entirely.
    for (auto& w : list) w["user_id"] = "user-ada";
    world.service().WithState([&](Json& s) { s["workstations"] = list; });
  }
  // Folds both outcomes into one string, the chosen id or "error: " and the message, so that a
  // table can hold either.
  std::string choose(const std::string& arg) {
    Workstation w;
    Error e = mcpWorkspace(Context(), arg, w);
    return e ? "error: " + e.text() : w.id;
  }
  // err is overwritten by each call, so a test can reuse one variable. The result comes back even
  // after a failure, when it should not be relied on.
  McpToolResult call(const std::string& name, const McpArgs& args, Error& err) {
    McpToolResult out;
    err = runMCPTool(Context(), name, args, out);
    return out;
  }
};

TEST_F(McpFake, WorkspaceChoice) {
  world.signIn();
  const std::string suffix = workspaceHostSuffix();
  workspaces(Json::array());
  EXPECT_EQ(choose(""), "error: this account has no workspaces yet");

  workspaces({{{"id", "w1"}, {"name", "A"}, {"slug", "s1"}, {"org_id", "org-acme"}}});
  EXPECT_EQ(choose(""), "w1");

  workspaces(
      {{{"id", "w1"}, {"name", "A"}, {"org_id", "org-acme"}}, {{"id", "w2"}, {"name", "B"}, {"org_id", "org-acme"}}});
  // Both are in the same organization, so the bare names are enough to tell them apart.
  EXPECT_EQ(choose(""), "error: this account has several workspaces (A, B) — name the one you mean");

  // Once more than one organization is involved, the message adds it to each name. A workspace
  // without a name goes by its slug, then by its id, and one without an organization is listed
  // plainly.
  workspaces({{{"id", "w1"}, {"name", "A"}, {"org_id", "org-acme"}},
              {{"id", "w2"}, {"name", "B"}, {"org_id", "org-bob"}},
              {{"id", "w3"}, {"name", ""}, {"slug", "s3"}},
              {{"id", "w4"}}});
  EXPECT_EQ(
      choose(""),
      "error: this account has several workspaces (A in Acme Studio, B in Bob's Lab, s3, w4) — name the one you mean");

  // Set up for collisions: "alpha" is the slug of w1 and the name of w2, "Work" is the name of w1
  // and w3, w4 has no name, and the name of w5 looks like a host name.
  workspaces({{{"id", "w1"}, {"name", "Work"}, {"slug", "alpha"}, {"org_id", "org-acme"}},
              {{"id", "w2"}, {"name", "alpha"}, {"slug", "beta"}},
              {{"id", "w3"}, {"name", "Work"}},
              {{"id", "w4"}},
              {{"id", "w5"}, {"name", "gamma" + suffix}}});
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"  ALPHA ", "w1"},        // slug in capitals, trimmed
      {"Alpha" + suffix, "w1"},  // host name in any case
      {"alpha", "w1"},           // a slug wins over another's display name
      {"W2", "w2"},              // id ignoring case
      {"gamma" + suffix, "w5"},  // an unknown slug's host name matches a display name whole
      {"   ", "w4"},             // spaces are not "omitted": they match an empty name
      {"work",
       "error: \"work\" is the name of a workspace in more than one organization: Work in Acme Studio (id w1), Work "
       "(id w3) — name it by its id"},
      {"nothing", "error: no workspace called \"nothing\" on this account"},
  };
  for (const Case& c : cases) EXPECT_EQ(choose(c.arg), c.want) << c.arg;
}

TEST_F(McpFake, ReadToolsNeedASignIn) {
  Error err;
  McpArgs args;
  for (const char* name : {"pelora_workspaces", "pelora_machines", "pelora_prices", "pelora_spend"}) {
    // Nothing signs in beforehand. The same wording has to come from each tool, including the
    // price list.
    call(name, args, err);
    EXPECT_EQ(mcpErrorText(err),
              "Not signed in to Pelora. Run `pelora login` in a terminal on this machine, then try again.")
        << name;
  }
}

TEST_F(McpFake, PricesFollowTheWorkspacesRegionAndSpendNamesTheOrganization) {
  world.signIn();
  Error err;
  McpArgs args;
  args.workspace = "render";  // eu-central-1; PELORA_API sends every call to the one fake host
  McpToolResult r = call("pelora_prices", args, err);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(world.service().RequestsTo("GET", "/v1/catalog").size(), 1u);
  // structured is optional, so it is checked before the note is read through it.
  ASSERT_TRUE(r.structured);
  EXPECT_EQ((*r.structured)["note"],
            "Every figure here comes from the server and changes; never quote one from memory.");

  args = {};
  r = call("pelora_spend", args, err);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.text.substr(0, 13), "Running now: ");  // no preference, no "For" line
  // back() is the latest request; an empty query leaves the choice of organization to the service.
  EXPECT_EQ(world.service().RequestsTo("GET", "/v1/spend").back().query, "");

  // The refusal quotes the name trimmed but in the customer's own letter case, and lists the
  // organizations that would work.
  args.organization = " bob's lab ";
  r = call("pelora_spend", args, err);
  EXPECT_EQ(mcpErrorText(err), "the customer is in no organization called \"bob's lab\"; they are in Acme Studio");
  args.organization = "Acme Studio";
  r = call("pelora_spend", args, err);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.text.substr(0, 17), "For Acme Studio:\n");
  // The customer's name for the organization has been turned into its id before the request goes
  // out.
  EXPECT_EQ(world.service().RequestsTo("GET", "/v1/spend").back().query, "org=org-acme");
}

TEST_F(McpFake, RefusalsAreWordedForTheAssistant) {
  world.signIn();
  pelora::testing::Failure f;
  f.status = 404;
  f.body = R"({"error":"That workspace is gone."})";
  // The prefix limits the failure to the machines request, so finding the workspace "design" first
  // still succeeds.
  f.path_prefix = "/v1/workspaces/ws-design/machines";
  world.service().AddFailure(f);
  Error err;
  McpArgs args;
  args.workspace = "design";
  call("pelora_machines", args, err);
  // Three statuses, three wordings: a 404 gets "Not found: " before the server's message, a 402
  // passes the message on alone, and the 403 here keeps the request and the status in the text.
  EXPECT_EQ(mcpErrorText(err), "Not found: That workspace is gone.");
  // The old failure is taken away before the next is added, so that each call meets just one.
  world.service().ClearFailures();
  f.status = 402;
  f.body = R"({"error":"The spend cap is reached."})";
  world.service().AddFailure(f);
  call("pelora_machines", args, err);
  EXPECT_EQ(mcpErrorText(err), "The spend cap is reached.");
  world.service().ClearFailures();
  f.status = 403;
  f.body = R"({"error":"no"})";
  world.service().AddFailure(f);
  call("pelora_machines", args, err);
  EXPECT_EQ(mcpErrorText(err), "GET /v1/workspaces/ws-design/machines → 403 no");
}

TEST_F(McpFake, DocumentationWithoutSignInAndItsFailures) {
  Error err;
  McpArgs args;
  // A topic may be given with its file ending.
  args.topic = "machines.md";
  McpToolResult r = call("pelora_explain", args, err);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.text,
            "A machine is a computer of a chosen size attached to a workspace. It bills from the minute it boots.");
  // Documentation is public, so no credentials may go along with these requests.
  for (const auto& req : world.service().Requests()) EXPECT_FALSE(req.HasHeader("Authorization"));

  struct Case {
    std::string topic, target;
  } cases[] = {{" jobs ", "/v1/docs/jobs"},
               {"jobs.md ", "/v1/docs/jobs.md"},
               {"a/b?c", "/v1/docs/a%2Fb%3Fc"},
               {"..", "/v1/docs/%2E%2E"}};
  for (const Case& c : cases) {
    // Cleared for each case, so that the one request counted below belongs to it.
    world.service().ClearRequests();
    args.topic = c.topic;
    // The outcome is not checked, since some of these topics do not exist; what matters is the
    // address requested.
    call("pelora_explain", args, err);
    auto reqs = world.service().Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.topic;
    EXPECT_EQ(reqs[0].target, c.target);
  }
  args.topic = "nope";
  call("pelora_explain", args, err);
  EXPECT_EQ(mcpErrorText(err), "There is no document called nope.");

  // A 401 is the offline wording and leaves stored credentials alone.
  world.signIn();
  pelora::testing::Failure f;
  f.status = 401;
  f.path_prefix = "/v1/docs";
  world.service().AddFailure(f);
  call("pelora_topics", args, err);
  EXPECT_EQ(mcpErrorText(err), "Couldn't reach the Pelora documentation. It is at " + docsAddress() +
                                   ", and the tool will work again as soon as this computer is online.");
  std::string creds;
  // Reading succeeds only if the credentials are still on disk after the 401.
  EXPECT_FALSE(readFile(home.credentials(), creds));
}

}  // namespace
}  // namespace pelora::cli

namespace pelora::cli {
namespace {

TEST_F(McpFake, SSHRefreshWritesOnlyTheGeneratedFiles) {
  world.signIn();
  std::string userConfig = home.path() + "/.ssh/config";
  std::string generated = home.path() + "/.pelora/ssh_config";

  // No ~/.ssh/config: none is made.
  ASSERT_FALSE(mcpRefreshSSHConfig(Context()));
  std::string text;
  ASSERT_FALSE(readFile(generated, text));
  // A machine is known by its plain name and a workspace by its full host name, so both kinds of
  // entry must have been written.
  EXPECT_TRUE(sshConfigKnows(generated, "train")) << text;
  EXPECT_TRUE(sshConfigKnows(generated, "design.ssh.pelora.invalid")) << text;
  EXPECT_TRUE(isNotExist(readFile(userConfig, text)));

  // An existing one stays byte for byte.
  ASSERT_FALSE(makeDirs(home.path() + "/.ssh"));
  ASSERT_FALSE(writeFileInPlace(userConfig, "Host mine\n  User me\n"));
  // The second run happens with the user's file in place; the refresh must not add an include or
  // reformat anything there.
  ASSERT_FALSE(mcpRefreshSSHConfig(Context()));
  ASSERT_FALSE(readFile(userConfig, text));
  EXPECT_EQ(text, "Host mine\n  User me\n");

  // A workspace that cannot be read leaves the generated file as it was.
  std::string before;
  // Taken just before the failure is set up, so the comparison at the end covers that one refresh.
  ASSERT_FALSE(readFile(generated, before));
  pelora::testing::Failure f;
  f.status = 500;
  f.path_prefix = "/v1/workstations/ws-design";
  world.service().AddFailure(f);
  EXPECT_TRUE(mcpRefreshSSHConfig(Context()));
  ASSERT_FALSE(readFile(generated, text));
  // Equality of the whole text rules out a half-written file as well as one that lost the entries
  // of the unreadable workspace.
  EXPECT_EQ(text, before);
}

}  // namespace
}  // namespace pelora::cli
