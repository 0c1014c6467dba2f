// The twenty write tools of `pelora mcp` under the official MCP client,
// against the fake service run as a process: for each call the requests the
// fake saw, in order, the answer and its structured result (checked against
// the tool's outputSchema); every refusal is followed by no changing request.
//
//   node write_tools.mjs --pelora PATH --service PATH --idp PATH --fixture PATH
import assert from "node:assert/strict";

import { parseArgs, startWorld, textOf } from "./harness.mjs";

const h = await startWorld(parseArgs());
const conn = await h.connect();

const changing = (log) => log.filter((r) => !r.startsWith("GET "));

// Runs one call from a clean request log; returns [result or error text, log].
async function ok(name, args) {
  await h.clear();
  const r = await h.callOk(conn, name, args);
  assert.equal(r.structuredContent.action, name.replace(/^pelora_/, ""));
  assert.equal(r.structuredContent.message, textOf(r));
  return [r, await h.requests()];
}
async function refused(name, args) {
  await h.clear();
  const text = await h.callError(conn, name, args);
  return [text, await h.requests()];
}

// --- confirmations: a refusal changes nothing ---------------------------------------

await h.check("delete_workspace without the label typed back changes nothing", async () => {
  const [text, log] = await refused("pelora_delete_workspace", { workspace: "render", confirm: "Render-Farm" });
  assert.match(text, /, then call again with confirm: "Render farm"$/);
  assert.deepEqual(log, ["GET /v1/workstations"]);
});

await h.check("delete_machine with the wrong letter case is refused before any request", async () => {
  const [text, log] = await refused("pelora_delete_machine", { workspace: "design", machine: "eval", confirm: "EVAL" });
  assert.match(text, /^deleting eval ends its disk .* Ask the customer, then call again with confirm: "eval"$/);
  assert.deepEqual(log, []);
});

await h.check("remove_person and transfer_ownership refusals send no change", async () => {
  for (const name of ["pelora_remove_person", "pelora_transfer_ownership"]) {
    const [text, log] = await refused(name, { email: "bob@example.com", confirm: "bob" });
    assert.match(text, /Ask the customer, then call again with confirm: "bob@example.com"$/, name);
    assert.deepEqual(log, ["GET /v1/orgs", "GET /v1/orgs/org-acme/people"], name);
  }
});

await h.check("checks that need no request send nothing", async () => {
  const cases = [
    ["pelora_rename_workspace", { workspace: "design", name: "   " }, "say what to call it"],
    ["pelora_describe_environment", { workspace: "design" }, "say which environment version to describe, by its number"],
    ["pelora_set_role", { email: "bob@example.com", role: "Owner" }, "role is owner or member"],
    ["pelora_set_workspace_access", { email: "bob@example.com", add: [], remove: [] },
      "say which workspaces to give them (add) or take away (remove)"],
    ["pelora_invite", { email: " " }, "say who to invite, by the email the customer gave"],
    ["pelora_set_budget", { workspace: "design", monthly_usd: -5 }, null],
    ["pelora_set_budget", { workspace: "design", monthly_usd: 1e12 }, null],
    ["Pelora_pause_workspace", {}, "no such tool: Pelora_pause_workspace"],
  ];
  for (const [name, args, want] of cases) {
    const [text, log] = await refused(name, args);
    if (want) assert.equal(text, want, name);
    assert.deepEqual(log, [], name);
  }
});

await h.check("machine tools never take a machine by default", async () => {
  const [text, log] = await refused("pelora_pause_machine", { workspace: "design" });
  assert.equal(text, "name the machine: Design has train, eval");
  assert.deepEqual(changing(log), []);
  const [none] = await refused("pelora_submit_job", { workspace: "render", command: "true" });
  assert.equal(none, "Render farm has no machines attached");
});

await h.check("pause and resume of a workspace waiting for payment", async () => {
  for (const name of ["pelora_pause_workspace", "pelora_resume_workspace"]) {
    const [text, log] = await refused(name, { workspace: "new-one" });
    assert.match(text, /^New one has never started: it is waiting for payment, which is finished in a browser at .*\/dashboard\/checkout\/ws-unpaid$/);
    assert.deepEqual(log, ["GET /v1/workstations"]);
  }
});

// --- the tools that change things, in their order ------------------------------------

await h.check("machine, job and environment tools", async () => {
  let [r, log] = await ok("pelora_pause_machine", { workspace: "design", machine: "train" });
  assert.deepEqual(log, ["GET /v1/workstations", "POST /v1/workspaces/ws-design/machines/train/pause"]);
  [r, log] = await ok("pelora_resume_machine", { workspace: "design", machine: "train" });
  assert.deepEqual(log.slice(0, 2), ["GET /v1/workstations", "POST /v1/workspaces/ws-design/machines/train/resume"]);
  [r, log] = await ok("pelora_submit_job", { workspace: "design", machine: "train", command: "echo hi", after: " job-1 " });
  assert.deepEqual(log.slice(0, 2), ["GET /v1/workstations", "POST /v1/workspaces/ws-design/machines/train/jobs"]);
  const sent = JSON.parse((await h.requestLog()).find((x) => x.method === "POST").body);
  assert.equal(sent.after, "job-1");
  assert.match(textOf(r), /^Job \S+ is \S+ on train\. It starts only once job job-1 succeeds/);
  assert.ok(r.structuredContent.job);
  [r, log] = await ok("pelora_cancel_job", { workspace: "design", job: "job-1" });
  assert.deepEqual(log, ["GET /v1/workstations", "POST /v1/workspaces/ws-design/jobs/job-1/cancel"]);
  assert.equal(r.structuredContent.state, "cancelled");
  [r, log] = await ok("pelora_promote_environment", { workspace: "design", description: "with blender" });
  assert.deepEqual(log, ["GET /v1/workstations", "POST /v1/workspaces/ws-design/environment"]);
  assert.match(textOf(r), /^Saving what is installed on Design as environment v\d+\./);
  [r, log] = await ok("pelora_describe_environment", { workspace: "design", version: 1, description: "base" });
  assert.deepEqual(log, ["GET /v1/workstations", "PATCH /v1/workspaces/ws-design/environment/1"]);
  [r, log] = await ok("pelora_delete_machine", { workspace: "design", machine: "eval", confirm: " eval" });
  assert.deepEqual(log, ["GET /v1/workstations", "DELETE /v1/workspaces/ws-design/machines/eval"]);
  [r, log] = await ok("pelora_attach_machine", { workspace: "design", name: "extra", size: "gpu-24" });
  assert.deepEqual(log.slice(0, 2), ["GET /v1/workstations", "POST /v1/workspaces/ws-design/machines"]);
  assert.equal(r.structuredContent.state, "provisioning");
});

await h.check("workspace tools", async () => {
  let [r, log] = await ok("pelora_rename_workspace", { workspace: "design", name: " Design Two " });
  assert.deepEqual(log, ["GET /v1/workstations", "PATCH /v1/workspaces/ws-design"]);
  assert.match(textOf(r), /^Design is called Design Two now\. Its address is still design.* — a rename never moves it\.\n$/);
  assert.equal(r.structuredContent.workspace, "Design Two");

  [r, log] = await ok("pelora_resume_workspace", { workspace: "design" });
  assert.deepEqual(log, ["GET /v1/workstations"]);
  assert.equal(r.structuredContent.state, "running");

  [r, log] = await ok("pelora_pause_workspace", { workspace: "design" });
  assert.deepEqual(log, ["GET /v1/workstations", "POST /v1/workspaces/ws-design/pause", "GET /v1/workspaces/ws-design/machines"]);
  assert.equal(r.structuredContent.state, "paused");

  [r, log] = await ok("pelora_create_workspace", { name: "Fresh" });
  assert.deepEqual(log.slice(0, 2), ["GET /v1/orgs", "POST /v1/workspaces"]);
  assert.equal(r.structuredContent.organization, "Acme Studio");

  [r, log] = await ok("pelora_delete_workspace", { workspace: "render", confirm: "  render FARM " });
  assert.deepEqual(log, ["GET /v1/workstations", "DELETE /v1/workspaces/ws-render"]);
  assert.equal(r.structuredContent.state, "deleted");
});

await h.check("applications: install through the write tool, then the read tool", async () => {
  const [refusal, none] = await refused("pelora_install_applications", { workspace: "design", apps: [] });
  assert.equal(refusal, "name at least one application, by the ids pelora_applications lists");
  assert.deepEqual(none, []);
  const [r, log] = await ok("pelora_install_applications", { workspace: "design", apps: ["comfyui"] });
  assert.deepEqual(log.slice(0, 2), ["GET /v1/workstations", "POST /v1/workspaces/ws-design/applications/operations"]);
  assert.match(textOf(r), /^Installing .* on Design Two/);
  const a = await h.callOk(conn, "pelora_applications", { workspace: "design" });
  assert.match(textOf(a), /^Applications on Design Two:\n  Blender 4\.1 — installed\nInstalling now: ComfyUI/);
});

await h.check("budget: the workspace's when split, else the organization's", async () => {
  let [r, log] = await ok("pelora_set_budget", { workspace: "design", monthly_usd: 12.345 });
  assert.deepEqual(log, ["GET /v1/workstations", "PUT /v1/workspaces/ws-design/budget"]);
  assert.match(textOf(r), /^The budget for Design Two is \$12\.35 a month\./);
  await h.clear();
  await h.fail({ status: 501, method: "PUT", path_prefix: "/v1/workspaces/" });
  r = await h.callOk(conn, "pelora_set_budget", { workspace: "design", monthly_usd: 50 });
  log = await h.requests();
  assert.deepEqual(log, ["GET /v1/workstations", "PUT /v1/workspaces/ws-design/budget", "PUT /v1/billing/spend-cap"]);
  assert.equal(r.structuredContent.workspace, undefined);
  assert.match(textOf(r), /^The budget is \$50\.00 a month\./);
});

await h.check("people tools", async () => {
  let [r, log] = await ok("pelora_invite", { email: "dan@example.com", workspaces: ["design"] });
  assert.deepEqual(log, ["GET /v1/orgs", "GET /v1/workstations", "POST /v1/orgs/org-acme/invitations"]);
  assert.equal(r.structuredContent.state, "invited");
  [r, log] = await ok("pelora_set_workspace_access", { email: "bob@example.com", add: ["design"], remove: ["design"] });
  assert.deepEqual(log, ["GET /v1/orgs", "GET /v1/orgs/org-acme/people", "GET /v1/workstations", "GET /v1/workstations",
    "PUT /v1/orgs/org-acme/people/user-bob/workspaces"]);
  assert.match(textOf(r), /^Bob Member can use no workspace in Acme Studio now\.\nFrom a workspace taken away/);
  [r, log] = await ok("pelora_set_role", { email: "BOB@example.com", role: "member" });
  assert.deepEqual(log, ["GET /v1/orgs", "GET /v1/orgs/org-acme/people", "PUT /v1/orgs/org-acme/people/user-bob/role"]);
  [r, log] = await ok("pelora_transfer_ownership", { email: "bob@example.com", confirm: "Bob@Example.com" });
  assert.deepEqual(log, ["GET /v1/orgs", "GET /v1/orgs/org-acme/people", "POST /v1/orgs/org-acme/transfer"]);
  assert.equal(r.structuredContent.state, "transferred");
});

await h.check("read tools of this build: organizations, people, invoices", async () => {
  let r = await h.callOk(conn, "pelora_organizations");
  assert.match(textOf(r), /^You are in 1 organization:\n/);
  r = await h.callOk(conn, "pelora_people", { organization: "acme studio" });
  assert.equal(r.structuredContent.organization, "Acme Studio");
  r = await h.callOk(conn, "pelora_invoices", { workspace: "design" });
  assert.equal(r.structuredContent.split, true);
  assert.match(textOf(r), /^Design Two this period: \$31\.20 so far\.\n/);
});

await conn.client.close();
h.finish();
process.exit();
