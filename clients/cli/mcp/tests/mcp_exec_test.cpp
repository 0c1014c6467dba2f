// The remote tools: the texts, paths and proxy lines as tables, and the real
// program's `pelora mcp` running commands, writing and reading files on a
// machine served by a real sshd.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/jobs.h"
#include "cli/machines.h"
#include "cli/mcp/exec.h"
#include "cli/mcp/jobs_tools.h"
#include "cli/tests/helpers.h"
#include "testing/sshd/sshd.h"

namespace pelora::cli {
namespace {

using nlohmann::json;

// A row with an empty error must succeed and give both forms of the path; the other rows must fail
// with a message that starts with the given text.
TEST(McpExecTexts, PathsAndShellWords) {
  struct Case {
    std::string arg, command, shown, error;
  };
  // Outer spaces are trimmed, and "~/" is cut from the form used in commands, because a quoted
  // tilde would not be expanded and a remote command starts in the home folder anyway. The shown
  // form keeps it for the reader.
  const Case cases[] = {
      {" ~/notes/a.txt ", "notes/a.txt", "~/notes/a.txt", ""},
      {"/etc/hosts", "/etc/hosts", "/etc/hosts", ""},
      {"~bob/a.txt", "", "", "~bob/a.txt names another account's home folder"},
      {"~", "", "", "~ is the home folder itself"},
      {"~/", "", "", "~ is the home folder itself"},
      {"  ", "", "", "say which file"},
      {"a\nb", "", "", "that path has a line break in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string cmd, shown;
    Error e = mcpRemotePath(c.arg, cmd, shown);
    if (c.error.empty()) {
      ASSERT_FALSE(e) << e.text();
      EXPECT_EQ(cmd, c.command);
      EXPECT_EQ(shown, c.shown);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text().rfind(c.error, 0), 0u) << e.text();
    }
  }
  // A bare file name gives "." and a file directly under the root gives "/", so the result is
  // never an empty word in a command.
  EXPECT_EQ(remoteDir("a.txt"), ".");
  EXPECT_EQ(remoteDir("/x"), "/");
  EXPECT_EQ(remoteDir("notes/a.txt"), "notes");
  // Single quotes keep $HOME literal. The apostrophe closes the quoting, is added escaped, and
  // opens it again.
  EXPECT_EQ(shellArg("it's $HOME"), "'it'\\''s $HOME'");
  EXPECT_EQ(firstLine("\n  \n  tail: no such file \nmore"), "tail: no such file");
}

// Covers sorting the proxy's own lines from the remote program's, the bounded output buffer, and
// the text made from a finished run.
TEST(McpExecTexts, ProxyLinesAndTail) {
  std::string other;
  std::vector<std::string> proxy;
  const std::string mark = "0123456789abcdef";
  splitProxyChatter(
      mark + " pelora: Bench is asleep. Waking it \u2014 GPU time is billed from now.\n" + mark +
          " pelora: booting\u2026\nwarning: x\npelora: the remote program's own\nfedcba9876543210 pelora: "
          "x\n" +
          mark + " pelora: no such workspace\n\n",
      mark, other, proxy);
  // Only the marked lines are the proxy's.
  EXPECT_EQ(other, "warning: x\npelora: the remote program's own\nfedcba9876543210 pelora: x");
  // Three lines carry the mark: the waking, the booting and the refusal. The refusal is the last
  // of them, and progress lines alone must give an empty refusal.
  ASSERT_EQ(proxy.size(), 3u);
  EXPECT_TRUE(proxyWoke(proxy));
  EXPECT_EQ(proxyRefusal(proxy), "no such workspace");
  EXPECT_EQ(proxyRefusal({"ready.", "booting\u2026"}), "");

  // The limit is 4 bytes. After "ab" and "cdef" 6 bytes have come in, so 2 are dropped; ten more
  // make 16 in all, so 12 are dropped. The last write alone is larger than the limit and must keep
  // only its own end.
  TailWriter t(4);
  t.write("ab");
  t.write("cdef");
  EXPECT_EQ(t.str(), "cdef");
  EXPECT_EQ(t.dropped(), 2);
  t.write("0123456789");
  EXPECT_EQ(t.str(), "6789");
  EXPECT_EQ(t.dropped(), 12);

  McpBox box;
  box.machine = "m";
  McpRun run;
  // A non-zero exit is reported as a plain result of the run, and empty output is stated rather
  // than left blank.
  run.exitCode = 3;
  EXPECT_EQ(renderMCPRun(run, box), "It exited 3.\n\nIt printed nothing.\n");
  run = {};
  run.out = std::string(65536, 'x');
  // 200000 - 65536 leaves 134464 bytes, or 131.3 units of 1024, which the text rounds up to 132
  // KB.
  run.dropped = 200000 - 65536;
  run.woke = true;
  EXPECT_EQ(renderMCPRun(run, box).rfind("m was asleep and is now running, billed from now.\n\nIt ran and exited 0.\n\n"
                                         "The last 64 KB of what it printed (132 KB before this was dropped):\n",
                                         0),
            0u);
}

TEST(McpExecTexts, MachineChoice) {
  Workstation ws;
  ws.name = "Bench";
  std::vector<MachineView> ms(2);
  ms[0].machine.name = "a";
  ms[0].machine.status = "running";
  ms[1].machine.name = "b";
  ms[1].machine.status = "paused";
  // Only the first machine gets an SSH address, and that address must become the host while the
  // machine's name becomes the target.
  ms[0].ssh.emplace();
  ms[0].ssh->hostname = "a.m.example.test";
  McpBox box;
  ASSERT_FALSE(mcpPickMachine(ms, "a", ws, box));
  EXPECT_EQ(box.target, "a");
  EXPECT_EQ(box.host, "a.m.example.test");
  // ssh reads an argument that starts with a dash as an option, so such a name has to be refused.
  // The status is set to running so that the refusal cannot come from the pause check.
  ms[1].machine.name = "-oProxyCommand=x";
  ms[1].machine.status = "running";
  EXPECT_EQ(mcpPickMachine(ms, "-oProxyCommand=x", ws, box).text(),
            "ssh cannot be given a machine called \"-oProxyCommand=x\"");
  ms[1].machine.name = "b";
  ms[1].machine.status = "paused";
  EXPECT_EQ(mcpPickMachine(ms, "b", ws, box).text().rfind("b is paused, so it has no address to reach.", 0), 0u);
  // Machine names match by exact case, so "A" does not find "a", and the message lists the names
  // that would work.
  EXPECT_EQ(mcpPickMachine(ms, "A", ws, box).text(), "Bench has no machine called A; it has a, b");
  EXPECT_EQ(mcpPickMachine({}, "a", ws, box).text(),
            "Bench has no machines attached \u2014 leave the machine out to reach the workspace itself");
}

using test::slurp;

// `pelora mcp` of the real program against the fake service and a machine
// whose SSH address is a real sshd.
TEST(McpExecOverSSH, ExecWriteAndRead) {
  // Started first, so a host that cannot run sshd skips the test before anything else is set up.
  testing::SshdRig sshd;
  if (!sshd.Start()) GTEST_SKIP() << sshd.SkipReason();
  test::TempHome home;
  test::FakeWorld world;
  world.signIn();
  // OpenSSH takes "~" from the user database: this ssh reads the test's home.
  const std::string bin = home.path() + "/bin";
  std::filesystem::create_directories(bin);
  // It also notes each argument list, to show what ssh was given.
  std::ofstream(bin + "/ssh") << "#!/bin/sh\necho \"$*\" >> \"$HOME/ssh-args\"\nexec /usr/bin/ssh -o "
                                 "UserKnownHostsFile=\"$HOME/.pelora/known_hosts\" "
                                 "-o IdentityFile=\"$HOME/.pelora/id_ed25519\" -o StrictHostKeyChecking=yes \"$@\"\n";
  // The stream above is a temporary, so the script is written and closed by now; it still needs
  // the execute bit to be found through PATH.
  std::filesystem::permissions(bin + "/ssh", std::filesystem::perms::owner_all);
  // getenv gives null for an unset variable, and a string must not be built from that, hence the
  // fallback.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The test's folder comes first so that "ssh" resolves to the script above, which calls
  // /usr/bin/ssh by its full path and so never starts itself.
  std::vector<std::pair<std::string, std::string>> env = {{"PATH", bin + ":" + path}, {"PELORA_TEST_POLL_MS", "0"}};
  world.service().WithState([&](json& s) {
    s["machines"]["ws-design"] =
        json::array({{{"machine", {{"id", "m-bench"}, {"name", "bench"}, {"status", "running"}}},
                      {"ssh", sshd.Access("localhost")}}});
    // The job is still running, so its log has to be fetched from the machine and not taken from a
    // stored copy.
    s["jobs"]["ws-design"].push_back({{"id", "job-live"},
                                      {"machine_id", "m-bench"},
                                      {"machine_name", "bench"},
                                      {"command", "python train.py"},
                                      {"status", "running"},
                                      {"running_seconds", 90}});
  });
  // The machine's jobs folder is /home/pelora/.pelora/jobs; the rig's user
  // lives elsewhere, so its tail reads that folder from the user's home.
  sshd.InstallProgram("tail", R"(#!/bin/sh
last="$4"
case "$last" in /home/pelora/*) last="$HOME/${last#/home/pelora/}";; esac
exec /usr/bin/tail "$1" "$2" "$3" "$last"
)");
  std::filesystem::create_directories(sshd.Home() + "/.pelora/jobs");
  std::ofstream(sshd.Home() + "/.pelora/jobs/job-live.log") << "epoch 1\nepoch 2\n";
  // Reading the log takes search permission on both folders as well as read permission on the
  // file, so all three are opened up.
  std::filesystem::permissions(sshd.Home() + "/.pelora", std::filesystem::perms::all);
  std::filesystem::permissions(sshd.Home() + "/.pelora/jobs", std::filesystem::perms::all);
  std::filesystem::permissions(sshd.Home() + "/.pelora/jobs/job-live.log", std::filesystem::perms::all);
  // Setup has to run before the next step, because it leaves the key pair whose public half the
  // server is then told to accept.
  test::BinaryRun setup = test::runPelora({"ssh", "setup", "--label", "ci"}, env);
  ASSERT_EQ(setup.exitCode, 0) << setup.err;
  sshd.AuthorizeKey(slurp(home.path() + "/.pelora/id_ed25519.pub"));

  // One JSON-RPC request to a line: the newline is what ends a message on standard input.
  auto call = [](int id, const std::string& tool, const json& args) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", args}}}}
               .dump() +
           "\n";
  };
  // Takes its argument by value, so each call gets its own object with the workspace and machine
  // added.
  const auto on = [](json extra) {
    extra["workspace"] = "design";
    extra["machine"] = "bench";
    return extra;
  };
  // The whole conversation is handed over at once. Call 4 reads what call 3 wrote, so the two must
  // be carried out in order. The apostrophe in the file name and the $HOME in the content show
  // that neither is touched by a shell on the way.
  std::string input =
      call(1, "pelora_exec", on(json({{"command", "echo hi"}}))) +
      call(2, "pelora_exec", on(json({{"command", "exit 3"}}))) +
      call(3, "pelora_write_file", on(json({{"path", "~/notes/it's.txt"}, {"content", "line one\n$HOME\n"}}))) +
      call(4, "pelora_read_file", on(json({{"path", "~/notes/it's.txt"}}))) +
      call(5, "pelora_read_file", on(json({{"path", "~/missing.txt"}}))) +
      call(6, "pelora_job_log", json({{"workspace", "design"}, {"job", "job-live"}})) +
      call(7, "pelora_exec", on(json({{"command", "echo 'pelora: remote' >&2"}})));
  test::BinaryRun r = test::runPelora({"mcp"}, env, input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Answers are filed by id, so their order does not matter, and messages without an id are passed
  // over.
  std::map<int, json> results;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    json m = json::parse(line);
    if (m.contains("id")) results[m["id"].get<int>()] = m["result"];
  }
  // Must stop the test on a mismatch, because indexing the map below would quietly create null
  // entries for absent answers.
  ASSERT_EQ(results.size(), 7u) << r.out << r.err;
  EXPECT_EQ(results[1]["isError"], false) << results[1];
  EXPECT_EQ(results[1]["structuredContent"]["stdout"], "hi\n");
  EXPECT_EQ(results[1]["structuredContent"]["exit_code"], 0);
  EXPECT_EQ(results[1]["content"][0]["text"], "It ran and exited 0.\n\nIt printed:\nhi\n\n");
  // The remote command's exit code 3 is a result to report, not an error of the tool.
  EXPECT_EQ(results[2]["isError"], false) << results[2];
  EXPECT_EQ(results[2]["structuredContent"]["exit_code"], 3);
  EXPECT_EQ(results[3]["isError"], false) << results[3];
  // "line one" and its newline are 9 bytes and "$HOME" with its newline is 6, which makes 15 if
  // nothing was expanded.
  EXPECT_EQ(results[3]["structuredContent"]["bytes"], 15);
  EXPECT_EQ(results[4]["isError"], false) << results[4];
  EXPECT_EQ(results[4]["structuredContent"]["content"], "line one\n$HOME\n");
  EXPECT_EQ(results[4]["structuredContent"]["truncated"], false);
  EXPECT_EQ(results[5]["isError"], true);
  // Only the start is compared, which leaves the wording of the reason after the colon open.
  EXPECT_EQ(results[5]["content"][0]["text"].get<std::string>().rfind("could not read ~/missing.txt on bench: ", 0), 0u)
      << results[5];
  EXPECT_EQ(results[6]["isError"], false) << results[6];
  EXPECT_EQ(results[6]["content"][0]["text"],
            "Job job-live on bench is running.\n\nWhat it printed, read from the machine:\n\nepoch 1\nepoch 2\n");
  EXPECT_EQ(results[6]["structuredContent"]["reachable"], true);
  // The job has not ended, so the log cannot be final even though all of it so far was read.
  EXPECT_EQ(results[6]["structuredContent"]["final"], false);
  // A remote line that looks like the proxy's is the program's own.
  EXPECT_EQ(results[7]["structuredContent"]["stderr"], "pelora: remote") << results[7];

  // Every run went to the machine's own host name, after "--".
  const std::string host = sshd.Access("localhost")["hostname"].get<std::string>();
  // The script appended one line for each time ssh was started.
  std::istringstream args(slurp(home.path() + "/ssh-args"));
  int runs = 0;
  for (std::string line; std::getline(args, line); ++runs) {
    // The space after the host shows that the remote command follows it. The "--" ends ssh's
    // options, so the host cannot be taken for one.
    EXPECT_NE(line.find(" BatchMode=yes -- " + host + " "), std::string::npos) << line;
  }
  // Seven calls must make exactly seven ssh runs, so no call connects twice and the setup step
  // does not use ssh.
  EXPECT_EQ(runs, 7);
}

// One job and one stored tail are changed step by step, so each check builds on the values left by
// those before it.
TEST(McpJobTexts, StoredCopyAndHeader) {
  Job job;
  job.id = "j";
  job.machineName = "m";
  job.status = "failed";
  job.exitCode = 2;
  JobLogTail t;
  t.reachable = true;
  t.tail = "boom";
  t.final = true;
  EXPECT_EQ(
      mcpJobLogFromService(job, t),
      "Job j on m is failed (exit 2).\n\nWhat it printed, which is all of it \u2014 the job has ended:\n\nboom\n");
  t.final = false;
  t.truncated = true;
  // 90 seconds is a minute and a half and is shown as 2 minutes.
  t.ageSeconds = 90;
  EXPECT_NE(mcpJobLogFromService(job, t).find("The end of what it printed, as of 2 minutes ago (there is more of it"),
            std::string::npos);
  // An empty tail from a service that has heard from the job reads differently from one where
  // nothing arrived, which the reachable flag decides below.
  t.tail.clear();
  EXPECT_EQ(mcpJobLogFromService(job, t),
            "Job j on m is failed (exit 2).\n\nIt had printed nothing as of 2 minutes ago.\n");
  t.reachable = false;
  EXPECT_NE(mcpJobLogFromService(job, t).find("Nothing it printed has reached us"), std::string::npos);
  // A default run has exit code 0 and no output, which stands for a log read that worked but found
  // nothing.
  McpRun run;
  EXPECT_EQ(mcpJobLogFromMachine(job, run), "Job j on m is failed (exit 2).\n\nIt has printed nothing.\n");
  EXPECT_EQ(jobLogPath("j"), "/home/pelora/.pelora/jobs/j.log");
}

}  // namespace
}  // namespace pelora::cli
