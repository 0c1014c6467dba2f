#include "platform/net/stream_socket.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <poll.h>
#include <sys/socket.h>

#include "platform/detail/handler_list.h"
#include "platform/strings.h"
#include "platform/threadpool.h"

namespace pelora::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct StreamSocket::Impl {
  // Keeps the listener's io_context alive for as long as the socket lives.
  std::shared_ptr<asio::io_context> ioc;
  tcp::socket socket;
  std::mutex mu;
  bool closed = false;
  std::string remote_address;
  uint16_t remote_port = 0;

  Impl(std::shared_ptr<asio::io_context> context, tcp::socket s) : ioc(std::move(context)), socket(std::move(s)) {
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
    if (ec)
      throw hresult_error(hresult_from_errno(ec.value()),
                          L"Reading from the connection failed: " + to_wide(ec.message()));
    data.resize(got);
    return data;
  }

  void Write(std::string_view data) {
    if (IsClosed()) throw hresult_error(hresult_from_errno(EPIPE), L"The connection is closed.");
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(data.data(), data.size()), ec);
    if (ec)
      throw hresult_error(hresult_from_errno(ec.value()),
                          L"Writing to the connection failed: " + to_wide(ec.message()));
  }

  void Close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    // shutdown wakes a read or write blocked on another thread; the descriptor itself is
    // released with the socket, when no call can be using it any more.
    ::shutdown(socket.native_handle(), SHUT_RDWR);
  }
};

StreamSocket::StreamSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamSocket::~StreamSocket() {
  if (impl_) impl_->Close();
}

std::string StreamSocket::ReadSome(size_t max_bytes, std::chrono::milliseconds timeout) {
  return impl_->ReadSome(max_bytes, timeout);
}

IAsyncOperation<std::string> StreamSocket::LoadAsync(size_t max_bytes) {
  std::shared_ptr<Impl> impl = impl_;
  co_await resume_background();
  co_return impl->ReadSome(max_bytes, {});
}

void StreamSocket::Write(std::string_view data) { impl_->Write(data); }

IAsyncAction StreamSocket::WriteAsync(std::string data) {
  std::shared_ptr<Impl> impl = impl_;
  co_await resume_background();
  impl->Write(data);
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

  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  void Accept() {
    auto self = shared_from_this();
    acceptor->async_accept([self](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
      if (!ec) self->Report(std::move(socket));
      self->Accept();
    });
  }

  void Report(tcp::socket socket) {
    auto stream = std::make_shared<StreamSocket>(std::make_unique<StreamSocket::Impl>(ioc, std::move(socket)));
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
    std::thread t;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      t = std::move(thread);
    }
    if (acceptor) {
      asio::post(*ioc, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor->close(ignored);
      });
    }
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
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
  tcp::acceptor acceptor(*impl_->ioc);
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

  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;  // closed while binding: the acceptor goes away here
  impl_->port = bound_port;
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->Accept();
  impl_->thread = std::thread([ioc = impl_->ioc] { ioc->run(); });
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
