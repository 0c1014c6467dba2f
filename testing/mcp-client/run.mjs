// Runs `pelora mcp` under the official MCP client over stdio, against the
// loopback fake service, and checks the tool list and the read tools: every
// structuredContent is validated against its tool's outputSchema (by the SDK
// itself and again here with ajv).
//
//   node run.mjs --pelora PATH --service PATH --idp PATH --fixture PATH
//
// It starts the fake service (plain HTTP on loopback) and the fake identity
// provider (TLS), uses a temporary HOME, first without credentials, then
// signed in through `pelora login` with the fake provider's scripted browser.
// Every process it starts is stopped before it exits.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv from "ajv";

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const k of ["pelora", "service", "idp", "fixture"]) {
  if (!args[k]) {
    console.error(`usage: node run.mjs --pelora PATH --service PATH --idp PATH --fixture PATH (missing --${k})`);
    process.exit(2);
  }
}

const work = mkdtempSync(join(tmpdir(), "pelora-mcp-client-"));
const children = [];
let passed = 0;
let failed = 0;

function cleanup() {
  for (const c of children) {
    if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
  }
  rmSync(work, { recursive: true, force: true });
}
process.on("exit", cleanup);

async function stopChildren() {
  await Promise.all(
    children.map(
      (c) =>
        new Promise((resolve) => {
          if (c.exitCode !== null || c.signalCode !== null) return resolve();
          c.once("exit", resolve);
          c.kill("SIGTERM");
        }),
    ),
  );
}

async function waitForFile(path, what) {
  for (let i = 0; i < 600; i++) {
    if (existsSync(path) && readFileSync(path, "utf8").length > 0) return readFileSync(path, "utf8");
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not start`);
}

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n  ${String(e && e.stack ? e.stack : e).replace(/\n/g, "\n  ")}`);
  }
}

// --- the fakes -------------------------------------------------------------------

const service = spawn(args.service, ["--fixture", args.fixture, "--port-file", join(work, "service.json")], {
  stdio: ["ignore", "ignore", "inherit"],
});
children.push(service);
const idp = spawn(
  args.idp,
  ["serve", "--fixture", args.fixture, "--domain-file", join(work, "idp.domain"), "--cert-file", join(work, "idp.pem")],
  { stdio: ["ignore", "ignore", "inherit"] },
);
children.push(idp);
const ports = JSON.parse(await waitForFile(join(work, "service.json"), "the fake service"));
const idpDomain = (await waitForFile(join(work, "idp.domain"), "the fake identity provider")).trim();
await waitForFile(join(work, "idp.pem"), "the fake identity provider's certificate");

const home = join(work, "home");
mkdirSync(home);
const env = {
  PATH: process.env.PATH,
  HOME: home,
  PELORA_API: ports.default,
  PELORA_COGNITO_DOMAIN: idpDomain,
  PELORA_TEST_CA_FILE: join(work, "idp.pem"),
  PELORA_TEST_LOGIN_PORT: "0",
  PELORA_TELEMETRY: "0",
  BROWSER: `${args.idp} browse`,
};

// --- helpers -------------------------------------------------------------------

const ajv = new Ajv({ strict: false, allErrors: true });

async function connect() {
  const transport = new StdioClientTransport({ command: args.pelora, args: ["mcp"], env, stderr: "pipe" });
  const client = new Client({ name: "pelora-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

// Calls a tool that must succeed; validates its structured result.
async function callOk(client, schemas, name, toolArgs = {}) {
  const result = await client.callTool({ name, arguments: toolArgs });
  assert.equal(result.isError, false, `${name} failed: ${JSON.stringify(result.content)}`);
  assert.ok(result.structuredContent, `${name} has no structuredContent`);
  const validate = schemas.get(name);
  assert.ok(validate, `${name} has no outputSchema`);
  assert.ok(validate(result.structuredContent), `${name}: ${ajv.errorsText(validate.errors)}`);
  assertNoNull(result.structuredContent, name);
  return result;
}

function assertNoNull(v, where) {
  assert.notEqual(v, null, `${where} holds null`);
  if (Array.isArray(v)) v.forEach((x, i) => assertNoNull(x, `${where}[${i}]`));
  else if (typeof v === "object") for (const [k, x] of Object.entries(v)) assertNoNull(x, `${where}.${k}`);
}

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

async function listAndCompile(client) {
  const { tools } = await client.listTools();
  const schemas = new Map();
  for (const t of tools) {
    ajv.validateSchema(t.outputSchema);
    schemas.set(t.name, ajv.compile(t.outputSchema));
  }
  return { tools, schemas };
}

const notSignedIn = "Not signed in to Pelora. Run `pelora login` in a terminal on this machine, then try again.";

// --- without credentials ------------------------------------------------------------

{
  const client = await connect();
  const { tools, schemas } = await listAndCompile(client);

  await check("tools/list gives the 36 tools in catalogue order", () => {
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

  await check("the instructions and server name come with initialize", () => {
    assert.equal(client.getServerVersion().name, "pelora");
    assert.match(client.getInstructions(), /^Pelora is one customer's account/);
  });

  for (const name of ["pelora_workspaces", "pelora_prices", "pelora_machines", "pelora_spend"]) {
    await check(`${name} without credentials reports the not-signed-in text`, async () => {
      const r = await client.callTool({ name, arguments: {} });
      assert.equal(r.isError, true);
      assert.equal(textOf(r), notSignedIn);
      assert.equal(r.structuredContent, undefined);
    });
  }

  await check("pelora_topics works without credentials", async () => {
    const r = await callOk(client, schemas, "pelora_topics");
    assert.match(textOf(r), /^What Pelora is, in two short documents\. Read one with pelora_explain\.\n\n/);
    assert.deepEqual(r.structuredContent.topics.map((t) => t.slug), ["machines", "jobs"]);
  });

  await check("pelora_explain works without credentials", async () => {
    const r = await callOk(client, schemas, "pelora_explain", { topic: " machines.md" });
    assert.equal(r.structuredContent.slug, "machines");
    assert.equal(textOf(r), r.structuredContent.body);
  });

  await check("pelora_explain of an unknown topic reports the service's message", async () => {
    const r = await client.callTool({ name: "pelora_explain", arguments: { topic: "nope/../x" } });
    assert.equal(r.isError, true);
    assert.equal(textOf(r), "There is no document called nope/../x.");
  });

  await client.close();
}

// --- signed in ----------------------------------------------------------------------

const login = spawnSync(args.pelora, ["login"], { env, encoding: "utf8", timeout: 60000 });
if (login.status !== 0) {
  console.error(`pelora login failed (${login.status}): ${login.stderr}`);
  await stopChildren();
  process.exit(1);
}

{
  const client = await connect();
  const { schemas } = await listAndCompile(client);

  await check("pelora_workspaces lists every workspace with its state", async () => {
    const r = await callOk(client, schemas, "pelora_workspaces");
    const ws = r.structuredContent.workspaces;
    assert.deepEqual(ws.map((w) => w.id), ["ws-design", "ws-render", "ws-unpaid"]);
    assert.equal(ws[0].organization, "Acme Studio");
    assert.equal(ws[0].role, "owner");
    assert.equal(ws[1].state, "paused");
    assert.equal(ws[2].state, "pending_payment");
    assert.match(textOf(r), /^3 workspace\(s\):\n  Design — running, us-east-1, reachable at design\.ws\./);
  });

  await check("pelora_prices without a workspace on an account of several asks which", async () => {
    const r = await client.callTool({ name: "pelora_prices", arguments: {} });
    assert.equal(r.isError, true);
    assert.equal(
      textOf(r),
      "this account has several workspaces (Design, Render farm, New one) — name the one you mean",
    );
  });

  await check("pelora_prices of a workspace", async () => {
    const r = await callOk(client, schemas, "pelora_prices", { workspace: "DESIGN" });
    assert.equal(r.structuredContent.workspace_hourly_usd, 0.12);
    assert.deepEqual(r.structuredContent.sizes.map((s) => [s.id, s.hourly_cents, s.available]), [
      ["gpu-24", 89, false],  // the fixture's catalog leaves "available" out
      ["gpu-48", 199, false],
    ]);
    assert.ok(textOf(r).includes("\n  gpu-48     48 GB    VRAM  128 GB   RAM  $1.99  (unavailable right now)\n"));
  });

  await check("pelora_machines of a workspace by its display name", async () => {
    const r = await callOk(client, schemas, "pelora_machines", { workspace: " design " });
    assert.deepEqual(r.structuredContent, {
      workspace: "Design",
      machines: [
        { name: "train", size: "gpu-24", disk_used_gb: 12, status: "running", hostname: "train.design.ssh.pelora.invalid" },
        { name: "eval", size: "gpu-48", disk_used_gb: 0, status: "paused" },
      ],
      max_per_workspace: 2,
    });
    assert.match(textOf(r), /^Design has 2 machine\(s\) of at most 2:\n/);
  });

  await check("pelora_machines of a workspace without machines", async () => {
    const r = await callOk(client, schemas, "pelora_machines", { workspace: "render" });
    assert.deepEqual(r.structuredContent.machines, []);
  });

  await check("pelora_machines of a workspace nobody has", async () => {
    const r = await client.callTool({ name: "pelora_machines", arguments: { workspace: "nowhere" } });
    assert.equal(r.isError, true);
    assert.equal(textOf(r), 'no workspace called "nowhere" on this account');
  });

  await check("pelora_spend for the default organization", async () => {
    const r = await callOk(client, schemas, "pelora_spend");
    assert.ok(r.structuredContent.units.length > 0);
    assert.match(textOf(r), /^Running now: \$\d+\.\d\d an hour\.\n/);
  });

  await check("pelora_spend for a named organization", async () => {
    const r = await callOk(client, schemas, "pelora_spend", { organization: "acme studio" });
    assert.match(textOf(r), /^For Acme Studio:\nRunning now: /);
  });

  await check("pelora_spend for an organization the customer is not in", async () => {
    const r = await client.callTool({ name: "pelora_spend", arguments: { organization: "Nobody Inc" } });
    assert.equal(r.isError, true);
    assert.match(textOf(r), /^the customer is in no organization called "Nobody Inc"; they are in /);
  });

  await check("pelora_topics and pelora_explain signed in", async () => {
    await callOk(client, schemas, "pelora_topics");
    await callOk(client, schemas, "pelora_explain", { topic: "jobs" });
  });

  await client.close();
}

console.log(`${passed} passed, ${failed} failed`);
// The fakes would keep the event loop alive: stop them, then leave.
await stopChildren();
process.exit(failed === 0 ? 0 : 1);
