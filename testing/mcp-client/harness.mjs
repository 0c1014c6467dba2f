// What an SDK script of the assistant tool server needs: the fakes started as
// processes (stopped at exit), a signed-in temporary HOME, a connected
// official MCP client, schema-checked tool calls, and the fake's request log.
//
//   const h = await startWorld(parseArgs());   // fakes up, `pelora login` done
//   (or startWorld(args, { signIn: false }), then h.signIn() midway)
//   const { client, schemas } = await h.connect();
//   await h.check("name", async () => { ... });
//   h.finish();
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv from "ajv";

export function parseArgs() {
  const args = {};
  for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
  for (const k of ["pelora", "service", "idp", "fixture"]) {
    if (!args[k]) {
      console.error(`usage: node ${process.argv[1]} --pelora PATH --service PATH --idp PATH --fixture PATH (missing --${k})`);
      process.exit(2);
    }
  }
  return args;
}

async function waitForFile(path, what) {
  for (let i = 0; i < 600; i++) {
    if (existsSync(path) && readFileSync(path, "utf8").length > 0) return readFileSync(path, "utf8");
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not start`);
}

export function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

function assertNoNull(v, where) {
  assert.notEqual(v, null, `${where} holds null`);
  if (Array.isArray(v)) v.forEach((x, i) => assertNoNull(x, `${where}[${i}]`));
  else if (typeof v === "object") for (const [k, x] of Object.entries(v)) assertNoNull(x, `${where}.${k}`);
}

export async function startWorld(args, { signIn = true } = {}) {
  const work = mkdtempSync(join(tmpdir(), "pelora-mcp2-"));
  const children = [];
  let passed = 0;
  let failed = 0;
  process.on("exit", () => {
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
    rmSync(work, { recursive: true, force: true });
  });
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
  const ajv = new Ajv({ strict: false, allErrors: true });
  const base = ports.default;

  const h = {
    env,
    work,
    // `pelora login` through the fake provider's scripted browser; startWorld
    // does it unless told { signIn: false }, for a script that starts signed out.
    signIn() {
      const login = spawnSync(args.pelora, ["login"], { env, encoding: "utf8", timeout: 60000 });
      if (login.status !== 0) throw new Error(`pelora login failed (${login.status}): ${login.stderr}`);
    },
    async connect() {
      const transport = new StdioClientTransport({ command: args.pelora, args: ["mcp"], env, stderr: "pipe" });
      const client = new Client({ name: "pelora-sdk-test", version: "1.0.0" });
      await client.connect(transport);
      const { tools } = await client.listTools();
      const schemas = new Map(tools.map((t) => [t.name, ajv.compile(t.outputSchema)]));
      return { client, schemas, tools };
    },
    // A call that must succeed; its structured result is checked against the schema.
    async callOk(conn, name, toolArgs = {}, options = {}) {
      const result = await conn.client.callTool({ name, arguments: toolArgs }, undefined, options);
      assert.equal(result.isError, false, `${name} failed: ${JSON.stringify(result.content)}`);
      assert.ok(result.structuredContent, `${name} has no structuredContent`);
      const validate = conn.schemas.get(name);
      assert.ok(validate, `${name} has no outputSchema`);
      assert.ok(validate(result.structuredContent), `${name}: ${ajv.errorsText(validate.errors)}`);
      assertNoNull(result.structuredContent, name);
      return result;
    },
    // A call that must fail as a tool error; returns its text.
    async callError(conn, name, toolArgs = {}) {
      const result = await conn.client.callTool({ name, arguments: toolArgs });
      assert.equal(result.isError, true, `${name} succeeded: ${JSON.stringify(result.content)}`);
      assert.equal(result.structuredContent, undefined);
      return textOf(result);
    },
    // The fake's requests since the last clear, as "METHOD /path".
    async requests() {
      const r = await fetch(`${base}/_test/requests`);
      return (await r.json()).map((x) => `${x.method} ${x.path}`);
    },
    async requestLog() {
      return (await fetch(`${base}/_test/requests`)).json();
    },
    async clear() {
      await fetch(`${base}/_test/clear`, { method: "POST" });
    },
    async fail(failure) {
      await fetch(`${base}/_test/fail`, { method: "POST", body: JSON.stringify(failure) });
    },
    async check(name, fn) {
      try {
        await fn();
        passed++;
        console.log(`ok - ${name}`);
      } catch (e) {
        failed++;
        console.log(`not ok - ${name}\n  ${String(e && e.stack ? e.stack : e).replace(/\n/g, "\n  ")}`);
      }
    },
    finish() {
      console.log(`${passed} passed, ${failed} failed`);
      process.exitCode = failed === 0 ? 0 : 1;
    },
  };
  if (signIn) h.signIn();
  return h;
}
