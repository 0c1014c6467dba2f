// Streaming file transfers: a ranged GET handed to a sink as it arrives, and a
// PUT fed from a source. Both pass the data through one 256 KiB buffer.
#include <limits>
#include <memory>
#include <optional>

#include <boost/beast/http.hpp>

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

}  // namespace

// An ETag without its weak marker and quotes, so a header and a listing compare.
static std::string bareEtag(std::string etag) {
  if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

TDavResult DavClient::getRange(const std::string& path, uint64_t offset, uint64_t length, DavSink sink) {
  return getRange(path, offset, length, std::move(sink), std::string());
}

TDavResult DavClient::getRange(const std::string& path, uint64_t offset, uint64_t length, DavSink sink,
                               const std::string& expectEtag) {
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
        reply.body().data = buffer.get();
        reply.body().size = kDavTransferBuffer;
        boost::beast::error_code ec;
        http::read(stream, connection->buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        // Bytes that came before a failure are handed over first, so that a
        // resumption starts right after them.
        size_t n = kDavTransferBuffer - reply.body().size;
        connection->lastActivity.store(impl.now());
        if (n == 0) {
          if (ec) throw boost::system::system_error(ec);
          continue;
        }
        if (n == kDavTransferBuffer) connection->deadline.store(impl.callDeadline(0));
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
        if (!sink(buffer.get(), n)) {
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
  Impl& impl = *impl_;
  const std::string head = impl.requestHead("PUT", encodePath(path), {{"Content-Length", std::to_string(size)}}, {});
  std::unique_ptr<char[]> buffer;
  // The call's allowance counts from its start; only a full buffer moved
  // earns it again. A deadline read afresh at some later step (once the body
  // went, say) would let a host that is slow to answer hold the call past it.
  int64_t deadline = impl.callDeadline(0);

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    Impl::ConnectionPtr connection = impl.acquire(error);
    if (!connection) return {0, error};
    const bool reused = connection->reused;
    bool sourceUsed = false;
    try {
      DavActivityStream stream(impl, *connection);
      connection->deadline.store(deadline);
      asio::write(stream, asio::buffer(head));
      uint64_t sent = 0;
      while (sent < size) {
        if (!buffer) buffer.reset(new char[kDavTransferBuffer]);
        sourceUsed = true;
        const uint64_t want = std::min<uint64_t>(size - sent, kDavTransferBuffer);
        const uint64_t n = std::min(source(buffer.get(), want), want);
        if (n == 0) {
          impl.release(std::move(connection), false);
          return {0, "source ended early"};
        }
        asio::write(stream, asio::buffer(buffer.get(), static_cast<size_t>(n)));
        sent += n;
        connection->lastActivity.store(impl.now());
        // Each full buffer moved earns the call its allowance again, from
        // the moment it went.
        if (n == kDavTransferBuffer) {
          deadline = impl.callDeadline(0);
          connection->deadline.store(deadline);
        }
      }
      const Impl::ReplyOutcome outcome = impl.readReply(*connection, stream, nullptr);
      const int status = outcome.status;
      impl.release(std::move(connection), outcome.keep);
      return {status, {}};
    } catch (const std::exception& e) {
      const bool refused = connection->deadlinePassed.load() || dynamic_cast<const DavRefusal*>(&e) != nullptr;
      std::string text = connection->deadlinePassed.load() ? kDavTooSlow : e.what();
      impl.release(std::move(connection), false);
      if (refused || sourceUsed || !reused || attempt == 1) return {0, text};
    }
  }
  return {0, "upload failed"};
}

}  // namespace pelora::client::files
