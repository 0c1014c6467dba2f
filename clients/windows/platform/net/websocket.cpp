#include "platform/net/websocket.h"

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/debug.h"
#include "platform/detail/handler_list.h"
#include "platform/net/http_client.h"
#include "platform/strings.h"

namespace pelora::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// One deadline shared by the TCP connect, the TLS handshake and the websocket upgrade; it starts
// once the name is resolved.
constexpr auto kConnectLimit = std::chrono::seconds(60);

struct Address {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

// The address without its query, for error texts: a feed's query carries its access token.
std::wstring Shown(const std::string& uri) { return to_wide(uri.substr(0, uri.find('?'))); }

Address ParseAddress(const std::string& uri) {
  Address a;
  std::string rest;
  if (uri.rfind("wss://", 0) == 0) {
    a.secure = true;
    rest = uri.substr(6);
  } else if (uri.rfind("ws://", 0) == 0) {
    rest = uri.substr(5);
  } else {
    throw hresult_invalid_argument(L"A websocket address begins with ws:// or wss://: " + Shown(uri));
  }
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  a.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!a.target.empty() && a.target.front() == '?') a.target = "/" + a.target;
  if (authority.find('@') != std::string::npos || authority.empty())
    throw hresult_invalid_argument(L"The websocket address has no usable host: " + Shown(uri));
  std::string port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos)
      throw hresult_invalid_argument(L"The websocket address is not valid: " + Shown(uri));
    a.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    // Without a colon, npos makes substr return the whole authority, and port stays empty for the
    // default below.
    size_t colon = authority.rfind(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  // A space or line break in the target would break up the request line of the handshake.
  if (a.host.empty() || a.target.find_first_of(" \r\n") != std::string::npos)
    throw hresult_invalid_argument(L"The websocket address is not valid: " + Shown(uri));
  if (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos)
    throw hresult_invalid_argument(L"The websocket port is not valid: " + Shown(uri));
  // Covers a missing port and an empty one, as in "host:".
  a.port = port.empty() ? (a.secure ? "443" : "80") : port;
  a.host_header = authority;
  return a;
}

// Timeouts and cancellations are told apart first, since they can strike at any stage; only then
// does the stage choose the code.
int32_t CodeFor(const beast::error_code& ec, int stage) {
  // stage: 0 resolve, 1 connect, 2 TLS, 3 websocket handshake
  if (ec == beast::error::timeout) return WININET_E_TIMEOUT;
  if (ec == asio::error::operation_aborted) return E_CANCELED;
  switch (stage) {
    case 0:
      return WININET_E_NAME_NOT_RESOLVED;
    case 1:
      return WININET_E_CANNOT_CONNECT;
    case 2:
      // An error raised by the TLS library itself counts as a certificate failure; a transport
      // error during the handshake, such as a reset, becomes a channel error.
      return ec.category() == asio::error::get_ssl_category() ? WININET_E_INVALID_CA : WININET_E_SECURITY_CHANNEL_ERROR;
    default:
      return WININET_E_INVALID_SERVER_RESPONSE;
  }
}

// One queued frame. With close set, text is the close reason and code its status; for a message,
// code is not used.
struct Outgoing {
  bool close = false;
  uint16_t code = 1000;
  std::string text;
};

}  // namespace

// The state shared by the owner, the coroutines, the posted tasks and the thread. Each holds its
// own shared_ptr, so the state outlives a MessageWebSocket destroyed while work is still pending.
struct MessageWebSocket::Impl : std::enable_shared_from_this<MessageWebSocket::Impl> {
  // Moves forward only: Idle, Connecting, Open, Ended. A failed connect skips Open, and Close on
  // an idle socket goes straight to Ended.
  enum class State { Idle, Connecting, Open, Ended };

  std::mutex mu;
  State state = State::Idle;
  // Cleared by the destructor; both loops' events check it under mu before they collect handlers.
  bool events_on = true;
  bool close_requested = false;   // Close before or during the connect: close once connected
  bool cancel_requested = false;  // the connect was canceled (or the socket destroyed)
  bool destroyed = false;
  Outgoing pending_close;
  // Fixed once the state leaves Idle, because SetRequestHeader then refuses; that is why Handshake
  // can read it without the lock.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string trusted_pem;
  detail::HandlerList<MessageHandler> on_message;
  detail::HandlerList<ClosedHandler> on_closed;

  asio::io_context ioc{1};
  // Keeps the background thread for the socket's lifetime, so that whatever the owner posts
  // runs; released by the destructor.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<asio::steady_timer> linger;  // the destructor's wait for a close answer
  std::optional<ssl::context> tls;
  std::thread thread;

  // Exactly one of these lives once connecting has begun; touched only on the io thread.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  std::deque<Outgoing> queue;
  // True while a WriteLoop exists; a second one would overlap writes, and a Beast stream allows
  // only one at a time.
  bool writing = false;
  bool close_sent = false;
  bool finished = false;

  bool Canceled() {
    std::lock_guard lock(mu);
    return cancel_requested;
  }

  // One of the two streams must exist; Abort checks that before calling.
  tcp::socket& Lowest() {
    return plain ? beast::get_lowest_layer(*plain).socket() : beast::get_lowest_layer(*secure).socket();
  }

  // Closing the socket makes pending operations complete with an error, which is how the
  // coroutines get to unwind. Errors are ignored because the socket may be unconnected or already
  // closed, so repeated calls do no harm.
  void Abort() {
    beast::error_code ignored;
    if (!plain && !secure) return;
    Lowest().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close(ignored);
  }

  template <class WS>
  awaitable<void> Handshake(WS& ws, const Address& a, beast::error_code& ec) {
    // The headers are copied into the decorator, which Beast calls while it builds the upgrade
    // request. insert adds rather than replaces, so a name set twice is sent twice.
    ws.set_option(websocket::stream_base::decorator([hdrs = headers](websocket::request_type& req) {
      for (const auto& [name, value] : hdrs) req.insert(name, value);
    }));
    co_await ws.async_handshake(a.host_header, a.target, asio::redirect_error(use_awaitable, ec));
  }

  // Runs the connect steps in order, with stage telling CodeFor which one failed. A failed step
  // settles done through fail and returns; success settles it before reading starts, since the
  // coroutine then lives as long as the connection. The address is taken by value because the
  // caller's copy may be gone by the first resume.
  awaitable<void> ConnectFlow(Address a, std::shared_ptr<std::promise<void>> done) {
    auto self = shared_from_this();
    beast::error_code ec;
    int stage = 0;
    // Captures ec and stage by reference, so it reports their values at the moment of failure.
    // State becomes Ended before the promise is settled, so the caller already sees it when
    // Connect throws.
    auto fail = [&](std::wstring what) {
      int32_t code = CodeFor(ec, stage);
      std::wstring text = what + L": " + to_wide(ec.message());
      {
        std::lock_guard lock(mu);
        state = State::Ended;
        // A cancel closes the socket under whatever step is running, which can surface as some
        // other error; the flag makes it a cancellation all the same.
        if (cancel_requested) code = E_CANCELED;
      }
      Abort();
      if (code == E_CANCELED)
        done->set_exception(std::make_exception_ptr(hresult_canceled()));
      else
        done->set_exception(std::make_exception_ptr(hresult_error(code, text)));
    };

    tcp::resolver resolver(ioc);
    auto results = co_await resolver.async_resolve(a.host, a.port, asio::redirect_error(use_awaitable, ec));
    // While resolving there is no stream for Abort to close, so a cancel at that stage is noticed
    // only through the flag.
    if (!ec && Canceled()) ec = asio::error::operation_aborted;
    if (ec) co_return fail(L"The websocket host could not be resolved");

    beast::tcp_stream* stream;
    if (a.secure) {
      secure = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(ioc, *tls);
      stream = &beast::get_lowest_layer(*secure);
    } else {
      plain = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
      stream = &beast::get_lowest_layer(*plain);
    }
    stage = 1;
    stream->expires_after(kConnectLimit);
    co_await stream->async_connect(results, asio::redirect_error(use_awaitable, ec));
    if (!ec && Canceled()) ec = asio::error::operation_aborted;
    if (ec) co_return fail(L"The websocket connection could not be made");

    if (a.secure) {
      stage = 2;
      SSL* handle = secure->next_layer().native_handle();
      beast::error_code addr_ec;
      asio::ip::make_address(a.host, addr_ec);
      if (addr_ec) {
        SSL_set_tlsext_host_name(handle, a.host.c_str());
        SSL_set1_host(handle, a.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), a.host.c_str());
      }
      co_await secure->next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return fail(L"The secure websocket connection failed");
      stage = 3;
      co_await Handshake(*secure, a, ec);
    } else {
      stage = 3;
      co_await Handshake(*plain, a, ec);
    }
    if (ec) co_return fail(L"The websocket handshake failed");

    // From here on the websocket's own timeouts apply: no idle limit for a quiet feed.
    stream->expires_never();
    auto client_timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    if (plain) plain->set_option(client_timeouts);
    if (secure) secure->set_option(client_timeouts);
    if (plain) plain->text(true);
    if (secure) secure->text(true);

    bool close_now = false;
    {
      std::lock_guard lock(mu);
      // Catches a cancel that came after the last step had already succeeded.
      if (cancel_requested) ec = asio::error::operation_aborted;
    }
    if (ec) co_return fail(L"The websocket handshake failed");
    {
      std::lock_guard lock(mu);
      // Opening and reading close_requested under one lock means that a concurrent Close is either
      // seen here or finds the socket Open and pushes its own frame; none falls between.
      state = State::Open;
      close_now = close_requested;
    }
    done->set_value();
    // Push only posts, so the close frame is handled after the read loop below has begun its first
    // read.
    if (close_now) Push(pending_close);
    if (plain)
      co_await ReadLoop(*plain);
    else
      co_await ReadLoop(*secure);
  }

  // Reads until the connection ends, with a fresh buffer for each message. Handlers are copied
  // under mu but called after it is released, so they may call SendMessage or Close, which take
  // the same lock.
  template <class WS>
  awaitable<void> ReadLoop(WS& ws) {
    auto self = shared_from_this();
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == websocket::error::closed) {
          Finish(PeerCode(ws), std::string(ws.reason().reason.c_str()));
        } else if (!(ec == asio::error::operation_aborted && close_sent)) {
          Finish(1006, {});
        }
        // Otherwise our own close took over the reading; its completion finishes the socket.
        co_return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      std::vector<MessageHandler> handlers;
      {
        std::lock_guard lock(mu);
        // After the destructor has run, messages are dropped but reading goes on, so the loop
        // still notices the end.
        if (!events_on) continue;
        handlers = on_message.Snapshot();
      }
      for (auto& h : handlers) {
        try {
          h(text);
        } catch (...) {
          // A failing handler must not end the feed for the others.
          log_current_exception(L"websocket: message handler failed");
        }
      }
    }
  }

  // Beast reports a close frame without a status as none; 1005 is the number reserved for that
  // case.
  template <class WS>
  static uint16_t PeerCode(WS& ws) {
    return ws.reason().code == websocket::close_code::none ? 1005 : static_cast<uint16_t>(ws.reason().code);
  }

  // Once per connection, on the io thread: the connection has ended.
  void Finish(uint16_t code, std::string reason) {
    // A close can be reported by both the reader and the writer; the first report wins and Closed
    // is raised once.
    if (finished) return;
    finished = true;
    // Also wakes the other loop if it is still waiting on the socket.
    Abort();
    // Ends the destructor's wait early once the peer has answered, which lets the io thread finish
    // sooner.
    if (linger) linger->cancel();
    std::vector<ClosedHandler> handlers;
    {
      std::lock_guard lock(mu);
      state = State::Ended;
      if (events_on) handlers = on_closed.Snapshot();
    }
    for (auto& h : handlers) {
      try {
        h(code, reason);
      } catch (...) {
        log_current_exception(L"websocket: closed handler failed");
      }
    }
  }

  // Sends queued frames one after another. The queue is looked at again after each wait, so frames
  // pushed meanwhile go out in order through this same loop.
  template <class WS>
  awaitable<void> WriteLoop(WS& ws) {
    auto self = shared_from_this();
    while (!queue.empty()) {
      // out owns the bytes that the write buffer points to, so it has to live until async_write
      // completes.
      Outgoing out = std::move(queue.front());
      queue.pop_front();
      // Nothing may follow a close frame: with text, close, text queued, the last text is dropped,
      // and so is a second close.
      if (close_sent) continue;
      beast::error_code ec;
      if (out.close) {
        // Set before the wait, so that when async_close aborts the pending read, ReadLoop knows it
        // was our own close and does not report 1006.
        close_sent = true;
        websocket::close_reason r;
        r.code = out.code;
        // A control frame holds at most 125 bytes, and the status code takes two of them.
        r.reason = out.text.substr(0, 123);
        co_await ws.async_close(r, asio::redirect_error(use_awaitable, ec));
        // The peer's answer (or the failure) ends the connection.
        if (ec)
          Finish(1006, {});
        else
          Finish(PeerCode(ws), std::string(ws.reason().reason.c_str()));
      } else {
        co_await ws.async_write(asio::buffer(out.text), asio::redirect_error(use_awaitable, ec));
      }
      if (ec) break;
    }
    writing = false;
  }

  // On any thread: queue an outgoing frame for the io thread.
  void Push(Outgoing out) {
    asio::post(ioc, [self = shared_from_this(), out = std::move(out)]() mutable {
      // No stream means connecting never got that far, so the frame is dropped.
      if (!self->plain && !self->secure) return;
      self->queue.push_back(std::move(out));
      // The running WriteLoop will pick the frame up itself.
      if (self->writing) return;
      self->writing = true;
      if (self->plain)
        asio::co_spawn(self->ioc, self->WriteLoop(*self->plain), asio::detached);
      else
        asio::co_spawn(self->ioc, self->WriteLoop(*self->secure), asio::detached);
    });
  }
};

MessageWebSocket::MessageWebSocket() : impl_(std::make_shared<Impl>()) {}

// Turns events off and cancels a pending connect, then leaves the io thread to close the
// connection. The state read under the same lock decides whether to ask for a close and whether to
// wait for the thread.
MessageWebSocket::~MessageWebSocket() {
  std::unique_lock lock(impl_->mu);
  impl_->events_on = false;
  impl_->cancel_requested = true;
  Impl::State state = impl_->state;
  lock.unlock();
  if (state == Impl::State::Open) {
    // A close frame queued just before still goes out; then the connection ends.
    asio::post(impl_->ioc, [impl = impl_] {
      bool closing = impl->close_sent ||
                     std::any_of(impl->queue.begin(), impl->queue.end(), [](const Outgoing& o) { return o.close; });
      if (!closing) return impl->Abort();
      // Give the peer a moment to answer the close; the read loop ends the connection then.
      impl->linger = std::make_shared<asio::steady_timer>(impl->ioc, std::chrono::seconds(2));
      // Runs Abort both when the two seconds pass and when Finish cancels the timer; the second
      // Abort has nothing left to do.
      impl->linger->async_wait([impl, timer = impl->linger](const beast::error_code&) { impl->Abort(); });
    });
  } else if (state == Impl::State::Connecting) {
    asio::post(impl_->ioc, [impl = impl_] { impl->Abort(); });
  }
  // The background thread holds its own share of the state and ends with the connection.
  std::thread thread;
  {
    std::lock_guard thread_lock(impl_->mu);
    // Tells a ConnectSocket that has not started its thread yet to detach it, since nobody would
    // be left to join it.
    impl_->destroyed = true;
    thread = std::move(impl_->thread);
    // Without the guard, run returns once the remaining operations are done, and the thread ends.
    impl_->work.reset();
  }
  if (thread.joinable()) {
    // A socket destroyed inside its own handler cannot join the thread it is on, and an open or
    // connecting one would hold its owner up while the connection winds down. Otherwise the join
    // waits for a Closed handler that is still running.
    if (thread.get_id() == std::this_thread::get_id() || state == Impl::State::Open || state == Impl::State::Connecting)
      thread.detach();
    else
      thread.join();
  }
}

void MessageWebSocket::SetRequestHeader(const std::string& name, const std::string& value) {
  // A line break would start another header, and a colon would end the name early.
  if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
      value.find_first_of("\r\n") != std::string::npos)
    throw hresult_invalid_argument(L"The header name or value is not valid.");
  std::lock_guard lock(impl_->mu);
  if (impl_->state != Impl::State::Idle) throw hresult_illegal_method_call(L"Headers are set before connecting.");
  impl_->headers.emplace_back(name, value);
}

void MessageWebSocket::SetRequestHeader(const std::wstring& name, const std::wstring& value) {
  SetRequestHeader(to_utf8(name), to_utf8(value));
}

void MessageWebSocket::AddTrustedCertificate(std::string pem) {
  std::lock_guard lock(impl_->mu);
  // Keeps one certificate's END line and the next one's BEGIN line apart when several are added.
  if (!impl_->trusted_pem.empty() && impl_->trusted_pem.back() != '\n') impl_->trusted_pem += '\n';
  impl_->trusted_pem += pem;
}

int64_t MessageWebSocket::MessageReceived(MessageHandler handler) { return impl_->on_message.Add(std::move(handler)); }

void MessageWebSocket::MessageReceived(int64_t token) { impl_->on_message.Remove(token); }

int64_t MessageWebSocket::Closed(ClosedHandler handler) { return impl_->on_closed.Add(std::move(handler)); }

void MessageWebSocket::Closed(int64_t token) { impl_->on_closed.Remove(token); }

namespace {
// Blocks until ConnectFlow settles the promise. The address is parsed before the state changes, so
// an invalid one leaves the socket Idle and free to connect with another.
void ConnectSocket(const std::shared_ptr<MessageWebSocket::Impl>& impl_, const std::string& uri) {
  using Impl = MessageWebSocket::Impl;
  Address address = ParseAddress(uri);
  std::string trust;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->cancel_requested) throw hresult_canceled();
    if (impl_->state != Impl::State::Idle || impl_->close_requested)
      throw hresult_illegal_method_call(L"A websocket connects once.");
    impl_->state = Impl::State::Connecting;
    trust = impl_->trusted_pem;
  }
  if (address.secure) {
    // The socket's own authorities come first, then the process-wide ones, and the system store
    // only when both are empty.
    if (trust.empty()) trust = ProcessTrustedCertificates();
    try {
      impl_->tls.emplace(ssl::context::tls_client);
      impl_->tls->set_verify_mode(ssl::verify_peer);
      if (trust.empty())
        impl_->tls->set_default_verify_paths();
      else
        impl_->tls->add_certificate_authority(asio::buffer(trust));
    } catch (const std::exception& e) {
      std::lock_guard lock(impl_->mu);
      impl_->state = Impl::State::Ended;
      throw hresult_error(WININET_E_SECURITY_CHANNEL_ERROR, to_wide(std::string("TLS set-up failed: ") + e.what()));
    }
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  // Spawned before the thread starts, so run finds work waiting and does not return at once.
  asio::co_spawn(impl_->ioc, impl_->ConnectFlow(std::move(address), done), asio::detached);
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->destroyed) impl_->work.emplace(impl_->ioc.get_executor());
    std::thread thread([impl = impl_] { impl->ioc.run(); });
    if (impl_->destroyed)
      thread.detach();
    else
      impl_->thread = std::move(thread);
  }
  // Rethrows here, on the caller's thread, what fail stored in the promise.
  result.get();
}
}  // namespace

void MessageWebSocket::Connect(const std::string& uri) { ConnectSocket(impl_, uri); }

// Runs the blocking connect on a background thread. impl_ is copied before the first co_await,
// because the MessageWebSocket may be destroyed while the coroutine is suspended.
IAsyncAction MessageWebSocket::ConnectAsync(std::string uri) {
  std::shared_ptr<Impl> impl = impl_;
  auto token = co_await get_cancellation_token();
  token.callback([impl] {
    {
      std::lock_guard lock(impl->mu);
      // Set before Abort is posted, so ConnectFlow sees a cancellation even where there is no
      // socket to close yet.
      impl->cancel_requested = true;
    }
    asio::post(impl->ioc, [impl] { impl->Abort(); });
  });
  co_await resume_background();
  ConnectSocket(impl, uri);
}

IAsyncAction MessageWebSocket::ConnectAsync(std::wstring uri) { return ConnectAsync(to_utf8(uri)); }

// Returning means the message is queued, not sent; if the connection ends first, it is lost
// without an error here.
void MessageWebSocket::SendMessage(std::string text) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->state != Impl::State::Open) throw hresult_illegal_method_call(L"The websocket is not connected.");
  }
  impl_->Push(Outgoing{false, 0, std::move(text)});
}

void MessageWebSocket::Close(uint16_t code, const std::string& reason) {
  Outgoing out{true, code, reason};
  std::unique_lock lock(impl_->mu);
  switch (impl_->state) {
    case Impl::State::Idle:
      // No connection exists, so no Closed event follows, and the Ended state makes a later
      // Connect fail.
      impl_->close_requested = true;
      impl_->state = Impl::State::Ended;
      return;
    case Impl::State::Connecting:
      impl_->close_requested = true;
      // Sent by ConnectFlow once the socket opens; with several calls while connecting, the last
      // code and reason count.
      impl_->pending_close = out;
      return;
    case Impl::State::Open:
      lock.unlock();
      impl_->Push(std::move(out));
      return;
    case Impl::State::Ended:
      return;
  }
}

}  // namespace pelora::platform
