#include <cerrno>
#include <iostream>
#include <regex>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "cli/auth.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/text.h"

namespace pelora::cli {

namespace {
struct Handover {
  std::string refresh_token;
};
Error decodeJson(const json::Value& v, Handover& h) {
  json::ObjectReader r(v);
  r.field("refresh_token", h.refresh_token);
  return r.error();
}

// The text of the first JSON value on fd, read a byte at a time so that
// nothing after it is taken from the caller's stream. Gives way to the
// context while it waits (a stalled writer or a terminal), and ends at
// kMaxHandover bytes.
Error readHandover(const Context& ctx, int fd, std::string& text) {
  ContextWakeFd wake(ctx);
  json::FirstValueScanner scan;
  for (;;) {
    if (Error e = ctx.err()) return e;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(p, wake.fd() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("poll", "standard input", errno);
    }
    if (wake.fd() >= 0 && (p[1].revents & POLLIN)) return ctx.err();
    if (p[0].revents == 0) continue;
    if (p[0].revents & POLLNVAL) return newError("standard input is closed");
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fileError("read", "standard input", errno);
    }
    if (got == 0) return {};
    json::FirstValueScanner::Step step = scan.push(c);
    if (step == json::FirstValueScanner::Step::EndedBefore) return {};
    if (text.size() >= kMaxHandover) {
      return newError("more than " + std::to_string(kMaxHandover >> 10) + " KiB, far more than " +
                      "{\"refresh_token\": \"...\"} takes");
    }
    text += c;
    if (step == json::FirstValueScanner::Step::Last) return {};
  }
}

// "parse error at line 1, column 4" of the parser's text, without what it
// read; "a syntax error" when the text gives no place.
std::string whereParseFailed(const Error& e) {
  static const std::regex place(R"(^parse error at line \d+, column \d+)");
  const std::string text = e.text();
  std::smatch m;
  if (std::regex_search(text, m, place)) return m.str();
  return "a syntax error";
}

}  // namespace

Error authImport(const Context& ctx, int inFd) {
  std::string text;
  if (Error e = readHandover(ctx, inFd, text)) {
    if (ctx.done()) return ctx.err();  // interrupted: exit 130, nothing said
    return wrapError("reading the credentials on stdin: ", e);
  }
  json::Value v;
  Handover h;
  if (Error e = json::parse(text, v)) {
    if (isError(e, json::errEndOfInput())) return wrapError("reading the credentials on stdin: ", e);
    // The parser's text quotes what it read last, which here is the token
    // itself (and the desktop program keeps and shows this message): say
    // only where the input went wrong.
    return newError("reading the credentials on stdin: not JSON (" + whereParseFailed(e) + ")");
  }
  if (Error e = decodeJson(v, h)) return wrapError("reading the credentials on stdin: ", e);
  if (trimSpace(h.refresh_token).empty()) return newError("stdin must carry {\"refresh_token\": \"...\"}");
  Tokens t;
  Error refused;
  Error e = exchangeAndSave(
      ctx,
      [&](Tokens& out) {
        // The token goes as it was handed over, surrounding blanks included.
        if ((refused = exchange(ctx, refreshForm(h.refresh_token), out))) return refused;
        if (out.refresh.empty()) out.refresh = h.refresh_token;
        return Error();
      },
      t);
  // Whatever went wrong, the sign-in stored before (if any) stays.
  if (refused) {
    if (errorAs<TokenEndpointError>(refused)) return wrapError("the handed-over session was refused: ", refused);
    return wrapError("could not take over the session: ", refused);
  }
  if (e) return e;
  std::cerr << signedInLine(t) << "\n";
  return {};
}

}  // namespace pelora::cli
