// `pelora ssh proxy <workspace> [port]`, the ProxyCommand of every workspace
// block: finds where the workspace runs now, wakes it when it sleeps, waits
// for it, connects and copies bytes between standard input/output and the
// connection. Standard output carries SSH bytes only; every message goes to
// standard error and begins with "pelora: " (after the mark, when one is set).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <sys/types.h>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/machines.h"
#include "cli/tcp.h"
#include "cli/workspace.h"

namespace pelora::cli {

struct Reachable {
  std::string nodeIP;
  int port = 0;
};

// A program that runs ssh and reads its standard error (the assistant's tool
// server) sets this variable to a random hexadecimal token; the proxy then
// begins each of its own lines with the token and a space, so that its lines
// can be told from the remote program's. Unset, the lines are unchanged.
inline constexpr char kProxyMarkVariable[] = "PELORA_PROXY_MARK";
// The token and a space, or "" when the variable is unset or not 16 to 128
// hexadecimal digits.
std::string proxyMark();

Error sshProxy(const Context& ctx, const std::string& workspaceArg, const std::string& portText);
// abandoned, when given, is asked after each pause: true ends the wait at
// once (an error, exit code 1) without asking the service again.
Error awaitReachable(const Context& ctx, const Workstation& ws, Reachable& out,
                     const std::function<bool()>& abandoned = {});
// Whether the ssh that started the proxy is gone: the parent process is no
// longer startParent (it died and the proxy was handed on), or inFd, the end
// of the pipe from it, reports a hang-up. Reads nothing from inFd.
bool proxyAbandoned(pid_t startParent, int inFd);
Error startIfStopped(const Context& ctx, const WorkstationView& view, const Workstation& ws);
Error dialWithRetry(const Context& ctx, const std::string& address, TcpConn& out);
// Copies in to the connection and the connection to out. When `in` ends,
// the sending side is shut down and the copy from the server goes on until
// it closes (at most drainLimit); then success. The end of ctx ends it with
// ctx's error.
Error shuttle(const Context& ctx, TcpConn& conn, int inFd, int outFd,
              std::chrono::milliseconds drainLimit = std::chrono::seconds(30));

// The pause between polls of a waking workspace: real time by default; tests
// put in their own (returns true when ctx ended first). The environment
// variable PELORA_TEST_POLL_MS replaces the 2 seconds in a child
// process.
using PollWait = ContextPause;
void setPollWaitForTests(PollWait wait);

}  // namespace pelora::cli
