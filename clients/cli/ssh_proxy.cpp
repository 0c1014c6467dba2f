/*
 * Takes a workspace from its name to a live byte stream: resolve it, wait until the service shows
 * it running with an address, dial that address, then relay bytes both ways. sshProxy runs these
 * stages in order; awaitReachable fills a Reachable, which becomes the address for dialWithRetry,
 * and shuttle copies over the resulting connection. Each stage returns an Error, where an empty
 * one means success, and the first failure ends the run. The one Context is passed to every stage,
 * so its end stops a wait, a dial or a copy. Progress lines go through say to standard error,
 * because standard output belongs to the SSH stream.
 */
#include "cli/ssh_proxy.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/api.h"
#include "cli/clock.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/settings.h"
#include "cli/ssh_config.h"
#include "cli/workspace.h"

namespace pelora::cli {

namespace {

// These 480 seconds are the "8m0s" in awaitReachable's timeout message; change both together.
constexpr auto kWakeLimit = std::chrono::seconds(480);
constexpr auto kPollInterval = std::chrono::seconds(2);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Limits when an attempt may start, not when it must end: one begun at 29 s can still use its own
// 10 s and finish near 39 s.
constexpr auto kConnectWindow = std::chrono::seconds(30);
constexpr auto kConnectPause = std::chrono::seconds(1);

ReplaceablePause pollWait;

std::string stageText(const std::string& stage) {
  if (stage == "booting") return "booting the machine";
  if (stage == "getting_gpu") return "finding a GPU";
  if (stage == "starting_desktop") return "starting the desktop";
  return "starting";
}

// Leaves out untouched when it returns false. A missing or zero port in the view becomes the
// default SSH port.
bool readyIn(const WorkstationView& v, Reachable& out) {
  if (!v.runtime || v.runtime->phase != "running" || v.runtime->nodeIP.empty()) return false;
  out.nodeIP = v.runtime->nodeIP;
  out.port = v.runtime->ssh && v.runtime->ssh->port != 0 ? int(v.runtime->ssh->port) : kDefaultSSHPort;
  return true;
}

void say(const std::string& line) { std::cerr << proxyMark() << "pelora: " << errText(line) << "\n" << std::flush; }

bool isNotFound(const Error& e) {
  const ApiError* api = errorAs<ApiError>(e);
  return api && api->status == 404;
}

// A closed or reset connection is the normal end of a session.
bool closedConnection(int code) { return code == ECONNRESET || code == EPIPE || code == ENOTCONN || code == ESHUTDOWN; }

}  // namespace

std::string proxyMark() {
  const char* v = std::getenv(kProxyMarkVariable);
  if (!v) return {};
  const std::string token = v;
  // A value that fails the test counts as unset and is not printed: 16 hexadecimal digits pass, 15
  // digits or a single space do not.
  if (token.size() < 16 || token.size() > 128 ||
      token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return {};
  }
  return token + " ";
}

void setPollWaitForTests(PollWait wait) { pollWait.replace(std::move(wait)); }

// An empty result means "go on polling", not "it runs". The order of the checks matters: wake,
// which starts billing, comes last, after every state that needs no wake or must be refused.
Error startIfStopped(const Context& ctx, const WorkstationView& view, const Workstation& ws) {
  const std::string label = displayName(ws);
  if (ws.status == "deleted") return newError(label + " has been deleted");
  if (ws.status == "running" || ws.status == "provisioning") return {};
  if (ws.status == "pending_payment") return newError(label + " is waiting for payment — finish it in the dashboard");
  // In sshProxy, view is fetched after ws, so a running phase there outweighs an older status in
  // ws.
  if (view.runtime && view.runtime->phase == "running") return {};
  const std::string reason = !view.workstation.stopReason.empty() ? view.workstation.stopReason : ws.stopReason;
  if (!reason.empty()) return workspaceStoppedErrorFor(ctx, label, reason, ws);
  say(label + " is asleep. Waking it — GPU time is billed from now.");
  if (Error e = wake(ctx, ws)) return wrapError("could not wake " + label + ": ", e);
  return {};
}

bool proxyAbandoned(pid_t startParent, int inFd) {
  if (::getppid() != startParent) return true;
  // Events 0: only the conditions poll always reports (hang-up, error).
  pollfd p{inFd, 0, 0};
  int n;
  // The zero timeout makes this a glance rather than a wait; an interrupted call is repeated so
  // that a signal is not taken for an answer.
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLHUP);
}

Error awaitReachable(const Context& ctx, const Workstation& ws, Reachable& out,
                     const std::function<bool()>& abandoned) {
  const std::string label = displayName(ws);
  WorkstationView view;
  if (Error e = getWorkstation(ctx, ws, view)) return e;
  // A workspace that is already up returns here without a pause or a message.
  if (readyIn(view, out)) return {};
  if (Error e = startIfStopped(ctx, view, ws)) return e;
  const SystemTime deadline = now() + kWakeLimit;
  const auto interval = pollInterval(kPollInterval);
  std::string lastStage;
  while (now() <= deadline) {
    // The pause comes first because the view was read just above. A true result means ctx ended
    // during it.
    if (pollWait(ctx, interval)) return ctx.err();
    // Nobody is left to connect for: stop asking the service.
    if (abandoned && abandoned())
      return newError("the ssh that started this proxy is gone; stopped waiting for " + label);
    WorkstationView fresh;
    if (Error e = getWorkstation(ctx, ws, fresh)) {
      // Polling cannot help a lost sign-in, a workspace that is gone or a
      // refusal (403 and the other 4xx); a network fault or a 5xx may pass.
      if (isNotFound(e)) return newError(label + " has been deleted");
      if (!pollMayRecover(e)) return e;
      // The end of ctx can itself make the request fail, so it is checked before the failure is
      // treated as passing.
      if (ctx.done()) return ctx.err();
      continue;
    }
    if (fresh.workstation.status == "deleted") return newError(label + " has been deleted");
    // Printed only on a change: booting, booting, starting_desktop gives two lines, not three.
    if (fresh.runtime && !fresh.runtime->stage.empty() && fresh.runtime->stage != lastStage) {
      lastStage = fresh.runtime->stage;
      say(stageText(lastStage) + "…");
    }
    if (readyIn(fresh, out)) {
      say("ready.");
      return {};
    }
  }
  return newError(label + " did not come up within 8m0s — check the dashboard");
}

// Every dial failure is retried until the window closes, whatever its cause; the last one becomes
// the reported reason.
Error dialWithRetry(const Context& ctx, const std::string& address, TcpConn& out) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectWindow;
  Error last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = dialTcp(ctx, address, kConnectTimeout, out);
    if (!last) return {};
    if (ctx.done() || ctx.waitFor(kConnectPause)) return ctx.err();
  }
  return wrapError("could not reach " + address + ": ", last);
}

// One thread and one buffer serve both directions. Each chunk is written out before the next poll,
// so a slow receiver holds back reading instead of letting data pile up.
Error shuttle(const Context& ctx, TcpConn& conn, int inFd, int outFd, std::chrono::milliseconds drainLimit) {
  const int sock = conn.fd();
  // Ctrl-C or SIGTERM ends the copy too: a proxy whose ssh is stuck must
  // still go when asked.
  ContextWakeFd wake(ctx);
  const WriteSink out = writeSinkFor(outFd), server{sock, true};
  bool inOpen = true;
  std::chrono::steady_clock::time_point drainUntil{};
  char buf[64 * 1024];
  for (;;) {
    if (ctx.done()) return ctx.err();
    // poll skips a negative descriptor, so after input ends the slot stays in place and the
    // indexes 0, 1 and 2 keep their meaning.
    pollfd p[3] = {{sock, POLLIN, 0}, {inOpen ? inFd : -1, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int timeout = -1;
    if (!inOpen) {
      // The limit runs from the end of input and arriving data does not extend it: with 30 s, a
      // pass 12 s later waits at most 18000 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      timeout = int(left.count());
    }
    int n = ::poll(p, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return newError(std::string("poll: ") + std::strerror(errno));
    }
    if (n == 0) continue;
    if (p[2].revents & POLLIN) return ctx.err();
    // Hang-up and error are read as well, so that recv can hand over remaining bytes first and
    // then report the end or the error code.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::recv(sock, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        if (closedConnection(errno)) return {};
        return newError(std::string("read tcp: ") + std::strerror(errno));
      }
      if (r == 0) return {};  // the server closed: the session is over
      if (int code = writeAll(out, buf, size_t(r), wake.fd())) {
        if (code == ECANCELED) return ctx.err();
        if (code == EPIPE) return {};  // OpenSSH went away: nothing left to deliver
        return fileError("write", "standard output", code);
      }
    }
    // A pipe whose writer has closed may report only a hang-up; the read is what turns that into
    // the zero that ends input.
    if (inOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(inFd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (r < 0) return newError(std::string("read: ") + std::strerror(errno));
        // Our side is done; the server may still have bytes for us.
        ::shutdown(sock, SHUT_WR);
        inOpen = false;
        drainUntil = std::chrono::steady_clock::now() + drainLimit;
        continue;
      }
      if (int code = writeAll(server, buf, size_t(r), wake.fd())) {
        if (code == ECANCELED) return ctx.err();
        if (closedConnection(code)) return {};
        return newError(std::string("write tcp: ") + std::strerror(code));
      }
    }
  }
}

Error sshProxy(const Context& ctx, const std::string& workspaceArg, const std::string& portText) {
  Workstation ws;
  if (Error e = resolve(ctx, workspaceArg, ws)) return e;
  Reachable where;
  const pid_t parent = ::getppid();
  if (Error e = awaitReachable(ctx, ws, where, [parent] { return proxyAbandoned(parent, 0); })) return e;
  int port = where.port;
  // At most five digits reach stoi, so it cannot overflow. "2222" replaces the port found, while
  // "0", "70000" and "ssh" leave it as it was.
  if (!portText.empty() && portText.size() < 6 && portText.find_first_not_of("0123456789") == std::string::npos) {
    int p = std::stoi(portText);
    if (p > 0 && p <= 65535) port = p;
  }
  if (port == 0) port = kDefaultSSHPort;
  const std::string address = joinHostPort(where.nodeIP, port);
  TcpConn conn;
  if (Error e = dialWithRetry(ctx, address, conn)) return e;
  Error e = shuttle(ctx, conn, 0, 1);
  conn.close();
  return e;
}

namespace {
Error sshProxyCommand(const Context& ctx, const std::vector<std::string>& words) {
  return sshProxy(ctx, words.empty() ? std::string() : words[0], words.size() > 1 ? words[1] : std::string());
}
const CommandRegistration kSSHProxy("ssh proxy", sshProxyCommand);
}  // namespace

}  // namespace pelora::cli
