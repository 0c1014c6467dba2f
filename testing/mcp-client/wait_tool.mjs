// pelora_wait under the official MCP client: with a progress token a wait
// that does not end gets at most one notification per check but the last,
// then its answer; a finished job answers at once with none.
//
//   node wait_tool.mjs --pelora PATH --service PATH --idp PATH --fixture PATH
import assert from "node:assert/strict";

import { parseArgs, startWorld, textOf } from "./harness.mjs";

const h = await startWorld(parseArgs());
const conn = await h.connect();

await h.check("a job still running: one notification for a one-second wait, then the not-done answer", async () => {
  const notes = [];
  const r = await h.callOk(conn, "pelora_wait", { for: "job", workspace: "design", job: "job-1", seconds: 1 }, {
    onprogress: (p) => notes.push(p),
    timeout: 20000,
  });
  // Checks at 0 and 1 s: a notification after the first only.
  assert.equal(notes.length, 1, JSON.stringify(notes));
  for (const n of notes) {
    assert.equal(n.total, 1);
    assert.match(n.message, /^Job job-1 is still running on train/);
  }
  assert.equal(r.structuredContent.done, false);
  assert.equal(r.structuredContent.for, "job");
  assert.match(textOf(r), /\nTo keep waiting, call pelora_wait again; each call waits up to 45 seconds\./);
});

await h.check("a job that has ended answers at once without notifications", async () => {
  const notes = [];
  const r = await h.callOk(conn, "pelora_wait", { for: "job", workspace: "design", job: "job-0" }, {
    onprogress: (p) => notes.push(p),
  });
  assert.deepEqual(notes, []);
  assert.equal(r.structuredContent.done, true);
  assert.equal(r.structuredContent.waited_seconds, 0);
  assert.match(textOf(r), /^Job job-0 finished on train after /);
});

await h.check("a kind outside the list", async () => {
  const text = await h.callError(conn, "pelora_wait", { for: "JOB" });
  assert.equal(text, "say what to wait for: one of job, machine, workspace, applications, snapshot");
});

await h.check("a machine that is running", async () => {
  const r = await h.callOk(conn, "pelora_wait", { for: "machine", workspace: "design", machine: "train" });
  assert.equal(textOf(r), "train is running.\n");
});

await conn.client.close();
h.finish();
process.exit();
