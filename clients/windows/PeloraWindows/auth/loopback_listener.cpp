#include "PeloraWindows/auth/loopback_listener.h"

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "PeloraWindows/auth/result_text.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/net/stream_socket.h"
#include "platform/strings.h"
#include "platform/threadpool.h"

namespace pelora::auth {

namespace {
using platform::StreamSocket;
using platform::StreamSocketListener;
using platform::to_utf8;
using platform::to_wide;

constexpr size_t kMaxRequestLine = 2048;
constexpr const wchar_t* kCallbackPath = L"/callback";

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Page(const char* badge_colour, const char* badge, const std::string& heading, const std::string& line,
                 bool close_tab) {
  std::string html =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Pelora</title><style>"
      "html,body{margin:0;height:100%;background:#1b1b1b;color:#fff;"
      "font-family:'Segoe UI',system-ui,-apple-system,Roboto,Helvetica,Arial,sans-serif}"
      "body{display:flex;align-items:center;justify-content:center}"
      ".card{text-align:center;padding:32px 40px;max-width:90vw}"
      ".badge{width:52px;height:52px;border-radius:50%;margin:0 auto 16px;display:flex;align-items:center;"
      "justify-content:center;font-size:28px;color:#fff;background:";
  html += badge_colour;
  html +=
      "}h1{font-size:22px;font-weight:600;margin:0 0 8px}p{color:#9a9a9a;margin:0}</style></head><body>"
      "<div class=\"card\"><div class=\"badge\">";
  html += badge;
  html += "</div><h1>" + HtmlEscape(heading) + "</h1><p>" + HtmlEscape(line) + "</p></div>";
  if (close_tab) html += "<script>setTimeout(function(){try{window.close();}catch(e){}},200);</script>";
  html += "</body></html>";
  return html;
}

std::string Reply(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n" +
         body;
}

// Answers on the event loop, then closes: a peer that does not read holds
// nothing. It goes on off the caller's thread, which may be the UI thread.
platform::fire_and_forget AnswerAndClose(std::shared_ptr<StreamSocket> socket, std::string reply) {
  co_await platform::resume_background();
  try {
    co_await socket->WriteAsync(std::move(reply));
  } catch (const platform::hresult_error&) {
    // The browser left; nothing to show.
  }
  socket->Close();
}
}  // namespace

struct LoopbackListener::Shared : std::enable_shared_from_this<LoopbackListener::Shared> {
  // Binds and arms the time-out; false when the port cannot be bound.
  bool Begin(int32_t port, std::wstring state);
  // Ends the listen: stops accepting, drops what is being read and answers
  // the callbacks still waiting. Gives the result of the last callback
  // that failed (an "error=" one), or the empty text.
  std::wstring End();

  std::mutex mu;
  bool started = false;
  bool bound = false;    // every address of the listen is bound
  bool ended = false;    // the time limit, Stop, a cancel or the end of the sign-in
  bool handed = false;   // a callback's result is ready for the wait
  std::wstring result;   // that result
  std::wstring failure;  // the result of the last callback that failed
  std::wstring expected_state;
  std::shared_ptr<StreamSocket> browser;  // the callback handed over, until its answer
  // Callbacks with this sign-in's code that came while another one was handed
  // over, oldest first, with their results.
  std::deque<std::pair<std::shared_ptr<StreamSocket>, std::wstring>> queued;
  // Connections whose request line is still coming, oldest first, each with its deadline and
  // whether any of it has come yet.
  struct Reading {
    uint64_t id = 0;
    std::shared_ptr<StreamSocket> socket;
    platform::Clock::TimerId deadline = 0;
    bool heard = false;
  };
  std::deque<Reading> reading;
  uint64_t next_reading = 1;
  // One per loopback address, with its handler's token.
  std::vector<std::pair<std::shared_ptr<StreamSocketListener>, int64_t>> listeners;
  std::coroutine_handle<> waiter;
  platform::Clock::TimerId timer = 0;
  std::shared_ptr<platform::Clock> clock;

  // Lets the waiting listen look again (a callback was handed over, or the listen ended).
  void Wake() {
    std::coroutine_handle<> h;
    {
      std::lock_guard lk(mu);
      h = waiter;
      waiter = {};
    }
    if (h) platform::thread_pool_post([h] { h.resume(); });
  }

  // The listen is over: nothing more is handed over.
  void MarkEnded() {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    Wake();
  }

  // Stops accepting and drops every connection still being read.
  void CloseListeners() {
    decltype(listeners) ls;
    decltype(reading) rs;
    {
      std::lock_guard lk(mu);
      ls = listeners;
      rs.swap(reading);
    }
    for (auto& [l, token] : ls) {
      l->ConnectionReceived(token);
      l->Close();
    }
    for (auto& r : rs) Drop(r);
  }

  void Drop(const Reading& r) {
    if (r.deadline) clock->cancel(r.deadline);
    r.socket->Close();
  }

  // Takes a connection out of the ones being read; nothing when it was dropped already.
  std::optional<Reading> Remove(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = std::find_if(reading.begin(), reading.end(), [&](const Reading& x) { return x.id == id; });
    if (it == reading.end()) return std::nullopt;
    Reading r = std::move(*it);
    reading.erase(it);
    return r;
  }

  // Its line has come: false when it was dropped already.
  bool StopReading(uint64_t id) {
    std::optional<Reading> r = Remove(id);
    if (r && r->deadline) clock->cancel(r->deadline);
    return r.has_value();
  }

  // Its deadline, the timer that calls this, has passed.
  void DropReading(uint64_t id) {
    if (std::optional<Reading> r = Remove(id)) r->socket->Close();
  }

  // Called on a pool thread for each accepted connection. Every program on
  // this computer can connect: the request line must come whole within
  // kRequestDeadline, and past kMaxReading connections at once one is dropped,
  // so neither slow nor silent connections can keep the browser's redirect
  // from being read or use up the program's descriptors.
  void Handle(const std::shared_ptr<StreamSocket>& socket) {
    {
      std::lock_guard lk(mu);
      if (ended) {
        socket->Close();  // the sign-in is over: dropped unread
        return;
      }
    }
    ReadRequest(shared_from_this(), socket);
  }

  // Counts a connection among the ones being read, dropping one when there
  // are too many: the oldest that has sent nothing, else the oldest. Its id,
  // or 0 when the listen has ended.
  uint64_t Count(const std::shared_ptr<StreamSocket>& socket, bool heard) {
    std::optional<Reading> dropped;
    uint64_t id;
    {
      std::lock_guard lk(mu);
      if (ended) {
        socket->Close();
        return 0;
      }
      if (reading.size() >= kMaxReading) {
        auto victim = std::find_if(reading.begin(), reading.end(), [](const Reading& r) { return !r.heard; });
        if (victim == reading.end()) victim = reading.begin();
        dropped = std::move(*victim);
        reading.erase(victim);
      }
      id = next_reading++;
      reading.push_back({id, socket, 0, heard});
    }
    if (dropped) Drop(*dropped);
    std::weak_ptr<Shared> weak = weak_from_this();
    platform::Clock::TimerId deadline = clock->schedule_after(kRequestDeadline, [weak, id] {
      if (auto shared = weak.lock()) shared->DropReading(id);
    });
    bool armed = false;
    {
      std::lock_guard lk(mu);
      for (auto& r : reading) {
        if (r.id == id) {
          r.deadline = deadline;
          armed = true;
        }
      }
    }
    if (!armed) clock->cancel(deadline);  // dropped meanwhile
    return id;
  }

  // Part of its request line has come.
  void Heard(uint64_t id) {
    std::lock_guard lk(mu);
    for (auto& r : reading)
      if (r.id == id) r.heard = true;
  }

  static platform::fire_and_forget ReadRequest(std::shared_ptr<Shared> self, std::shared_ptr<StreamSocket> socket) {
    std::string line;
    uint64_t id = 0;  // counted among the ones being read
    try {
      while (line.size() < kMaxRequestLine) {
        platform::IAsyncOperation<std::string> load = socket->LoadAsync(kMaxRequestLine - line.size());
        // A connection whose request has arrived is read at once and never
        // counts: no number of newer ones can push it out before it is taken.
        if (id == 0 && load.Status() == platform::AsyncStatus::Started) {
          id = self->Count(socket, !line.empty());
          if (id == 0) co_return;  // the listen ended: closed already
        }
        std::string got = co_await load;
        if (got.empty()) break;
        line += got;
        if (size_t end = line.find("\r\n"); end != std::string::npos) {
          line.resize(end);
          break;
        }
        if (id != 0) self->Heard(id);
      }
    } catch (const platform::hresult_error&) {
      if (id != 0) self->StopReading(id);
      socket->Close();
      co_return;
    }
    // Dropped (its deadline, a newer connection, the end of the listen): closed already.
    if (id != 0 && !self->StopReading(id)) co_return;
    self->Take(socket, line);
  }

  void Take(const std::shared_ptr<StreamSocket>& socket, const std::string& line) {
    if (PathFromRequestLine(line) != kCallbackPath) {
      AnswerAndClose(socket, Reply("404 Not Found", ""));
      return;
    }
    auto query = ParseQuery(QueryFromRequestLine(line));
    // Any program on this computer, and any web page the browser shows, can
    // send a callback; only one carrying this sign-in's state may end it.
    // Others (a guess, a stale tab of an earlier sign-in) are answered and
    // the wait goes on for the real redirect.
    auto st = query.find(L"state");
    if (st == query.end() || st->second != expected_state) {
      AnswerAndClose(socket, Reply("400 Bad Request", Page("#d73a49", "&#10005;", "Sign-in didn't complete",
                                                           "This sign-in link is not the one Pelora is waiting for. "
                                                           "Return to Pelora and try again.",
                                                           false)));
      return;
    }
    ListenResult r = ListenResultFromQuery(query);
    if (!r.ok) {
      // The state is on the browser's command line, which every local user
      // can read: a failure that carries it is shown in the browser but ends
      // nothing, and the wait goes on. It is what the listen gives when no
      // code comes in time.
      const bool canceled = r.error == L"access_denied" || r.error == L"canceled";
      {
        std::lock_guard lk(mu);
        failure = ListenResultToJson(r);
      }
      AnswerAndClose(socket, SignInReply(canceled ? SignInPage::Canceled : SignInPage::Failed));
      return;
    }
    std::unique_lock lk(mu);
    if (ended) {
      lk.unlock();
      AnswerAndClose(socket, SignInReply(SignInPage::Failed));
      return;
    }
    if (browser) {
      // Another code is being tried: this one waits its turn.
      std::pair<std::shared_ptr<StreamSocket>, std::wstring> pushed_out;
      if (queued.size() >= kMaxReading) {
        pushed_out = std::move(queued.front());
        queued.pop_front();
      }
      queued.emplace_back(socket, ListenResultToJson(r));
      lk.unlock();
      if (pushed_out.first) AnswerAndClose(pushed_out.first, SignInReply(SignInPage::Failed));
      return;
    }
    browser = socket;
    result = ListenResultToJson(r);
    handed = true;
    lk.unlock();
    Wake();
  }

  // Answers the callback handed over and hands over the next one waiting, if any.
  void Answer(SignInPage page, const std::wstring& message) {
    std::shared_ptr<StreamSocket> s;
    bool next = false;
    {
      std::lock_guard lk(mu);
      s = std::move(browser);
      browser.reset();
      if (!ended && !queued.empty()) {
        browser = std::move(queued.front().first);
        result = std::move(queued.front().second);
        queued.pop_front();
        handed = true;
        next = true;
      }
    }
    if (s) AnswerAndClose(s, SignInReply(page, message));
    if (next) Wake();
  }
};

namespace {
struct WakeAwaiter {
  explicit WakeAwaiter(std::shared_ptr<LoopbackListener::Shared> shared) : s(std::move(shared)) {}
  std::shared_ptr<LoopbackListener::Shared> s;
  bool await_ready() {
    std::lock_guard lk(s->mu);
    return s->handed || s->ended;
  }
  bool await_suspend(std::coroutine_handle<> h) {
    std::lock_guard lk(s->mu);
    if (s->handed || s->ended) return false;
    s->waiter = h;
    return true;
  }
  void await_resume() const noexcept {}
  std::function<void()> cancel_hook() const {
    return [s = s] { s->MarkEnded(); };
  }
};

platform::IAsyncOperation<std::wstring> Nothing() { co_return std::wstring(); }

// Waits for a callback to be handed over, the time-out, Stop or a cancel; at
// any of the last three ends the listen.
platform::IAsyncOperation<std::wstring> WaitForCallback(std::shared_ptr<LoopbackListener::Shared> s) {
  bool canceled = false;
  try {
    co_await WakeAwaiter(s);
  } catch (const platform::hresult_error&) {  // the cancel the wait is resumed with
    canceled = true;
  }
  std::optional<std::wstring> handed;
  if (!canceled) {
    std::lock_guard lk(s->mu);
    if (s->handed) {
      s->handed = false;
      handed = s->result;
    }
  }
  // Returned with the lock let go: whoever awaits this may answer at once.
  if (handed) co_return *handed;
  std::wstring result = s->End();
  if (canceled) throw platform::hresult_canceled();
  co_return result;
}
}  // namespace

LoopbackListener::LoopbackListener() : shared_(std::make_shared<Shared>()) {}

LoopbackListener::~LoopbackListener() {
  Stop();
  Finish(SignInPage::Failed);
}

platform::IAsyncOperation<std::wstring> LoopbackListener::ListenAsync(int32_t port, std::wstring expected_state) {
  // Bound here, before the caller opens the browser.
  if (!shared_->Begin(port, std::move(expected_state))) return Nothing();
  return WaitForCallback(shared_);
}

platform::IAsyncOperation<std::wstring> LoopbackListener::NextAsync(SignInPage page, const std::wstring& message) {
  shared_->Answer(page, message);
  return WaitForCallback(shared_);
}

bool LoopbackListener::Shared::Begin(int32_t port, std::wstring state) {
  {
    std::lock_guard lk(mu);
    if (started) return false;  // one listen per object
    started = true;
    expected_state = std::move(state);
  }
  clock = platform::current_clock();  // before the first connection's deadline
  std::weak_ptr<Shared> weak = weak_from_this();
  // The redirect names localhost, which a browser may resolve to either
  // loopback address: both are held, so no other user can take the one left
  // free and be handed the code.
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto l = std::make_shared<StreamSocketListener>();
    int64_t token = l->ConnectionReceived([weak](std::shared_ptr<StreamSocket> socket) {
      if (auto shared = weak.lock()) shared->Handle(socket);
    });
    {
      std::lock_guard lk(mu);
      listeners.emplace_back(l, token);
    }
    try {
      l->BindEndpoint(host, std::to_string(port));
    } catch (const platform::hresult_error& e) {
      // A computer without IPv6 has no [::1] to take, nor to be taken from.
      const bool no_such_address =
          std::string_view(host) == "::1" && (e.code() == platform::hresult_from_errno(EADDRNOTAVAIL) ||
                                              e.code() == platform::hresult_from_errno(EAFNOSUPPORT));
      if (no_such_address) continue;
      // Taken, typically by another sign-in of either program.
      CloseListeners();
      std::lock_guard lk(mu);
      ended = true;
      return false;
    }
  }
  timer = clock->schedule_after(kListenTimeout, [weak] {
    if (auto shared = weak.lock()) shared->MarkEnded();
  });
  std::lock_guard lk(mu);
  bound = true;
  return true;
}

std::wstring LoopbackListener::Shared::End() {
  if (clock) clock->cancel(timer);
  decltype(queued) left;
  {
    std::lock_guard lk(mu);
    ended = true;
    left.swap(queued);
  }
  CloseListeners();
  for (auto& [socket, unused] : left) AnswerAndClose(socket, SignInReply(SignInPage::Failed));
  std::lock_guard lk(mu);
  return failure;
}

void LoopbackListener::Stop() {
  shared_->MarkEnded();
  shared_->End();
}

bool LoopbackListener::Bound() const {
  std::lock_guard lk(shared_->mu);
  return shared_->bound;
}

void LoopbackListener::Finish(SignInPage page, const std::wstring& message) {
  shared_->MarkEnded();
  shared_->End();
  shared_->Answer(page, message);
}

std::wstring ListenResultToJson(const ListenResult& r) {
  return WriteResultText(r.ok, {{"code", &r.code}, {"state", &r.state}, {"error", &r.error}});
}

ListenResult ParseListenResult(const std::wstring& text) {
  ListenResult r;
  if (text.empty()) {
    r.error = L"listener_failed";
    return r;
  }
  if (!ReadResultText(text, r.ok, {{"code", &r.code}, {"state", &r.state}, {"error", &r.error}})) {
    r.error = L"parse_failed";
  }
  return r;
}

namespace {
// The request target between the first and the second space; empty when either is missing.
std::string_view TargetOf(std::string_view line) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return line.substr(first + 1, second - first - 1);
}
std::wstring Widen(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char c : bytes) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}
}  // namespace

std::wstring QueryFromRequestLine(std::string_view line) {
  std::string_view target = TargetOf(line);
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  return Widen(target.substr(q + 1));
}

std::wstring PathFromRequestLine(std::string_view line) {
  std::string_view target = TargetOf(line);
  return Widen(target.substr(0, target.find('?')));
}

std::map<std::wstring, std::wstring> ParseQuery(const std::wstring& query) {
  std::map<std::wstring, std::wstring> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find(L'&', start);
    if (end == std::wstring::npos) end = query.size();
    std::wstring piece = query.substr(start, end - start);
    if (!piece.empty()) {
      size_t eq = piece.find(L'=');
      std::wstring key = PercentDecode(piece.substr(0, eq));
      std::wstring value = eq == std::wstring::npos ? std::wstring() : PercentDecode(piece.substr(eq + 1));
      out[key] = value;
    }
    start = end + 1;
  }
  return out;
}

std::wstring PercentDecode(const std::wstring& text) {
  auto hex = [](wchar_t c) -> int {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
  };
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c == L'+') {
      out += L' ';
    } else if (c == L'%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<wchar_t>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

ListenResult ListenResultFromQuery(const std::map<std::wstring, std::wstring>& query) {
  ListenResult r;
  if (auto e = query.find(L"error"); e != query.end()) {
    r.error = e->second;
    return r;
  }
  if (auto c = query.find(L"code"); c != query.end()) {
    r.ok = true;
    r.code = c->second;
    if (auto s = query.find(L"state"); s != query.end()) r.state = s->second;
    return r;
  }
  r.error = L"no_code";
  return r;
}

std::string SignInReply(SignInPage page, const std::wstring& message) {
  switch (page) {
    case SignInPage::SignedIn:
      return Reply("200 OK", Page("#2ea043", "&#10003;", "You're signed in",
                                  "You can close this tab and return to Pelora.", true));
    case SignInPage::Canceled:
      return Reply("200 OK", Page("#6e7681", "&#8211;", "Sign-in canceled",
                                  "You can close this tab and return to Pelora.", false));
    case SignInPage::Failed:
      break;
  }
  std::string line = message.empty() ? "Return to Pelora and try again." : to_utf8(message);
  return Reply("200 OK", Page("#d73a49", "&#10005;", "Sign-in didn't complete", line, false));
}

}  // namespace pelora::auth
