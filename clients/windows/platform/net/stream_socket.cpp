#include "platform/net/stream_socket.h"

#include <cerrno>
#include <coroutine>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <poll.h>
#include <sys/socket.h>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/detail/handler_list.h"
#include "platform/strings.h"
#include "platform/threadpool.h"

namespace pelora::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One event loop, on one thread of its own, for every listener and accepted socket of the
// process: accepts and asynchronous reads and writes wait here, so a connection that is slow
// to send never holds a thread of the pool. Never destroyed, as the pool is not: sockets may
// outlive everything else.
struct NetLoop {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};  // runs for ever
};

asio::io_context& net_loop() {
  static NetLoop* loop = [] {
    auto* l = new NetLoop;
    std::thread([ioc = &l->ioc] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (...) {
          log_current_exception(L"stream socket loop: a handler failed");
        }
      }
    }).detach();
    return l;
  }();
  return loop->ioc;
}

// Runs fn on the loop and waits for it, so that what it does (closing an acceptor) is done when
// this returns.
template <class F>
void run_on_loop(F fn) {
  asio::io_context& loop = net_loop();
  if (loop.get_executor().running_in_this_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(loop, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// Accepting again right after the process ran out of descriptors would only fail again, at
// once and for ever: the listener waits this long first.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Connections a listener accepts in a row before it lets the rest of the loop's work run.
constexpr size_t kAcceptsPerTurn = 16;

}  // namespace

struct StreamSocket::Impl {
  tcp::socket socket;
  std::mutex mu;
  bool closed = false;
  std::string remote_address;
  uint16_t remote_port = 0;

  explicit Impl(tcp::socket s) : socket(std::move(s)) {
    boost::system::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (!ec) {
      remote_address = peer.address().to_string();
      remote_port = peer.port();
    }
  }

  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  std::string ReadSome(size_t max_bytes, std::chrono::milliseconds timeout) {
    if (max_bytes == 0 || IsClosed()) return {};
    int fd = socket.native_handle();
    pollfd p{fd, POLLIN, 0};
    int wait_ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
    for (;;) {
      int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno(errno, L"Reading from the connection failed");
      if (n == 0) return {};  // timed out
      break;
    }
    if (IsClosed()) return {};
    std::string data(max_bytes, '\0');
    boost::system::error_code ec;
    size_t got = socket.read_some(asio::buffer(data), ec);
    if (ec == asio::error::eof || IsClosed()) return {};
    if (ec) ThrowFailure(L"Reading from the connection failed: ", ec);
    data.resize(got);
    return data;
  }

  void Write(std::string_view data) {
    if (IsClosed()) ThrowClosed();
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(data.data(), data.size()), ec);
    if (ec) ThrowFailure(L"Writing to the connection failed: ", ec);
  }

  [[noreturn]] static void ThrowClosed() {
    throw hresult_error(hresult_from_errno(EPIPE), L"The connection is closed.");
  }
  [[noreturn]] static void ThrowFailure(const wchar_t* what, const boost::system::error_code& ec) {
    throw hresult_error(hresult_from_errno(ec.value()), what + to_wide(ec.message()));
  }

  void Close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    // shutdown wakes a read or write that waits, on another thread or on the loop; the
    // descriptor itself is released with the socket, when no call can be using it any more.
    ::shutdown(socket.native_handle(), SHUT_RDWR);
  }
};

namespace {

// One asynchronous read or write of a socket, waited for on the loop. Its fields are touched
// only on the loop until the coroutine is resumed on the pool.
struct LoopOp {
  std::string data;
  boost::system::error_code ec;
  size_t done_bytes = 0;
  bool finished = false;
  bool canceled = false;
};

template <bool kWrite>
class SocketAwaiter {
 public:
  SocketAwaiter(std::shared_ptr<StreamSocket::Impl> impl, std::string data)
      : impl_(std::move(impl)), op_(std::make_shared<LoopOp>()) {
    op_->data = std::move(data);
  }
  bool await_ready() {
    if (op_->data.empty() || impl_->IsClosed()) return true;
    if constexpr (!kWrite) {
      // Bytes that have arrived already are taken at once, without a trip to the loop and back
      // through the pool: under a flood of new connections those trips are what a reader waits
      // for, and a connection whose request is already here must not wait behind newer ones.
      ssize_t n;
      do {
        n = ::recv(impl_->socket.native_handle(), op_->data.data(), op_->data.size(), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        op_->finished = true;
        if (n > 0)
          op_->done_bytes = static_cast<size_t>(n);
        else if (n == 0)
          op_->ec = asio::error::eof;
        else
          op_->ec = boost::system::error_code(errno, boost::system::system_category());
        return true;
      }
    }
    return false;
  }
  void await_suspend(std::coroutine_handle<> h) {
    asio::post(net_loop(), [impl = impl_, op = op_, h] {
      auto finish = [impl, op, h](const boost::system::error_code& ec, size_t n) {
        op->ec = ec;
        op->done_bytes = n;
        op->finished = true;
        detail::post_to_pool(h);
      };
      if (op->canceled) {
        finish(boost::system::error_code(asio::error::operation_aborted), 0);
      } else if constexpr (kWrite) {
        asio::async_write(impl->socket, asio::buffer(op->data), finish);
      } else {
        impl->socket.async_read_some(asio::buffer(op->data), finish);
      }
    });
  }
  // A read: what arrived, empty at the end of the stream or once closed. A write: nothing.
  std::string await_resume() {
    if (op_->data.empty()) return {};
    if (!op_->finished) {  // closed before it started
      if constexpr (kWrite) StreamSocket::Impl::ThrowClosed();
      return {};
    }
    if constexpr (kWrite) {
      if (op_->ec) StreamSocket::Impl::ThrowFailure(L"Writing to the connection failed: ", op_->ec);
      return {};
    } else {
      if (op_->ec == asio::error::eof || op_->ec == asio::error::operation_aborted || impl_->IsClosed()) return {};
      if (op_->ec) StreamSocket::Impl::ThrowFailure(L"Reading from the connection failed: ", op_->ec);
      op_->data.resize(op_->done_bytes);
      return std::move(op_->data);
    }
  }
  // Waits for the loop: once Cancel returns, the operation no longer waits on
  // the socket, so bytes that come later go to the next load.
  std::function<void()> cancel_hook() const {
    return [impl = impl_, op = op_] {
      run_on_loop([&] {
        op->canceled = true;
        boost::system::error_code ignored;
        if (!op->finished) impl->socket.cancel(ignored);
      });
    };
  }

 private:
  std::shared_ptr<StreamSocket::Impl> impl_;
  std::shared_ptr<LoopOp> op_;
};

}  // namespace

StreamSocket::StreamSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamSocket::~StreamSocket() {
  if (impl_) impl_->Close();
}

std::string StreamSocket::ReadSome(size_t max_bytes, std::chrono::milliseconds timeout) {
  return impl_->ReadSome(max_bytes, timeout);
}

IAsyncOperation<std::string> StreamSocket::LoadAsync(size_t max_bytes) {
  SocketAwaiter<false> read(impl_, std::string(max_bytes, '\0'));
  co_return co_await read;
}

void StreamSocket::Write(std::string_view data) { impl_->Write(data); }

IAsyncAction StreamSocket::WriteAsync(std::string data) {
  if (data.empty()) co_return;
  if (impl_->IsClosed()) Impl::ThrowClosed();
  SocketAwaiter<true> write(impl_, std::move(data));
  co_await write;
}

void StreamSocket::Close() { impl_->Close(); }
std::string StreamSocket::RemoteAddress() const { return impl_->remote_address; }
uint16_t StreamSocket::RemotePort() const { return impl_->remote_port; }

// ---------------------------------------------------------------------------------------------

struct StreamSocketListener::Impl : std::enable_shared_from_this<StreamSocketListener::Impl> {
  std::mutex mu;
  detail::HandlerList<ConnectionHandler> handlers;
  bool bound = false;
  bool closed = false;
  uint16_t port = 0;

  std::optional<tcp::acceptor> acceptor;  // touched only on the loop once listening
  size_t accepted_in_turn = 0;            // on the loop

  void Accept() {
    auto self = shared_from_this();
    acceptor->async_accept([self](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
      if (!ec) self->Report(std::move(socket));
      const bool exhausted = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                             ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
      if (!exhausted) {
        // A flood of new connections could otherwise keep the loop accepting: after a few in a
        // row the next accept waits behind what is queued on the loop (the reads and writes of
        // the connections already taken, which may hold a request that has arrived).
        if (++self->accepted_in_turn < kAcceptsPerTurn) {
          self->Accept();
          return;
        }
        self->accepted_in_turn = 0;
        asio::post(net_loop(), [self] {
          if (self->acceptor && self->acceptor->is_open()) self->Accept();
        });
        return;
      }
      // Out of descriptors (or memory): the connection stays queued; try again shortly.
      std::weak_ptr<Impl> weak = self;
      current_clock()->schedule_after(kAcceptRetry, [weak] {
        asio::post(net_loop(), [weak] {
          if (auto again = weak.lock(); again && again->acceptor && again->acceptor->is_open()) again->Accept();
        });
      });
    });
  }

  void Report(tcp::socket socket) {
    auto stream = std::make_shared<StreamSocket>(std::make_unique<StreamSocket::Impl>(std::move(socket)));
    std::weak_ptr<Impl> weak = shared_from_this();
    thread_pool_post([weak, stream] {
      auto self = weak.lock();
      if (!self) return;
      std::vector<ConnectionHandler> list;
      {
        std::lock_guard lock(self->mu);
        if (self->closed) return;
        list = self->handlers.Snapshot();
      }
      for (auto& h : list) h(stream);
    });
  }

  void Close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    // Closed on the loop, and waited for: the port is free when this returns.
    run_on_loop([self = shared_from_this()] {
      boost::system::error_code ignored;
      if (self->acceptor) self->acceptor->close(ignored);
    });
  }
};

StreamSocketListener::StreamSocketListener() : impl_(std::make_shared<Impl>()) {}
StreamSocketListener::~StreamSocketListener() { impl_->Close(); }

int64_t StreamSocketListener::ConnectionReceived(ConnectionHandler handler) {
  return impl_->handlers.Add(std::move(handler));
}

void StreamSocketListener::ConnectionReceived(int64_t token) { impl_->handlers.Remove(token); }

namespace {
void BindOn(const std::shared_ptr<StreamSocketListener::Impl>& impl_, const std::string& host,
            const std::string& port) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) throw hresult_invalid_argument(L"The host is not an address: " + to_wide(host));
  unsigned long number = 0;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      throw hresult_invalid_argument(L"The port is not valid: " + to_wide(port));
    number = std::stoul(port);
    if (number > 65535) throw hresult_invalid_argument(L"The port is not valid: " + to_wide(port));
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) throw hresult_illegal_method_call(L"The listener is closed.");
    if (impl_->bound) throw hresult_illegal_method_call(L"The listener is already bound.");
    impl_->bound = true;
  }
  tcp::endpoint endpoint(address, static_cast<uint16_t>(number));
  tcp::acceptor acceptor(net_loop());
  auto fail = [&](const wchar_t* what) {
    std::lock_guard lock(impl_->mu);
    impl_->bound = false;
    throw hresult_error(hresult_from_errno(ec.value()), std::wstring(what) + L" " + to_wide(host) + L":" +
                                                            to_wide(port) + L": " + to_wide(ec.message()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) fail(L"Cannot open a listener on");
  // Lets a new sign-in bind while the last one's connections linger in TIME_WAIT; a port that
  // another socket listens on still fails.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) fail(L"Cannot bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(L"Cannot listen on");
  uint16_t bound_port = acceptor.local_endpoint(ec).port();

  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;  // closed while binding: the acceptor goes away here
    impl_->port = bound_port;
  }
  // The acceptor is handed to the loop, which alone touches it from now on; a Close that came
  // in between runs after this on the loop and closes it.
  auto moved = std::make_shared<tcp::acceptor>(std::move(acceptor));
  run_on_loop([impl_, moved] {
    if (impl_->acceptor) return;
    impl_->acceptor.emplace(std::move(*moved));
    bool closed;
    {
      std::lock_guard lock(impl_->mu);
      closed = impl_->closed;
    }
    if (closed) {
      boost::system::error_code ignored;
      impl_->acceptor->close(ignored);
      return;
    }
    impl_->Accept();
  });
}
}  // namespace

void StreamSocketListener::BindEndpoint(const std::string& host, const std::string& port) { BindOn(impl_, host, port); }

IAsyncAction StreamSocketListener::BindEndpointAsync(std::string host, std::string port) {
  std::shared_ptr<Impl> impl = impl_;
  co_await resume_background();
  // Only the shared state is used, so the operation may outlive this object.
  BindOn(impl, host, port);
}

uint16_t StreamSocketListener::LocalPort() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

void StreamSocketListener::Close() { impl_->Close(); }

}  // namespace pelora::platform
