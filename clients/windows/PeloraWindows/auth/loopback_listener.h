// Receives the identity provider's redirect at the end of a browser sign-in:
// listens on 127.0.0.1 and [::1] and the redirect's port, takes "code", "state" and
// "error" from the query of the callback request, and hands them over as a
// JSON text. The browser's connection is held until the sign-in knows its
// outcome (Finish), so the page it shows tells the truth.
//
// The sign-in address, and with it the state, is on the browser's command
// line, where every local user can read it: no callback ends the sign-in but
// one whose code is taken. A callback that carries the state and "error=" is
// answered at once with its page and the wait goes on; a code the sign-in
// cannot use is answered by NextAsync, which waits for the next one. Either
// way the listen ends at its time limit, Stop, a cancel or Finish.
//
//   auto listener = std::make_shared<LoopbackListener>();
//   auto listen = listener->ListenAsync(8765, state);   // bound when this returns
//   if (!listener->Bound()) ... fail now: the port is someone else's
//   ... open the browser; on failure listener->Stop() frees the port at once
//   ListenResult r = ParseListenResult(co_await listen);
//   ... exchange the code; refused: r = ParseListenResult(co_await listener->NextAsync(...))
//   listener->Finish(SignInPage::SignedIn);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async.h"

namespace pelora::auth {

struct ListenResult {
  bool ok = false;
  std::wstring code;
  std::wstring state;
  std::wstring error;
};

// How long a listen waits for the browser, on the platform clock.
inline constexpr std::chrono::seconds kListenTimeout{180};
// How long a connection has for its whole request line, on the platform
// clock; a browser sends it at once.
inline constexpr std::chrono::seconds kRequestDeadline{5};
// Connections whose request line is awaited at once; one more drops the
// oldest that has sent nothing yet, else the oldest. A connection whose
// request line has arrived by the time it is handed over is read at once and
// does not count.
inline constexpr size_t kMaxReading = 64;

// What the browser is shown when the sign-in ends.
enum class SignInPage { SignedIn, Canceled, Failed };

class LoopbackListener {
 public:
  LoopbackListener();
  // Answers a browser still waiting with the failure page and ends the listen.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Binds 127.0.0.1:port and [::1]:port (where the computer has IPv6) before
  // it returns, then waits (at most kListenTimeout) for the first complete
  // callback to "/callback" whose state is expected_state and which carries a
  // code. Other requests (a site icon, a callback with another state or
  // none) are answered and ignored; one with the state and "error=" (or
  // neither a code nor an error) is answered with its page and remembered.
  // Gives the callback's result as JSON text. When the port could not be
  // bound, the listen was stopped or timed out: the result of the last
  // callback that failed, or the empty text. One listen per object.
  platform::IAsyncOperation<std::wstring> ListenAsync(int32_t port, std::wstring expected_state);
  // Answers the callback that was handed over with page (and message), and
  // waits for the next one as ListenAsync does, within the same time limit.
  platform::IAsyncOperation<std::wstring> NextAsync(SignInPage page, const std::wstring& message = {});
  // Whether ListenAsync holds the port on every loopback address; false before
  // it and when another program had taken it.
  bool Bound() const;
  // Ends the listen now; the port is free when this returns.
  void Stop();
  // Ends the listen, shows the browser of the accepted callback the outcome
  // and closes its connection; message is shown on the failure page.
  // Callbacks still waiting their turn get the failure page. Later calls do
  // nothing.
  void Finish(SignInPage page, const std::wstring& message = {});

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

std::wstring ListenResultToJson(const ListenResult& result);
// Empty text: "listener_failed"; not a JSON object: "parse_failed".
ListenResult ParseListenResult(const std::wstring& text);
// The query of a request line ("GET /callback?code=x HTTP/1.1"), without "?".
std::wstring QueryFromRequestLine(std::string_view request_line);
// The path of a request line's target, before any "?".
std::wstring PathFromRequestLine(std::string_view request_line);
// Pieces split at "&", keys and values decoded; the last occurrence wins.
std::map<std::wstring, std::wstring> ParseQuery(const std::wstring& query);
// "+" is a space, "%XX" one code unit; anything else is copied.
std::wstring PercentDecode(const std::wstring& text);
// "error" wins over "code"; neither gives "no_code".
ListenResult ListenResultFromQuery(const std::map<std::wstring, std::wstring>& query);
// The whole HTTP reply (status line, headers, HTML page) for an outcome.
std::string SignInReply(SignInPage page, const std::wstring& message = {});

}  // namespace pelora::auth
