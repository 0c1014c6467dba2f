// Runs `pelora mcp` under the official MCP client over stdio, against the
// loopback fake service, and checks the tool list and the read tools: every
// structuredContent is validated against its tool's outputSchema (by the SDK
// itself and again here with ajv).
//
//   node run.mjs --pelora PATH --service PATH --idp PATH --fixture PATH
//
// harness.mjs starts the fake service and identity provider and a temporary
// HOME; this script runs first without credentials, then signed in through
// `pelora login` with the fake provider's scripted browser.
import assert from "node:assert/strict";

import { parseArgs, startWorld, textOf } from "./harness.mjs";

const h = await startWorld(parseArgs(), { signIn: false });

const expectedNames = [
  "pelora_prices", "pelora_workspaces", "pelora_machines", "pelora_jobs", "pelora_job_log", "pelora_spend",
  "pelora_invoices", "pelora_topics", "pelora_explain", "pelora_applications", "pelora_wait",
  "pelora_organizations", "pelora_people", "pelora_create_workspace", "pelora_rename_workspace",
  "pelora_delete_workspace", "pelora_pause_workspace", "pelora_resume_workspace", "pelora_attach_machine",
  "pelora_pause_machine", "pelora_resume_machine", "pelora_delete_machine", "pelora_submit_job",
  "pelora_cancel_job", "pelora_promote_environment", "pelora_describe_environment",
  "pelora_install_applications", "pelora_set_budget", "pelora_invite", "pelora_remove_person", "pelora_set_role",
  "pelora_set_workspace_access", "pelora_transfer_ownership", "pelora_exec", "pelora_read_file",
  "pelora_write_file",
];

const notSignedIn = "Not signed in to Pelora. Run `pelora login` in a terminal on this machine, then try again.";

// --- without credentials ------------------------------------------------------------

{
  const conn = await h.connect();
  const { client, tools } = conn;

  await h.check("tools/list gives the 36 tools in catalogue order", () => {
    assert.deepEqual(tools.map((t) => t.name), expectedNames);
    for (const t of tools) {
      assert.equal(t.annotations.title, t.title, t.name);
      assert.equal(t.inputSchema.type, "object", t.name);
      assert.equal(t.inputSchema.additionalProperties, false, t.name);
      assert.ok(t.outputSchema && t.outputSchema.type === "object", t.name);
    }
    const readFile = tools.find((t) => t.name === "pelora_read_file");
    assert.equal(readFile.annotations.readOnlyHint, false, "reading a file can wake a workspace");
  });

  await h.check("the instructions and server name come with initialize", () => {
    assert.equal(client.getServerVersion().name, "pelora");
    assert.match(client.getInstructions(), /^Pelora is one customer's account/);
  });

  for (const name of ["pelora_workspaces", "pelora_prices", "pelora_machines", "pelora_spend"]) {
    await h.check(`${name} without credentials reports the not-signed-in text`, async () => {
      const r = await client.callTool({ name, arguments: {} });
      assert.equal(r.isError, true);
      assert.equal(textOf(r), notSignedIn);
      assert.equal(r.structuredContent, undefined);
    });
  }

  await h.check("pelora_topics works without credentials", async () => {
    const r = await h.callOk(conn, "pelora_topics");
    assert.match(textOf(r), /^What Pelora is, in two short documents\. Read one with pelora_explain\.\n\n/);
    assert.deepEqual(r.structuredContent.topics.map((t) => t.slug), ["machines", "jobs"]);
  });

  await h.check("pelora_explain works without credentials", async () => {
    const r = await h.callOk(conn, "pelora_explain", { topic: " machines.md" });
    assert.equal(r.structuredContent.slug, "machines");
    assert.equal(textOf(r), r.structuredContent.body);
  });

  await h.check("pelora_explain of an unknown topic reports the service's message", async () => {
    const r = await client.callTool({ name: "pelora_explain", arguments: { topic: "nope/../x" } });
    assert.equal(r.isError, true);
    assert.equal(textOf(r), "There is no document called nope/../x.");
  });

  await conn.client.close();
}

// --- signed in ----------------------------------------------------------------------

h.signIn();

{
  const conn = await h.connect();
  const { client } = conn;

  await h.check("pelora_workspaces lists every workspace with its state", async () => {
    const r = await h.callOk(conn, "pelora_workspaces");
    const ws = r.structuredContent.workspaces;
    assert.deepEqual(ws.map((w) => w.id), ["ws-design", "ws-render", "ws-unpaid"]);
    assert.equal(ws[0].organization, "Acme Studio");
    assert.equal(ws[0].role, "owner");
    assert.equal(ws[1].state, "paused");
    assert.equal(ws[2].state, "pending_payment");
    assert.match(textOf(r), /^3 workspace\(s\):\n  Design — running, us-east-1, reachable at design\.ws\./);
  });

  await h.check("pelora_prices without a workspace on an account of several asks which", async () => {
    const r = await client.callTool({ name: "pelora_prices", arguments: {} });
    assert.equal(r.isError, true);
    assert.equal(
      textOf(r),
      "this account has several workspaces (Design, Render farm, New one) — name the one you mean",
    );
  });

  await h.check("pelora_prices of a workspace", async () => {
    const r = await h.callOk(conn, "pelora_prices", { workspace: "DESIGN" });
    assert.equal(r.structuredContent.workspace_hourly_usd, 0.12);
    assert.deepEqual(r.structuredContent.sizes.map((s) => [s.id, s.hourly_cents, s.available]), [
      ["gpu-24", 89, true],
      ["gpu-48", 199, false],
    ]);
    assert.ok(textOf(r).includes("\n  gpu-48     48 GB    VRAM  128 GB   RAM  $1.99  (unavailable right now)\n"));
  });

  await h.check("pelora_machines of a workspace by its display name", async () => {
    const r = await h.callOk(conn, "pelora_machines", { workspace: " design " });
    assert.deepEqual(r.structuredContent, {
      workspace: "Design",
      machines: [
        { name: "train", size: "gpu-24", disk_used_gb: 12, status: "running", hostname: "train.design.ssh.pelora.invalid" },
        { name: "eval", size: "gpu-48", disk_used_gb: 20, status: "paused" },
      ],
      max_per_workspace: 2,
    });
    assert.match(textOf(r), /^Design has 2 machine\(s\) of at most 2:\n/);
  });

  await h.check("pelora_machines of a workspace without machines", async () => {
    const r = await h.callOk(conn, "pelora_machines", { workspace: "render" });
    assert.deepEqual(r.structuredContent.machines, []);
  });

  await h.check("pelora_machines of a workspace nobody has", async () => {
    const r = await client.callTool({ name: "pelora_machines", arguments: { workspace: "nowhere" } });
    assert.equal(r.isError, true);
    assert.equal(textOf(r), 'no workspace called "nowhere" on this account');
  });

  // The SDK writes a lone surrogate of a JavaScript string as the escape
  // "\ud800": the call is read (the surrogate as U+FFFD) and answered with its
  // own id, within a short time-out instead of the client's long one.
  await h.check("pelora_machines with a lone surrogate in its arguments is answered", async () => {
    const r = await client.callTool({ name: "pelora_machines", arguments: { workspace: "no\ud800where" } }, undefined, {
      timeout: 20000,
    });
    assert.equal(r.isError, true);
    assert.equal(textOf(r), 'no workspace called "no\ufffdwhere" on this account');
  });

  await h.check("pelora_spend for the default organization", async () => {
    const r = await h.callOk(conn, "pelora_spend");
    assert.ok(r.structuredContent.units.length > 0);
    assert.match(textOf(r), /^Running now: \$\d+\.\d\d an hour\.\n/);
  });

  await h.check("pelora_spend for a named organization", async () => {
    const r = await h.callOk(conn, "pelora_spend", { organization: "acme studio" });
    assert.match(textOf(r), /^For Acme Studio:\nRunning now: /);
  });

  await h.check("pelora_spend for an organization the customer is not in", async () => {
    const r = await client.callTool({ name: "pelora_spend", arguments: { organization: "Nobody Inc" } });
    assert.equal(r.isError, true);
    assert.match(textOf(r), /^the customer is in no organization called "Nobody Inc"; they are in /);
  });

  await h.check("pelora_topics and pelora_explain signed in", async () => {
    await h.callOk(conn, "pelora_topics");
    await h.callOk(conn, "pelora_explain", { topic: "jobs" });
  });

  await conn.client.close();
}

h.finish();
// The fakes would keep the event loop alive: leave (the harness stops them on exit).
process.exit();
