/*
 * Describes what the tools return as structured data, and builds some of those records from data
 * the caller has already fetched. Each table() ties a record's members to their JSON names, and
 * recordSchema turns a record type into the schema that mcpOutputSchema looks up by tool name.
 * Reading tools have a record of their own, while writing tools share McpCommandResult and differ
 * in the fixed value of its action. The builders run the other way, from client views to records,
 * settling labels, hostnames, months and fallbacks as they copy. A new field therefore needs its
 * struct member, its table row and, where there is a builder, its assignment there.
 */
#include <ctime>

#include <nlohmann/json.hpp>

#include "cli/billing.h"
#include "cli/machines.h"
#include "cli/mcp/catalog.h"
#include "cli/mcp/mcp.h"
#include "cli/mcp/output.h"
#include "cli/mcp/tools.h"
#include "cli/settings.h"
#include "cli/spend.h"
#include "cli/text.h"
#include "cli/workspace.h"

namespace pelora::cli {

// Short names for the two choices in each table row: whether the field is required, and whether it
// is written always or when set. In these tables a required field is always paired with
// Written::Always; a required field written only when set could go missing and break its own
// schema. An optional field may use either.
constexpr Req Y = Req::Yes;
constexpr Req N = Req::No;
constexpr Written A = Written::Always;
constexpr Written S = Written::WhenSet;

// --- the tables -------------------------------------------------------------------

const RecordTable& McpSizeOut::table() {
  // The table is a function-local static, so it is built once, on the first call, and the returned
  // reference stays valid afterwards. The same pattern serves each record below. The member
  // pointer is a template argument, so renaming a member without its row fails to compile, while
  // the quoted JSON name has to be kept in step by hand.
  static const RecordTable t{{
      field<&McpSizeOut::id>("id", Y, A, "The size id, as pelora_attach_machine takes it."),
      field<&McpSizeOut::vram_label>("vram_label", N, A, "Graphics memory, as a label — \"24 GB\"."),
      field<&McpSizeOut::ram_label>("ram_label", N, A, "System memory, as a label."),
      field<&McpSizeOut::hourly_cents>("hourly_cents", Y, A, "All-in price per hour, in cents."),
      field<&McpSizeOut::available>("available", Y, A, "Whether this size can be started right now."),
  }};
  return t;
}

const RecordTable& McpPricesOut::table() {
  // Two units live side by side here: the workspace rate is in dollars, and the sizes, storage and
  // shared folder are in cents. A reader who adds the box to a machine must convert first: 0.012
  // dollars is 1.2 cents, which a whole number of cents could not hold.
  static const RecordTable t{{
      field<&McpPricesOut::workspace_hourly_usd>(
          "workspace_hourly_usd", Y, A,
          "What the workspace's own box costs per hour while it runs, in dollars. Priced to a tenth of a cent, so "
          "it is a dollar figure rather than cents."),
      field<&McpPricesOut::sizes>("sizes", Y, A, "Every machine size, cheapest first."),
      field<&McpPricesOut::storage_cents_per_gb_month>("storage_cents_per_gb_month", Y, A,
                                                       "A machine disk, per GB written per month, in cents."),
      field<&McpPricesOut::shared_cents_per_gb_month>("shared_cents_per_gb_month", Y, A,
                                                      "The shared folder, per GB written per month, in cents."),
      field<&McpPricesOut::note>("note", N, A, "What a quoted figure must be said with."),
  }};
  return t;
}

const RecordTable& McpWorkspaceOut::table() {
  // status and state are both required because they answer different needs: status is the stored
  // word copied as it is, and state is the wording mcpWorkspaceState picks. The slug, region,
  // hostname, organization and role are optional, since mcpWorkspacesData may have nothing to put
  // in them.
  static const RecordTable t{{
      field<&McpWorkspaceOut::id>("id", Y, A, "The workspace id."),
      field<&McpWorkspaceOut::name>("name", Y, A, "What the customer calls it."),
      field<&McpWorkspaceOut::slug>("slug", N, S, "The address half of its hostname."),
      field<&McpWorkspaceOut::status>("status", Y, A,
                                      "The stored state: running, paused, provisioning, pending_payment."),
      field<&McpWorkspaceOut::state>("state", Y, A,
                                     "The same state said the way a person should hear it — a stop for non-payment "
                                     "is not a pause somebody made, and only one of the two can be resumed."),
      field<&McpWorkspaceOut::region>("region", N, S, "The region it is pinned to."),
      field<&McpWorkspaceOut::hostname>("hostname", N, S, "Where SSH and the file share answer."),
      field<&McpWorkspaceOut::organization>("organization", N, S, "The organization it belongs to."),
      field<&McpWorkspaceOut::role>("role", N, S,
                                    "The customer's role there: owner, or member — who uses it and cannot rename, "
                                    "delete or budget it."),
  }};
  return t;
}

const RecordTable& McpWorkspacesOut::table() {
  // The list sits under a named key, which makes the result a JSON object with room for more
  // fields beside the array.
  static const RecordTable t{{
      field<&McpWorkspacesOut::workspaces>("workspaces", Y, A,
                                           "Every workspace the customer can use, in every organization they are in."),
  }};
  return t;
}

const RecordTable& McpMachineOut::table() {
  // The hostname is written when set because mcpMachinesData fills it only for a machine that has
  // SSH details. The disk figure is optional in the schema but written always, so a disk with 0 GB
  // used still shows as 0.
  static const RecordTable t{{
      field<&McpMachineOut::name>("name", Y, A, "The machine's name."),
      field<&McpMachineOut::size>("size", Y, A, "Its size id."),
      field<&McpMachineOut::disk_used_gb>("disk_used_gb", N, A,
                                          "What is on its disk, in GB — which is what is billed. Never the volume's "
                                          "own size."),
      field<&McpMachineOut::status>("status", Y, A,
                                    "running, paused, provisioning, no_capacity (no GPU of its size was free; while "
                                    "it waits, the machine line says until when), deleting."),
      field<&McpMachineOut::hostname>("hostname", N, S, "Where SSH answers, when it has one."),
  }};
  return t;
}

const RecordTable& McpMachinesOut::table() {
  // The limit is required and written always because its 0 carries a meaning of its own, no bound.
  // If it were dropped when zero, a reader could not tell "unlimited" from "not reported".
  static const RecordTable t{{
      field<&McpMachinesOut::workspace>("workspace", Y, A, "The workspace these are attached to."),
      field<&McpMachinesOut::machines>("machines", Y, A, "The machines attached, in the order they were."),
      field<&McpMachinesOut::max_per_workspace>("max_per_workspace", Y, A,
                                                "How many may be attached; 0 when nothing bounds it."),
  }};
  return t;
}

const RecordTable& McpJobOut::table() {
  // A queued job has no exit code or running time yet, so those rows are optional. The id and the
  // status are required, as the first is what the other job tools take and the second tells
  // whether the missing values are still to come.
  static const RecordTable t{{
      field<&McpJobOut::id>("id", Y, A, "The job id, which pelora_cancel_job and pelora_job_log take."),
      field<&McpJobOut::command>("command", Y, A, "What was run."),
      field<&McpJobOut::machine>("machine", N, S, "The machine it ran on."),
      field<&McpJobOut::status>("status", Y, A, "queued, running, succeeded, failed, cancelled."),
      field<&McpJobOut::exit_code>("exit_code", N, S, "What it exited with, once it has."),
      field<&McpJobOut::running_seconds>("running_seconds", N, S, "How long it has run, or ran."),
      field<&McpJobOut::after>("after", N, S, "The job this one waits on."),
  }};
  return t;
}

const RecordTable& McpJobsOut::table() {
  // The workspace is named once for the whole list, so the job rows carry no workspace of their
  // own.
  static const RecordTable t{{
      field<&McpJobsOut::workspace>("workspace", Y, A, "The workspace the jobs belong to."),
      field<&McpJobsOut::jobs>("jobs", Y, A, "The workspace's jobs, newest first."),
  }};
  return t;
}

const RecordTable& McpJobLogOut::table() {
  // reachable and final are required because an empty tail is ambiguous without them. An empty
  // tail with reachable false means no output was ever uploaded; with reachable and final both
  // true, it means the job ended without printing. final needs no trailing underscore as a member
  // name, since C++ reserves that word only in certain positions.
  static const RecordTable t{{
      field<&McpJobLogOut::job>("job", Y, A, "The job this is the output of."),
      field<&McpJobLogOut::status>("status", N, S, "The job's state when the log was read."),
      field<&McpJobLogOut::tail>("tail", Y, A, "The end of the output, oldest line first."),
      field<&McpJobLogOut::truncated>("truncated", N, A, "Whether the machine holds more than this."),
      field<&McpJobLogOut::age_seconds>("age_seconds", N, A, "How long ago the machine read the file."),
      field<&McpJobLogOut::final>("final", Y, A, "Whether anything more will be added."),
      field<&McpJobLogOut::reachable>("reachable", Y, A,
                                      "False when nothing has ever been uploaded for this job — which must not be "
                                      "read as a job that printed nothing."),
  }};
  return t;
}

const RecordTable& McpSpendUnitOut::table() {
  // The row order follows the order in which mcpSpendData lists the values of a unit. The name is
  // optional because the workspace's own box is a line here too, and has none.
  static const RecordTable t{{
      field<&McpSpendUnitOut::kind>("kind", Y, A, "workspace or machine."),
      field<&McpSpendUnitOut::name>("name", N, S,
                                    "The machine's name; absent for the workspace's own box, which has none."),
      field<&McpSpendUnitOut::size>("size", N, S, "Its size id."),
      field<&McpSpendUnitOut::hourly_cents>("hourly_cents", Y, A, "What this line costs per hour, in cents."),
      field<&McpSpendUnitOut::state>("state", Y, A, "running, paused, starting, no capacity."),
  }};
  return t;
}

const RecordTable& McpSpendOut::table() {
  // budget_enforced is required even though budget_cents is not, so the answer always says whether
  // reaching a limit stops anything. The daily figure has its own row because it is priced
  // separately: 24 times the hourly one need not equal it.
  static const RecordTable t{{
      field<&McpSpendOut::hourly_cents>("hourly_cents", Y, A, "What everything running costs per hour, in cents."),
      field<&McpSpendOut::daily_cents>("daily_cents", N, A,
                                       "The same as a day, priced as a day rather than multiplied."),
      field<&McpSpendOut::units>("units", Y, A, "What is costing money right now, itemised."),
      field<&McpSpendOut::period_to_date_cents>("period_to_date_cents", Y, A,
                                                "What the month has come to so far, in cents."),
      field<&McpSpendOut::budget_cents>("budget_cents", N, S, "The customer's own budget, when they set one."),
      field<&McpSpendOut::budget_enforced>(
          "budget_enforced", Y, A,
          "False for the customer's own budget, which refuses nothing and only mails at 80%. True only for the "
          "ceiling Pelora sets on an account with no payment method, which does stop and refuse."),
  }};
  return t;
}

const RecordTable& McpInvoiceLineOut::table() {
  // The detail is optional, so a line with no quantity to state can stand on its label and amount
  // alone.
  static const RecordTable t{{
      field<&McpInvoiceLineOut::label>("label", Y, A, "The line, as the Billing screen names it."),
      field<&McpInvoiceLineOut::detail>("detail", N, S, "How much of it there was."),
      field<&McpInvoiceLineOut::cents>("cents", Y, A, "What it has come to this period, in cents."),
  }};
  return t;
}

const RecordTable& McpInvoiceOut::table() {
  // The two amounts must not be swapped or added: part_cents is already contained in total_cents.
  // If a workspace accounts for 1200 of an invoice of 5000, the other workspaces on it make up
  // 3800.
  static const RecordTable t{{
      field<&McpInvoiceOut::id>("id", Y, A, "The invoice id."),
      field<&McpInvoiceOut::number>("number", N, S, "The number printed on it."),
      field<&McpInvoiceOut::month>("month", N, S, "The month it covers, as 2026-09."),
      field<&McpInvoiceOut::part_cents>("part_cents", Y, A, "This workspace's part of it, in cents."),
      field<&McpInvoiceOut::total_cents>("total_cents", Y, A, "The whole invoice, every workspace on it, in cents."),
      field<&McpInvoiceOut::status>("status", Y, A, "paid, open, void or uncollectible."),
      field<&McpInvoiceOut::pdf_url>("pdf_url", N, S, "The PDF."),
  }};
  return t;
}

const RecordTable& McpInvoicesOut::table() {
  // split is the field to read first. When it is false the zero amounts and empty lists mean "not
  // known per workspace", not "nothing was spent", which is why the row is required and its text
  // points to pelora_spend.
  static const RecordTable t{{
      field<&McpInvoicesOut::workspace>("workspace", Y, A, "The workspace this is the bill of."),
      field<&McpInvoicesOut::split>("split", Y, A,
                                    "False while invoices are not split by workspace: each invoice covers the whole "
                                    "account, every other field is empty, and pelora_spend has the account's "
                                    "figures."),
      field<&McpInvoicesOut::spent_cents>("spent_cents", N, A, "What the workspace has come to this period, in cents."),
      field<&McpInvoicesOut::budget_cents>("budget_cents", N, A,
                                           "The workspace's own budget, in cents; 0 when none is set. It refuses "
                                           "nothing and only mails at 80% and when it is met."),
      field<&McpInvoicesOut::lines>("lines", Y, A, "This period's lines, in the Billing screen's order."),
      field<&McpInvoicesOut::payer>("payer", N, S, "Who the invoice is addressed to."),
      field<&McpInvoicesOut::card>("card", N, S, "The card it is charged to."),
      field<&McpInvoicesOut::invoices>("invoices", Y, A, "Its part of each monthly invoice, newest first."),
  }};
  return t;
}

const RecordTable& McpTopicOut::table() {
  // The slug is the link between two tools: the value listed here is what pelora_explain expects
  // back. The summary may be absent, while the title is required and so always gives a reader
  // something to choose by.
  static const RecordTable t{{
      field<&McpTopicOut::slug>("slug", Y, A, "What pelora_explain takes."),
      field<&McpTopicOut::title>("title", Y, A, "The document's title."),
      field<&McpTopicOut::summary>("summary", N, S, "One line on what it covers."),
  }};
  return t;
}

const RecordTable& McpTopicsOut::table() {
  // A wrapper with a single list, kept as an object like the other list results.
  static const RecordTable t{{
      field<&McpTopicsOut::topics>("topics", Y, A, "The documents describing how Pelora works."),
  }};
  return t;
}

const RecordTable& McpExplainOut::table() {
  // Returns the slug and title along with the body, so the answer still says which document it is
  // when read apart from the call.
  static const RecordTable t{{
      field<&McpExplainOut::slug>("slug", Y, A, "The document asked for."),
      field<&McpExplainOut::title>("title", Y, A, "Its title."),
      field<&McpExplainOut::body>("body", Y, A,
                                  "The document in full, in Markdown. Every price in it is the live one, rendered "
                                  "when it was read."),
  }};
  return t;
}

const RecordTable& McpAppOut::table() {
  // The name is optional and the id is not, so an entry without a display name can still be passed
  // on to the install tool.
  static const RecordTable t{{
      field<&McpAppOut::id>("id", Y, A, "The catalog id, which pelora_install_applications takes."),
      field<&McpAppOut::name>("name", N, S, "What it is called."),
      field<&McpAppOut::state>("state", Y, A,
                               "Where it stands: in a snapshot, installed and not saved, installing, failed, or an "
                               "update available."),
  }};
  return t;
}

const RecordTable& McpApplicationsOut::table() {
  // unsaved repeats what can be worked out from the states in applications, as a list of its own,
  // because it decides what a new machine will lack. Both lists are required, so an empty unsaved
  // list is a positive answer.
  static const RecordTable t{{
      field<&McpApplicationsOut::workspace>("workspace", Y, A, "The workspace these are installed on."),
      field<&McpApplicationsOut::applications>("applications", Y, A, "The catalog applications and each one's state."),
      field<&McpApplicationsOut::unsaved>("unsaved", Y, A,
                                          "Installed and not in the current snapshot — so a machine started now "
                                          "would not have it."),
      field<&McpApplicationsOut::current_version>("current_version", Y, A,
                                                  "The environment version a new machine starts from."),
      field<&McpApplicationsOut::operation>("operation", N, S, "The install running now, or the last one to end."),
  }};
  return t;
}

const RecordTable& McpWaitOut::table() {
  // The member is for_ because for is a C++ keyword; the JSON name has no underscore. done is
  // required and separate from state, so a call that ran out of time can be told from one whose
  // wait was met without reading the prose.
  static const RecordTable t{{
      field<&McpWaitOut::for_>("for", Y, A, "What was waited for."),
      field<&McpWaitOut::done>("done", Y, A,
                               "Whether it happened. False means this call hit its own bound, not that it failed — "
                               "waiting again is the thing to do."),
      field<&McpWaitOut::waited_seconds>("waited_seconds", Y, A, "How long this call held."),
      field<&McpWaitOut::state>("state", N, S, "What the thing waited on is in now."),
      field<&McpWaitOut::message>("message", Y, A, "The same answer in prose."),
  }};
  return t;
}

const RecordTable& McpOrganizationOut::table() {
  // signup marks the customer's own organization, which has different rules for leaving and
  // deleting. The counts are optional but written always, so a zero is stated and not left out.
  static const RecordTable t{{
      field<&McpOrganizationOut::id>("id", Y, A,
                                     "The organization id, which every tool taking an organization accepts."),
      field<&McpOrganizationOut::name>("name", Y, A, "Its name."),
      field<&McpOrganizationOut::role>("role", Y, A, "The customer's role there: owner or member."),
      field<&McpOrganizationOut::signup>("signup", Y, A,
                                         "Whether it is the customer's own. It cannot be left or deleted while it is "
                                         "theirs; it can be transferred, and then it is an ordinary organization, and "
                                         "nothing is made in its place."),
      field<&McpOrganizationOut::workspaces>("workspaces", N, A, "How many of its workspaces the customer can use."),
      field<&McpOrganizationOut::people>("people", N, A, "How many people are in it."),
      field<&McpOrganizationOut::owners>("owners", N, A, "Its owners, by name."),
  }};
  return t;
}

const RecordTable& McpOrganizationsOut::table() {
  // mcpOrganizations fills the default id from the list's defaultOrgID, so a reader need not
  // search the entries for the one marked signup.
  static const RecordTable t{{
      field<&McpOrganizationsOut::organizations>("organizations", Y, A,
                                                 "Every organization the customer is in, their own first."),
      field<&McpOrganizationsOut::default_organization>("default_organization", N, A,
                                                        "The id of the customer's own organization."),
  }};
  return t;
}

const RecordTable& McpPersonOut::table() {
  // every_workspace has to be read before workspaces. For an owner it is true, and a short or
  // empty list then does not mean little access; for a member the list is the whole of it.
  static const RecordTable t{{
      field<&McpPersonOut::name>("name", N, S, "Their name."),
      field<&McpPersonOut::email>("email", N, S, "Their email, which the people tools take."),
      field<&McpPersonOut::role>("role", Y, A, "owner or member."),
      field<&McpPersonOut::you>("you", Y, A, "Whether this is the customer."),
      field<&McpPersonOut::every_workspace>("every_workspace", Y, A, "True for an owner, who can use every workspace."),
      field<&McpPersonOut::workspaces>("workspaces", Y, A, "The workspaces a member can use, by name."),
  }};
  return t;
}

const RecordTable& McpInviteOut::table() {
  // The member order is relied on by mcpPeople, which fills this record by position. The expiry is
  // passed through mcpUtcDate there, so it normally reads as a day and not a full timestamp.
  static const RecordTable t{{
      field<&McpInviteOut::email>("email", Y, A, "Who it was sent to."),
      field<&McpInviteOut::role>("role", Y, A, "The role it offers."),
      field<&McpInviteOut::workspaces>("workspaces", Y, A, "The workspaces it gives a member."),
      field<&McpInviteOut::invited_by>("invited_by", N, S, "Who sent it."),
      field<&McpInviteOut::invited_via>("invited_via", N, S, "The assistant it was sent through, when it was."),
      field<&McpInviteOut::expires_at>("expires_at", Y, A, "When the link stops working."),
  }};
  return t;
}

const RecordTable& McpPeopleOut::table() {
  // Invitations are required even for a member, who gets an empty list. The role beside it tells
  // whether that emptiness means none are waiting or that they are not the customer's to see.
  static const RecordTable t{{
      field<&McpPeopleOut::organization>("organization", Y, A, "The organization."),
      field<&McpPeopleOut::role>("role", Y, A, "The customer's own role in it."),
      field<&McpPeopleOut::people>("people", Y, A, "Everyone in it."),
      field<&McpPeopleOut::invitations>("invitations", Y, A,
                                        "Invitations still waiting — an owner's only; empty for a member."),
  }};
  return t;
}

const RecordTable& McpExecOut::table() {
  // The members are stdout_ and stderr_ because the plain names are macros in the C standard
  // library; the JSON names drop the underscore. The exit code is required and written always,
  // since 0 is a result in itself. stdout is written even when empty, stderr only when there is
  // some.
  static const RecordTable t{{
      field<&McpExecOut::box>("box", Y, A, "The machine the command ran on, or the workspace when none was named."),
      field<&McpExecOut::command>("command", Y, A, "What was run."),
      field<&McpExecOut::exit_code>("exit_code", Y, A,
                                    "The command's own exit code. A non-zero one is an answer, not a failure of the "
                                    "tool."),
      field<&McpExecOut::stdout_>("stdout", Y, A, "What it printed."),
      field<&McpExecOut::stderr_>("stderr", N, S, "What it printed on the error stream."),
      field<&McpExecOut::truncated>("truncated", Y, A, "Whether output was dropped from the front to fit the cap."),
  }};
  return t;
}

const RecordTable& McpReadFileOut::table() {
  // truncated is required because content alone can't show that it begins partway through a file.
  // Writing such content back to the same path would lose the earlier part.
  static const RecordTable t{{
      field<&McpReadFileOut::box>("box", Y, A, "The machine the file was read from."),
      field<&McpReadFileOut::path>("path", Y, A, "The path, as it is on the box."),
      field<&McpReadFileOut::content>("content", Y, A, "What was read."),
      field<&McpReadFileOut::truncated>("truncated", Y, A, "Whether this is the end of a larger file."),
  }};
  return t;
}

const RecordTable& McpWriteFileOut::table() {
  // Returns the size and not the content, which the caller already has.
  static const RecordTable t{{
      field<&McpWriteFileOut::box>("box", Y, A, "The machine the file was written to."),
      field<&McpWriteFileOut::path>("path", Y, A, "The path, as it is on the box."),
      field<&McpWriteFileOut::bytes>("bytes", Y, A, "How much was written."),
  }};
  return t;
}

const RecordTable& McpCommandResult::table() {
  // One record serves all the writing tools, so everything about the object acted on is optional,
  // and only action and message are required. Each tool fills what applies: mcpInvite sets
  // organization, person and state, while mcpSetWorkspaceAccess leaves state unset.
  // mcpCommandSchema depends on the JSON name "action" staying as it is.
  static const RecordTable t{{
      field<&McpCommandResult::action>("action", Y, A, "Which tool answered."),
      field<&McpCommandResult::workspace>("workspace", N, S, "The workspace acted on, as pelora_workspaces names it."),
      field<&McpCommandResult::machine>("machine", N, S, "The machine acted on, as pelora_machines names it."),
      field<&McpCommandResult::job>("job", N, S, "The job acted on, as pelora_jobs names it."),
      field<&McpCommandResult::organization>("organization", N, S,
                                             "The organization acted on, as pelora_organizations names it."),
      field<&McpCommandResult::person>("person", N, S, "The person acted on, by the email pelora_people lists."),
      field<&McpCommandResult::state>("state", N, S,
                                      "The object's state after the call, in pelora_machines' vocabulary."),
      field<&McpCommandResult::message>("message", Y, A, "The same answer in prose, with the units and caveats in it."),
  }};
  return t;
}

// --- schemas ----------------------------------------------------------------------

std::map<std::string, json::Value> mcpOutputSchemas() {
  // Keys are full tool names, prefix included, because mcpOutputSchema looks them up exactly as
  // given. Tools from mcpWriteToolNames don't belong here: their schemas are made in
  // mcpCommandSchemas, and an entry here under the same name would win over that one. The map and
  // its schemas are built anew on each call.
  return {
      {"pelora_prices", recordSchema<McpPricesOut>()},
      {"pelora_workspaces", recordSchema<McpWorkspacesOut>()},
      {"pelora_machines", recordSchema<McpMachinesOut>()},
      {"pelora_jobs", recordSchema<McpJobsOut>()},
      {"pelora_job_log", recordSchema<McpJobLogOut>()},
      {"pelora_spend", recordSchema<McpSpendOut>()},
      {"pelora_invoices", recordSchema<McpInvoicesOut>()},
      {"pelora_topics", recordSchema<McpTopicsOut>()},
      {"pelora_explain", recordSchema<McpExplainOut>()},
      {"pelora_applications", recordSchema<McpApplicationsOut>()},
      {"pelora_wait", recordSchema<McpWaitOut>()},
      {"pelora_organizations", recordSchema<McpOrganizationsOut>()},
      {"pelora_people", recordSchema<McpPeopleOut>()},
      {"pelora_exec", recordSchema<McpExecOut>()},
      {"pelora_read_file", recordSchema<McpReadFileOut>()},
      {"pelora_write_file", recordSchema<McpWriteFileOut>()},
  };
}

// Removes the leading "pelora_", seven characters, so "pelora_attach_machine" becomes
// "attach_machine". A name without the prefix comes back unchanged, and the prefix alone gives an
// empty word.
std::string mcpActionWord(const std::string& tool) {
  static constexpr std::string_view prefix = "pelora_";
  if (tool.size() >= prefix.size() && tool.compare(0, prefix.size(), prefix) == 0) return tool.substr(prefix.size());
  return tool;
}

json::Value mcpCommandSchema(const std::string& action) {
  // recordSchema returns a value, so the edit below touches this copy and no other tool's schema.
  json::Value s = recordSchema<McpCommandResult>();
  // In JSON Schema, const allows exactly one value, which ties each writing tool's result to its
  // own action. operator[] creates a missing key without complaint, so renaming the "action" row
  // in the table would leave this constraint on a property nothing writes.
  s["properties"]["action"]["const"] = action;
  return s;
}

std::map<std::string, json::Value> mcpCommandSchemas() {
  std::map<std::string, json::Value> out;
  // Driven by the list of writing tools, so a tool added there gets a schema with no edit here.
  // The map key keeps the prefix and the action inside the schema drops it.
  for (const std::string& name : mcpWriteToolNames()) out[name] = mcpCommandSchema(mcpActionWord(name));
  return out;
}

std::optional<json::Value> mcpOutputSchema(const std::string& tool) {
  {
    // The maps are local, so moving the schema out of one harms nobody. The inner scope frees the
    // first map before the second is built, and the writing tools' schemas are made only when the
    // first lookup misses.
    auto schemas = mcpOutputSchemas();
    if (auto it = schemas.find(tool); it != schemas.end()) return std::move(it->second);
  }
  auto commands = mcpCommandSchemas();
  if (auto it = commands.find(tool); it != commands.end()) return std::move(it->second);
  // No value means the tool is in neither group, which the caller can tell apart from an empty
  // schema.
  return std::nullopt;
}

// --- builders ----------------------------------------------------------------------

std::vector<McpWorkspaceOut> mcpWorkspacesData(const std::vector<Workstation>& list) {
  // Gives one record per workspace in the order received, with no filtering, so any selection has
  // to happen before the call.
  std::vector<McpWorkspaceOut> out;
  out.reserve(list.size());
  for (const Workstation& ws : list) {
    McpWorkspaceOut w;
    w.id = ws.id;
    w.name = mcpWorkspaceName(ws);
    w.slug = ws.slug;
    w.status = ws.status;
    w.state = mcpWorkspaceState(ws);
    w.region = ws.region;
    // Without this check a workspace that has no slug would be given the bare host suffix as its
    // hostname, which looks like an address and leads nowhere.
    if (!ws.slug.empty()) w.hostname = ws.slug + workspaceHostSuffix();
    // The organization and the role come from the same object, so they are filled together or both
    // left unset.
    if (ws.org) {
      w.organization = ws.org->name;
      w.role = ws.org->role;
    }
    out.push_back(std::move(w));
  }
  return out;
}

McpMachinesOut mcpMachinesData(const std::vector<MachineView>& machines, int64_t limit, const Workstation& ws) {
  McpMachinesOut out;
  out.workspace = mcpWorkspaceName(ws);
  for (const MachineView& v : machines) {
    McpMachineOut m;
    m.name = v.machine.name;
    m.size = v.machine.sizeID;
    // Takes the space used in the home and not the volume's size, because use is what the field
    // promises and what is billed.
    m.disk_used_gb = v.machine.homeUsedGB;
    m.status = v.machine.status;
    // A machine without SSH details keeps an empty hostname, which the table leaves out.
    if (v.ssh) m.hostname = v.ssh->hostname;
    out.machines.push_back(std::move(m));
  }
  // Passed on as given. It is not checked against the number of machines, and 0 keeps its meaning
  // of no limit.
  out.max_per_workspace = limit;
  return out;
}

namespace {

// YYYY-MM of a Unix time, in UTC.
std::string utcMonth(int64_t unix) {
  // For 1788220800, midnight UTC on 1 September 2026, gmtime_r gives tm_year 126 and tm_mon 8,
  // which print as "2026-09". One second earlier gives "2026-08". UTC keeps the month the same on
  // every machine; local time would move a period starting at midnight into the month before, west
  // of Greenwich.
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

}  // namespace

McpInvoicesOut mcpInvoicesData(const std::string& workspace, const WorkspaceBilling* billing) {
  McpInvoicesOut out;
  out.workspace = workspace;
  // A null billing stands for invoices that are not split by workspace. The record goes back with
  // just the workspace name filled in and split left at its default, so callers can pass null
  // without a check of their own.
  if (billing == nullptr) return out;
  out.split = true;
  out.spent_cents = billing->spentCents;
  out.budget_cents = billing->budget.capCents;
  // Filled by position, so the order here must match the member order of McpInvoiceLineOut.
  // Swapping its two text members would still compile and mix up label and detail.
  for (const BillingLine& l : billing->lines) out.lines.push_back({l.label, l.sublabel, l.cents});
  if (billing->payer) {
    out.payer = billing->payer->label;
    // The payer's label is kept even when there is no card. A card without its last digits is left
    // out, as the text would end in bullets with no number after them; with "4242" it ends in four
    // bullets and 4242.
    if (billing->payer->card && !billing->payer->card->last4.empty()) {
      out.card = cardBrand(billing->payer->card->brand) + " \u2022\u2022\u2022\u2022 " + billing->payer->card->last4;
    }
  }
  for (const WorkspaceInvoice& inv : billing->invoices) {
    McpInvoiceOut o;
    o.id = inv.id;
    o.number = inv.number;
    // A start of 0 means no period is known. Formatting it would claim the month 1970-01, so the
    // field stays empty.
    if (inv.periodStart > 0) o.month = utcMonth(inv.periodStart);
    o.part_cents = inv.partCents;
    o.total_cents = inv.totalCents;
    o.status = inv.status;
    // An invoice without a PDF falls back to its hosted page, so this link does not always lead to
    // a PDF. It is empty when both are.
    o.pdf_url = inv.pdfURL.empty() ? inv.hostedInvoiceURL : inv.pdfURL;
    out.invoices.push_back(std::move(o));
  }
  return out;
}

namespace {

std::string spendUnitState(const SpendUnit& u) {
  // The four known statuses map to the words the spend table promises. Any other falls back to the
  // running flag, so "deleting" reads as "running" while the flag is set and "paused" once it is
  // not. A new status needs its own line here to show under its own name.
  if (u.status == "running") return "running";
  if (u.status == "paused") return "paused";
  if (u.status == "no_capacity") return "no capacity";
  if (u.status == "provisioning") return "starting";
  return u.running ? "running" : "paused";
}

}  // namespace

McpSpendOut mcpSpendData(const SpendView& spend) {
  McpSpendOut out;
  out.hourly_cents = spend.hourlyCents;
  // Copied from the view and never worked out from the hourly figure, because a day has its own
  // price.
  out.daily_cents = spend.dailyCents;
  // The values are given by position and must follow the member order of McpSpendUnitOut. The
  // state is the only one translated on the way.
  for (const SpendUnit& u : spend.units)
    out.units.push_back({u.kind, u.name, u.sizeID, u.hourlyCents, spendUnitState(u)});
  out.period_to_date_cents = spend.periodToDateCents;
  out.budget_cents = spend.capCents;
  // capFixed tells whose limit capCents is. The two travel together, since the same amount either
  // stops spending or merely sends mail depending on this flag.
  out.budget_enforced = spend.capFixed;
  return out;
}

McpPricesOut mcpPricesData(const CatalogResponse& catalog) {
  McpPricesOut out;
  out.workspace_hourly_usd = catalog.base.hourly_usd;
  // The sizes keep the catalog's order, as nothing here sorts them. The "cheapest first" in the
  // schema therefore rests on the catalog arriving that way. Sizes that can't be started now stay
  // in, marked by their available flag.
  for (const CatalogSize& s : catalog.sizes) {
    out.sizes.push_back({s.id, s.vram_label, s.ram_label, s.hourly_cents, s.available});
  }
  out.storage_cents_per_gb_month = catalog.storageCentsPerGBMonth;
  out.shared_cents_per_gb_month = catalog.sharedCentsPerGBMonth;
  out.note = "Every figure here comes from the server and changes; never quote one from memory.";
  return out;
}

}  // namespace pelora::cli
