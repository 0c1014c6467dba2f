// Streaming file transfers: a ranged GET handed to a sink as it arrives, and a
// PUT fed from a source. Both pass the data through one 256 KiB buffer.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <boost/beast/http.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/files/dav_client.h"
#include "core/files/dav_client_impl.h"
#include "core/files/dav_paths.h"

namespace pelora::client::files {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr const char* kWrongRange = "the host answered a different range than the one asked for";
constexpr const char* kChanged = "the file changed on the host while it was being read";
constexpr const char* kShortRange = "the host ended the reply before the end of the range asked for";

std::string headerValue(const http::response_header<>& header, const char* name) {
  auto it = header.find(name);
  if (it == header.end()) return {};
  return std::string(it->value());
}

// The request of a PUT (head and body) written by OpenSSL past the stream's
// own layer. Through the stream every TLS record is copied into its memory
// pipe, out again into its 17 KiB output buffer, and sent with a write of
// its own; here the records of a whole transfer buffer are gathered in one
// buffer and go out in a few large sends. Reads (the reply) stay with the
// stream: only OpenSSL's write side is moved, and moved back when done.
class DirectRequestWriter {
 public:
  DirectRequestWriter(DavClient::Impl& impl, DavClient::Impl::Connection& connection)
      : impl_(impl), connection_(connection), ssl_(connection.stream.native_handle()) {
    out_.reserve(kGather + 32 * 1024);
    BIO* bio = method() ? BIO_new(method()) : nullptr;
    if (!bio) return;
    BIO_set_data(bio, this);
    // The stream's pipe is OpenSSL's reading and writing end at once; it
    // keeps one reference for each, and this holds the writing one while
    // the pipe is out of that place.
    original_ = SSL_get_wbio(ssl_);
    BIO_up_ref(original_);
    SSL_set0_wbio(ssl_, bio);
  }
  ~DirectRequestWriter() {
    if (original_) SSL_set0_wbio(ssl_, original_);  // frees ours, gives the pipe its place back
  }
  DirectRequestWriter(const DirectRequestWriter&) = delete;
  DirectRequestWriter& operator=(const DirectRequestWriter&) = delete;

  bool ready() const { return original_ != nullptr; }

  // Encrypts all of `data`; records go out once enough are gathered.
  void write(const char* data, size_t size) {
    while (size > 0) {
      const int chunk = static_cast<int>(std::min<size_t>(size, 1u << 30));
      ERR_clear_error();
      const int n = SSL_write(ssl_, data, chunk);
      if (n <= 0) fail();
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  // Sends what is gathered.
  void flush() {
    if (!send()) fail();
  }

 private:
  static constexpr size_t kGather = 256 * 1024;

  [[noreturn]] void fail() {
    if (overdue_) throw boost::system::system_error(boost::asio::error::timed_out);
    if (sendErrno_ != 0) throw boost::system::system_error(sendErrno_, boost::system::system_category());
    char text[256] = "TLS write failed";
    if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
    throw std::runtime_error(text);
  }

  // One method for every writer (OpenSSL hands out few method numbers).
  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelora-dav-put");
      if (!made) return made;
      BIO_meth_set_write(made, &DirectRequestWriter::bioWrite);
      BIO_meth_set_ctrl(made, &DirectRequestWriter::bioCtrl);
      BIO_meth_set_create(made, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return made;
    }();
    return m;
  }

  // Sends the gathered records under the call's deadline. Sends do not
  // block, so every bit the host takes counts as activity for the watchdog,
  // as it does through the stream; the watchdog's shutdown of the socket
  // ends a wait for a host that takes nothing.
  bool send() {
    size_t sent = 0;
    while (sent < out_.size()) {
      const int64_t now = impl_.now();
      const int64_t deadline = connection_.deadline.load();
      if (deadline != 0 && now >= deadline) {
        connection_.deadlinePassed.store(true);
        overdue_ = true;
        return false;
      }
      const ssize_t n = ::send(connection_.fd, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        connection_.lastActivity.store(impl_.now());
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        sendErrno_ = errno;
        return false;
      }
      // A poll that times out is no progress: only bytes the host took
      // count as activity, so a host that stops reading is cut off at the
      // answer limit, not kept for the whole call's allowance.
      pollfd p{connection_.fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) {
        sendErrno_ = errno;
        return false;
      }
    }
    connection_.lastActivity.store(impl_.now());
    out_.clear();
    return true;
  }

  static int bioWrite(BIO* bio, const char* data, int size) {
    auto* self = static_cast<DirectRequestWriter*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self->overdue_ || self->sendErrno_ != 0 || size < 0) return -1;
    self->out_.insert(self->out_.end(), data, data + size);
    if (self->out_.size() >= kGather && !self->send()) return -1;
    return size;
  }
  static long bioCtrl(BIO* bio, int cmd, long, void*) {
    auto* self = static_cast<DirectRequestWriter*>(BIO_get_data(bio));
    if (cmd == BIO_CTRL_FLUSH) return self && self->send() ? 1 : 0;
    if (cmd == BIO_CTRL_WPENDING || cmd == BIO_CTRL_PENDING) return self ? static_cast<long>(self->out_.size()) : 0;
    return 0;
  }

  DavClient::Impl& impl_;
  DavClient::Impl::Connection& connection_;
  SSL* ssl_;
  BIO* original_ = nullptr;
  std::vector<char> out_;
  bool overdue_ = false;
  int sendErrno_ = 0;
};

// The SHA-256 of a body as it goes, so that the bytes sent can be told
// apart from any others on the share after the answer was lost.
class BodyDigest {
 public:
  BodyDigest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~BodyDigest() { EVP_MD_CTX_free(ctx_); }
  BodyDigest(const BodyDigest&) = delete;
  BodyDigest& operator=(const BodyDigest&) = delete;

  void add(const char* data, size_t size) {
    if (ctx_ && EVP_DigestUpdate(ctx_, data, size) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  // Empty when the digest could not be made.
  std::string value() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, md, &length) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), length);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// True when the file at `path` holds exactly `size` bytes whose digest is
// `digest`: its listing states that size (or none) and its bytes, read back
// as one version, are the ones sent.
bool shareHolds(DavClient& client, const std::string& path, uint64_t size, const std::string& digest) {
  if (digest.empty()) return false;
  const TDavLook there = lookAt(client, path);
  if (!there.item || there.item->isCollection || (there.item->hasSize && there.item->size != size)) return false;
  BodyDigest theirs;
  uint64_t got = 0;
  const TDavResult read = client.getRange(
      path, 0, kDavToEnd,
      [&](const char* data, uint64_t n) {
        got += n;
        if (got > size) return false;
        theirs.add(data, static_cast<size_t>(n));
        return true;
      },
      there.item->etag);
  return (read.status == 200 || read.status == 206) && read.text.empty() && got == size && theirs.value() == digest;
}

}  // namespace

TDavResult DavClient::getRange(const std::string& path, uint64_t offset, uint64_t length, DavSink sink,
                               const std::string& expectEtag, const DavPlace& place) {
  Impl& impl = *impl_;
  const bool bounded = length != kDavToEnd;
  const std::string target = encodePath(path);
  std::unique_ptr<char[]> buffer(new char[kDavTransferBuffer]);

  uint64_t delivered = 0;
  int firstStatus = 0;
  std::string firstEtag;
  std::string firstModified;
  // Absolute end (exclusive) of what the call must deliver, once a reply tells
  // the file's size; without one, the framing of the reply is all there is.
  std::optional<uint64_t> needEnd;

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    Impl::ConnectionPtr connection = impl.acquire(error);
    if (!connection) return {0, error};
    const bool reused = connection->reused;

    const uint64_t current = offset + delivered;
    const bool resumed = delivered > 0;
    DavHeaders headers;
    if (!(current == 0 && !bounded)) {
      std::string range = "bytes=" + std::to_string(current) + "-";
      if (bounded) range += std::to_string(offset + length - 1);
      headers.emplace_back("Range", range);
    }
    if (resumed) {
      if (!firstEtag.empty() && firstEtag.rfind("W/", 0) != 0)
        headers.emplace_back("If-Range", firstEtag);
      else if (!firstModified.empty())
        headers.emplace_back("If-Range", firstModified);
    }
    const std::string request = impl.requestHead("GET", target, headers, {});
    connection->deadline.store(impl.callDeadline(0));

    try {
      DavActivityStream stream(impl, *connection);
      asio::write(stream, asio::buffer(request));
      connection->lastActivity.store(impl.now());
      http::response_parser<http::buffer_body> parser;
      parser.header_limit(64 * 1024);
      // Boost 1.74 takes an empty limit as smaller than any length: the
      // largest value stands for "no limit".
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read_header(stream, connection->buffer, parser);
      auto& reply = parser.get();
      const int status = static_cast<int>(reply.result_int());

      if (status != 200 && status != 206) {
        // Drain the body so the connection can serve the next request; an
        // error page longer than the drain limit costs the connection instead.
        char drain[4096];
        boost::beast::error_code ec;
        uint64_t dropped = 0;
        while (!parser.is_done() && dropped < kDavDrainLimit) {
          reply.body().data = drain;
          reply.body().size = sizeof drain;
          http::read(stream, connection->buffer, parser, ec);
          if (ec == http::error::need_buffer) ec = {};
          if (ec) break;
          dropped += sizeof drain - reply.body().size;
        }
        const bool keep = !ec && parser.is_done() && reply.keep_alive() && impl.drained(*connection);
        impl.release(std::move(connection), keep);
        return {status, {}};
      }

      const std::string etag = headerValue(reply.base(), "ETag");
      const std::string modified = headerValue(reply.base(), "Last-Modified");
      const auto bodyLength = parser.content_length();
      uint64_t start = 0;
      // Bytes this reply must carry when its framing or range states them.
      std::optional<uint64_t> span;
      std::optional<uint64_t> fileEnd;
      bool rangeOk = true;
      if (status == 206) {
        auto range = parseContentRange(headerValue(reply.base(), "Content-Range"));
        if (!range) {
          rangeOk = false;
        } else {
          start = range->first;
          span = range->last - range->first + 1;
          fileEnd = range->total;
          // A range past the file's end, a body whose length disagrees with
          // its range, or more than was asked for is not the range asked for.
          if (range->total && range->last >= *range->total) rangeOk = false;
          if (bodyLength && *bodyLength != *span) rangeOk = false;
          if (bounded && range->last >= offset + length) rangeOk = false;
        }
      } else {
        if (bodyLength) {
          span = *bodyLength;
          fileEnd = *bodyLength;
        }
      }
      if (!rangeOk || start != current) {
        impl.release(std::move(connection), false);
        return {0, kWrongRange};
      }

      if (!expectEtag.empty() && bareEtag(etag) != bareEtag(expectEtag)) {
        impl.release(std::move(connection), false);
        return {0, kChanged};
      }
      if (!resumed) {
        firstStatus = status;
        firstEtag = etag;
        firstModified = modified;
      } else {
        bool same = false;
        if (!firstEtag.empty())
          same = firstEtag == etag;
        else if (!firstModified.empty())
          same = firstModified == modified;
        if (!same) {
          impl.release(std::move(connection), false);
          return {0, kChanged};
        }
      }
      // A 200 carries the whole file; a 206 ends where the file ends or where
      // the range asked for ends, whichever comes first.
      if (status == 200)
        needEnd = fileEnd;
      else if (fileEnd)
        needEnd = bounded ? std::min(offset + length, *fileEnd) : *fileEnd;
      else
        needEnd = bounded ? offset + length : start + *span;

      uint64_t fromThisReply = 0;
      while (!parser.is_done()) {
        // The first bytes go on once a small piece has come, so a reader
        // waiting for them need not wait for a whole buffer; each piece
        // after is as large as all before it, up to a whole buffer, as
        // fewer hand-overs cost less.
        size_t room = static_cast<size_t>(std::clamp<uint64_t>(fromThisReply, kDavFirstPiece, kDavTransferBuffer));
        char* into = buffer.get();
        if (place) {
          size_t offered = room;
          if (char* p = place(offset + delivered, &offered); p && offered > 0) into = p, room = std::min(room, offered);
        }
        reply.body().data = into;
        reply.body().size = room;
        boost::beast::error_code ec;
        http::read(stream, connection->buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        // Bytes that came before a failure are handed over first, so that a
        // resumption starts right after them.
        size_t n = room - reply.body().size;
        connection->lastActivity.store(impl.now());
        if (n == 0) {
          if (ec) throw boost::system::system_error(ec);
          continue;
        }
        if (n == room) connection->deadline.store(impl.callDeadline(0));
        if (span && fromThisReply + n > *span) {
          // A close-delimited body running past its stated range.
          impl.release(std::move(connection), false);
          return {0, kWrongRange};
        }
        // A bounded request takes no more than its length, whatever the host
        // sends (a 200 with the whole file, or without end).
        const bool full = bounded && delivered + n >= length;
        if (full) n = static_cast<size_t>(length - delivered);
        fromThisReply += n;
        delivered += n;
        if (!sink(into, n)) {
          impl.release(std::move(connection), false);
          return {status, "aborted by sink"};
        }
        if (full) {
          const bool keep = parser.is_done() && !ec && reply.keep_alive() && impl.drained(*connection);
          impl.release(std::move(connection), keep);
          return {resumed ? firstStatus : status, {}};
        }
        if (ec) throw boost::system::system_error(ec);
      }
      const bool keep = reply.keep_alive() && impl.drained(*connection);
      impl.release(std::move(connection), keep);
      // A body that ended cleanly but short of the range (a 206 whose range
      // ends early, or a close-delimited body cut off) is not a whole range.
      if ((needEnd && offset + delivered < *needEnd) || (span && fromThisReply < *span)) return {0, kShortRange};
      return {resumed ? firstStatus : status, {}};
    } catch (const std::exception& e) {
      const bool overdue = connection->deadlinePassed.load();
      std::string text = overdue ? kDavTooSlow : e.what();
      impl.release(std::move(connection), false);
      if (overdue || !reused || attempt == 1) return {0, text};
      if (delivered == 0) continue;
      if ((needEnd && offset + delivered >= *needEnd) || (bounded && delivered >= length)) return {firstStatus, {}};
      if (firstEtag.empty() && firstModified.empty()) return {0, text};
      // Resume where the transfer stopped, guarded by If-Range.
    }
  }
  return {0, "transfer failed"};
}

TDavResult DavClient::put(const std::string& path, uint64_t size, DavSource source) {
  return put(path, size, std::move(source), TDavCondition{});
}

TDavResult DavClient::put(const std::string& path, uint64_t size, DavSource source, const TDavCondition& condition) {
  Impl& impl = *impl_;
  DavHeaders headers{{"Content-Length", std::to_string(size)}};
  for (auto& h : conditionHeaders(condition)) headers.push_back(std::move(h));
  const std::string head = impl.requestHead("PUT", encodePath(path), headers, {});
  std::unique_ptr<char[]> buffer;
  // The call's allowance counts from its start; only a full buffer moved
  // earns it again. A deadline read afresh at some later step (once the body
  // went, say) would let a host that is slow to answer hold the call past it.
  int64_t deadline = impl.callDeadline(0);

  // A write whose answer was lost, or one refused because the version it
  // names is gone (the lost answer was to an earlier try of this write), is
  // done when the share holds the bytes sent.
  const int doneStatus = condition.absent ? 201 : 204;
  auto holdsSent = [&](BodyDigest& digest) { return shareHolds(*this, path, size, digest.value()); };

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    Impl::ConnectionPtr connection = impl.acquire(error);
    if (!connection) return {0, error};
    const bool reused = connection->reused;
    bool sourceUsed = false;
    bool sourceEnded = false;
    bool bodySent = false;
    BodyDigest digest;
    try {
      DavActivityStream stream(impl, *connection);
      connection->deadline.store(deadline);
      {
        DirectRequestWriter writer(impl, *connection);
        if (!writer.ready()) throw std::runtime_error("TLS write set-up failed");
        // The head goes first on its own, as through the stream: a pooled
        // connection the host has closed fails here, before the source is
        // read, and the request is made again on another.
        writer.write(head.data(), head.size());
        writer.flush();
        uint64_t sent = 0;
        while (sent < size) {
          if (!buffer) buffer.reset(new char[kDavTransferBuffer]);
          sourceUsed = true;
          const uint64_t want = std::min<uint64_t>(size - sent, kDavTransferBuffer);
          const uint64_t n = std::min(source(buffer.get(), want), want);
          if (n == 0) {
            sourceEnded = true;
            break;
          }
          digest.add(buffer.get(), static_cast<size_t>(n));
          // The time the source took to give its bytes is not the host's.
          connection->lastActivity.store(impl.now());
          writer.write(buffer.get(), static_cast<size_t>(n));
          sent += n;
          // Each full buffer moved earns the call its allowance again, from
          // the moment it went.
          if (n == kDavTransferBuffer) {
            deadline = impl.callDeadline(0);
            connection->deadline.store(deadline);
          }
        }
        if (!sourceEnded) writer.flush();
        bodySent = !sourceEnded;
      }
      if (sourceEnded) {
        impl.release(std::move(connection), false);
        return {0, "source ended early"};
      }
      const Impl::ReplyOutcome outcome = impl.readReply(*connection, stream, nullptr);
      const int status = outcome.status;
      impl.release(std::move(connection), outcome.keep);
      if (status == 412) return impl.settleUnsure("PUT", path, {status, {}}, holdsSent(digest), doneStatus);
      return {status, {}};
    } catch (const std::exception& e) {
      const bool refused = connection->deadlinePassed.load() || dynamic_cast<const DavRefusal*>(&e) != nullptr;
      // The body went whole and no answer came in time (a broken
      // connection, a host that held its answer past the limit, a client
      // being stopped): the share may hold the bytes, and only it can tell.
      // A reply this client refused (too large, too slow) stands.
      const bool broke = bodySent && (connection->replyBytes == 0 || !refused);
      std::string text = connection->deadlinePassed.load() ? kDavTooSlow : e.what();
      impl.release(std::move(connection), false);
      // Nothing taken from the source yet (the host closed the pooled
      // connection under the head): the request goes again as it is.
      if (!refused && !sourceUsed && reused && attempt == 0) continue;
      if (broke) return impl.settleUnsure("PUT", path, {0, text}, holdsSent(digest), doneStatus);
      return {0, text};
    }
  }
  return {0, "upload failed"};
}

}  // namespace pelora::client::files
