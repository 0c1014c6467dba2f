#include "core/client/datagram.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/socket.h>
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pelora::client::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct AsioDatagramTransport::Impl {
  std::string name;
  std::function<void(const std::string&)> onError;
  DatagramFn onDatagram;
  OpenResultFn onOpenResult;
  asio::io_context io;
  udp::socket socket{io};
  std::map<uint64_t, std::unique_ptr<asio::steady_timer>> timers;
  // Datagrams are read in batches of up to kBatch, each into its own slot of
  // one byte more than the largest datagram we accept, so a longer one is
  // seen as longer instead of arriving silently cut. The slots are reused
  // for every batch.
  static constexpr size_t kBatch = 32;
  static constexpr size_t kSlot = kMaxDatagram + 1;
  std::vector<uint8_t> buffers = std::vector<uint8_t>(kBatch * kSlot);
  size_t lengths[kBatch] = {};
#if defined(__linux__)
  mmsghdr msgs[kBatch] = {};
  iovec iovs[kBatch] = {};
#endif
  std::thread thread;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<bool> closed{true};
  std::atomic<uint64_t> nextId{1};
  // Bumped by every open: handlers left queued by an earlier open/close
  // (an aborted receive, a send) must not run in the new one.
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> oversized{0};
  std::atomic<uint16_t> localPort{0};
  int wantedReceiveBuffer = 0;
  std::atomic<int> receiveBuffer{0};

  void report(const std::string& text) {
    if (onError) onError(name + text);
  }

  bool live(uint64_t gen) const {
    return !closed.load(std::memory_order_acquire) && generation.load(std::memory_order_acquire) == gen;
  }

  // Waits until the socket is readable, then reads. Only a read that found
  // the queue empty comes back here: after a full batch the next read goes
  // straight on, without the two system calls a wait costs.
  void doReceive(uint64_t gen) {
    socket.async_wait(udp::socket::wait_read, [this, gen](const boost::system::error_code& ec) {
      if (!live(gen)) return;
      if (ec) {
        if (ec != asio::error::operation_aborted) asio::post(io, [this, gen] { readBatch(gen); });
        return;
      }
      readBatch(gen);
    });
  }

  // Reads what is waiting, up to kBatch datagrams per read and delivered in
  // order. A full batch, or a failed read (a port-unreachable report on the
  // connected socket), may leave more waiting: read on, but after a few
  // batches let the handlers already queued (timers, posts, sends) have
  // their turn first.
  void readBatch(uint64_t gen) {
    constexpr int kBatchesPerTurn = 4;
    bool more = false;
    for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
      const size_t got = receiveWaiting(more);
      for (size_t i = 0; i < got && live(gen); ++i) {
        const size_t n = lengths[i];
        if (n > kMaxDatagram) {
          const uint64_t count = ++oversized;
          if (count == 1 || count % 1000 == 0)
            report(": dropped datagram longer than " + std::to_string(kMaxDatagram) + " bytes (" +
                   std::to_string(count) + " so far)");
        } else if (n > 0 && onDatagram) {
          onDatagram(buffers.data() + i * kSlot, n);
        }
      }
      if (!live(gen)) return;
      if (!more) return doReceive(gen);
    }
    asio::post(io, [this, gen] {
      if (live(gen)) readBatch(gen);
    });
  }

  // Reads the datagrams waiting on the socket without blocking; `more` is
  // set when some may still be waiting.
  size_t receiveWaiting(bool& more) {
#if defined(__linux__)
    for (size_t i = 0; i < kBatch; ++i) {
      iovs[i].iov_base = buffers.data() + i * kSlot;
      iovs[i].iov_len = kSlot;
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_len = 0;
    }
    const int got = ::recvmmsg(socket.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      more = errno != EAGAIN && errno != EWOULDBLOCK;
      return 0;
    }
    for (int i = 0; i < got; ++i) lengths[i] = msgs[i].msg_len;
    more = static_cast<size_t>(got) == kBatch;
    return static_cast<size_t>(got);
#else
    size_t got = 0;
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    while (got < kBatch) {
      const size_t n = socket.receive(asio::buffer(buffers.data() + got * kSlot, kSlot), 0, ec);
      if (ec == asio::error::message_size) {
        lengths[got++] = kSlot;  // longer than the slot: dropped as oversized
        continue;
      }
      if (ec) {
        more = ec != asio::error::would_block && ec != asio::error::try_again;
        return got;
      }
      lengths[got++] = n;
    }
    more = true;
    return got;
#endif
  }

  void arm(uint64_t id, int64_t intervalMs, std::shared_ptr<std::function<void()>> fn, uint64_t gen) {
    auto it = timers.find(id);
    if (it == timers.end()) return;
    using clock = asio::steady_timer::clock_type;
    const auto now = clock::now();
    const auto maxAhead = clock::time_point::max() - now;
    const std::chrono::milliseconds wanted(intervalMs < 0 ? 0 : intervalMs);
    // Saturate instead of overflowing for absurd intervals.
    const clock::duration delta = wanted >= std::chrono::duration_cast<std::chrono::milliseconds>(maxAhead)
                                      ? maxAhead
                                      : std::chrono::duration_cast<clock::duration>(wanted);
    asio::steady_timer& timer = *it->second;
    timer.expires_at(now + delta);
    timer.async_wait([this, id, intervalMs, fn, gen](const boost::system::error_code& ec) {
      if (ec || !live(gen)) return;
      (*fn)();
      if (live(gen) && timers.count(id)) arm(id, intervalMs, fn, gen);
    });
  }

  void runThread() {
    try {
      io.run();
    } catch (...) {
      report(": uncaught exception in io thread");
    }
  }

  // Asks for the wanted receive buffer: as much as the system allows
  // everyone, then past that limit where this process may (Linux, with the
  // network administration capability); what the socket has is kept.
  void sizeReceiveBuffer() {
    boost::system::error_code ec;
    if (wantedReceiveBuffer > 0) {
      socket.set_option(asio::socket_base::receive_buffer_size(wantedReceiveBuffer), ec);
#if defined(__linux__) && defined(SO_RCVBUFFORCE)
      asio::socket_base::receive_buffer_size granted;
      socket.get_option(granted, ec);
      if (!ec && granted.value() < wantedReceiveBuffer) {
        const int wanted = wantedReceiveBuffer;
        (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted);
      }
#endif
    }
    asio::socket_base::receive_buffer_size size;
    socket.get_option(size, ec);
    receiveBuffer = ec ? 0 : size.value();
  }

  bool onIoThread() const { return thread.joinable() && thread.get_id() == std::this_thread::get_id(); }
};

AsioDatagramTransport::AsioDatagramTransport(std::string name, std::function<void(const std::string&)> onError)
    : impl_(std::make_shared<Impl>()) {
  impl_->name = std::move(name);
  impl_->onError = std::move(onError);
}

AsioDatagramTransport::~AsioDatagramTransport() {
  close();
  if (impl_->onIoThread()) {
    // Destroyed from its own thread: that thread ends once the current
    // handler returns, and its reference to the state frees it then.
    impl_->thread.detach();
    return;
  }
  impl_->timers.clear();
}

bool AsioDatagramTransport::open(const std::string& host, uint16_t port) {
  Impl& m = *impl_;
  close();  // a second open starts afresh, after an earlier run has ended
  const uint64_t gen = ++m.generation;
  m.closed.store(false, std::memory_order_release);
  m.io.restart();

  auto fail = [&](const std::string& line, const std::string& detail) {
    m.report(line);
    m.closed.store(true);
    if (m.onOpenResult) m.onOpenResult(false, detail);
    return false;
  };

  boost::system::error_code ec;
  udp::resolver resolver(m.io);
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec || results.empty()) {
    const std::string msg = ec ? ec.message() : std::string("no address");
    return fail(": resolve " + host + ":" + std::to_string(port) + " \xE2\x80\x94 " + msg, msg);
  }
  const udp::endpoint target = results.begin()->endpoint();
  m.socket.open(target.protocol(), ec);
  if (ec) return fail(": socket open \xE2\x80\x94 " + ec.message(), ec.message());
  m.sizeReceiveBuffer();
  m.socket.connect(target, ec);
  if (ec) {
    boost::system::error_code ignored;
    m.socket.close(ignored);
    return fail(": connect " + target.address().to_string() + " \xE2\x80\x94 " + ec.message(), ec.message());
  }
  m.localPort = m.socket.local_endpoint(ec).port();
  m.doReceive(gen);
  m.work.emplace(m.io.get_executor());
  m.thread = std::thread([keep = impl_] { keep->runThread(); });
  if (m.onOpenResult) m.onOpenResult(true, std::string());
  return true;
}

void AsioDatagramTransport::close() {
  Impl& m = *impl_;
  if (!m.closed.exchange(true)) {
    m.work.reset();
    m.io.stop();
  }
  // On the I/O thread (a callback closed it): run() returns once this
  // handler does; the join and the clean-up wait for a call from another
  // thread.
  if (m.onIoThread()) return;
  if (m.thread.joinable()) m.thread.join();
  boost::system::error_code ignored;
  m.socket.close(ignored);
  m.timers.clear();
  m.localPort = 0;
}

void AsioDatagramTransport::send(const uint8_t* data, uint64_t size) {
  Impl& m = *impl_;
  if (m.closed.load()) return;
  auto copy = std::make_shared<std::vector<uint8_t>>(data, data + size);
  const uint64_t gen = m.generation.load();
  asio::post(m.io, [&m, copy, gen] {
    if (!m.live(gen)) return;
    boost::system::error_code ignored;
    m.socket.send(asio::buffer(*copy), 0, ignored);
  });
}

void AsioDatagramTransport::setOnDatagram(DatagramFn fn) {
  Impl& m = *impl_;
  if (m.closed.load() || !m.thread.joinable()) {
    m.onDatagram = std::move(fn);
    return;
  }
  // The I/O thread reads the callback: swap it there.
  asio::post(m.io, [&m, f = std::move(fn)]() mutable { m.onDatagram = std::move(f); });
}

uint64_t AsioDatagramTransport::schedule(int64_t intervalMs, std::function<void()> fn) {
  Impl& m = *impl_;
  const uint64_t id = m.nextId.fetch_add(1);
  if (m.closed.load()) return id;
  const uint64_t gen = m.generation.load();
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  asio::post(m.io, [&m, id, intervalMs, shared, gen] {
    if (!m.live(gen)) return;
    m.timers[id] = std::make_unique<asio::steady_timer>(m.io);
    m.arm(id, intervalMs, shared, gen);
  });
  return id;
}

void AsioDatagramTransport::cancel(uint64_t id) {
  Impl& m = *impl_;
  if (m.closed.load()) return;
  asio::post(m.io, [&m, id] {
    auto it = m.timers.find(id);
    if (it == m.timers.end()) return;
    it->second->cancel();
    m.timers.erase(it);
  });
}

void AsioDatagramTransport::post(std::function<void()> fn) {
  Impl& m = *impl_;
  if (m.closed.load()) return;
  const uint64_t gen = m.generation.load();
  asio::post(m.io, [&m, f = std::move(fn), gen] {
    if (m.live(gen)) f();
  });
}

void AsioDatagramTransport::setOnOpenResult(OpenResultFn fn) { impl_->onOpenResult = std::move(fn); }

void AsioDatagramTransport::setReceiveBufferBytes(int bytes) { impl_->wantedReceiveBuffer = bytes < 0 ? 0 : bytes; }

int AsioDatagramTransport::receiveBufferBytes() const { return impl_->receiveBuffer.load(); }

uint16_t AsioDatagramTransport::localPort() const { return impl_->localPort.load(); }

uint64_t AsioDatagramTransport::oversizedDropped() const { return impl_->oversized.load(); }

}  // namespace pelora::client::net
