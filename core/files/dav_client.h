// WebDAV client of the files sync: a small synchronous HTTP/1.1 client bound to
// one file server. It keeps a pool of up to six TLS connections, presents the
// client certificate, trusts exactly one pinned host certificate and runs every
// request to the end on the calling thread. A watchdog thread shuts down the
// socket of a request that makes no progress for the time-out.
//
// Every operation returns a TDavResult: the reply's HTTP status with an empty
// text, or status 0 with a failure text. Only the constructor throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelora::client::files {

struct TDavConfig {
  std::string host;  // name resolution and, unchanged, the Host header
  uint16_t port = 0;
  std::string clientCertPem;  // empty: no client certificate is presented
  std::string clientKeyPem;   // read only when clientCertPem is set
  std::string hostCertPem;    // the one certificate the peer must present
  int32_t timeoutSeconds = 30;
};

struct TDavResult {
  int32_t status = 0;  // 0: no reply, an unreadable reply or a reply this client rejected
  std::string text;    // empty whenever a reply was obtained
};

struct TDavEntry {
  std::string name;  // last path segment, decoded, checked safe to use as a local name
  bool isCollection = false;
  uint64_t size = 0;
  bool hasSize = false;  // the listing stated a length (an upload's check needs to know)
  int64_t modified = 0;  // Unix seconds, 0 when unknown
  std::string etag;      // without double quotes
};

struct TDavChanges {
  std::string token;                    // the `since` of the next request
  std::vector<std::string> containers;  // changed folders, plain absolute paths
  bool complete = false;                // the server's state was "ok"
};

// Receives a GET body in file order; returning false stops the transfer.
using DavSink = std::function<bool(const char* data, uint64_t size)>;
// Where a GET puts the body's bytes from file offset `at` on: memory for up
// to `*room` of them (the function may lower it), or null for the client's
// own buffer. The sink is then handed that memory, so a caller that keeps
// the bytes needs no copy of its own.
using DavPlace = std::function<char*(uint64_t at, size_t* room)>;
// Fills up to `capacity` bytes and returns how many; 0 means no more.
using DavSource = std::function<uint64_t(char* buffer, uint64_t capacity)>;

// How the client tells time. The defaults are the steady clock and a watchdog
// thread that looks at the running requests once a second; tests swap in a
// manual clock and drive the watchdog with watchdogPass().
struct DavClock {
  std::function<int64_t()> nowMs;  // monotonic milliseconds; empty: the steady clock
  bool manualWatchdog = false;     // true: no watchdog thread, call watchdogPass()
};

inline constexpr uint64_t kDavToEnd = ~uint64_t{0};

// What must hold on the server for a PUT or DELETE to go ahead; a request
// whose condition fails is answered 412 and changes nothing.
struct TDavCondition {
  // The version the caller last saw (as a listing gives it, without
  // quotes): sent as If-Match (a weak tag by its opaque part). Empty sends
  // nothing.
  std::string etag;
  // Only when nothing exists at the path yet: If-None-Match "*".
  bool absent = false;
};
// The If-Match / If-None-Match headers of a condition (none for an empty one).
std::vector<std::pair<std::string, std::string>> conditionHeaders(const TDavCondition& condition);

// What a caller knows of the item a MOVE takes. A MOVE whose answer was
// lost counts as done only when its destination holds this very item.
struct TDavItem {
  bool isCollection = false;
  std::string etag;  // as a listing gives it; empty: not known
};

// A change-feed status that says the share has no change feed (405, or 501
// from a server that does not know the request): the caller lists instead.
inline bool noChangeFeed(int32_t status) { return status == 405 || status == 501; }

class DavClient {
 public:
  explicit DavClient(TDavConfig config);
  DavClient(TDavConfig config, DavClock clock);
  ~DavClient();
  DavClient(const DavClient&) = delete;
  DavClient& operator=(const DavClient&) = delete;

  // Listing of `path` itself (depthOne false) or of the children of folder `path`.
  TDavResult propfind(const std::string& path, bool depthOne, std::vector<TDavEntry>& entries);
  // A change whose answer was lost is looked at on the share: one left
  // without an answer after it went whole, and one made again because the
  // first request's connection closed before a byte of the reply and
  // refused the second time. A MOVE whose source is gone and whose
  // destination holds the item (of `item`'s kind and version, when given),
  // a DELETE whose path is gone, a MKCOL whose folder is there, is reported
  // done (201 or 204). Any other result stands.
  TDavResult mkcol(const std::string& path);
  TDavResult move(const std::string& from, const std::string& to, bool overwrite);
  // A MOVE that replaces what is at `to` only as `target` says: `absent`
  // sends Overwrite F (nothing may be there); a tag sends Overwrite T with an
  // If header naming that version of `to`, which the share refuses (412)
  // when it holds another one; neither replaces unconditionally (a share
  // that lists no tags).
  TDavResult move(const std::string& from, const std::string& to, const TDavCondition& target);
  TDavResult move(const std::string& from, const std::string& to, const TDavCondition& target, const TDavItem& item);
  TDavResult remove(const std::string& path);
  TDavResult remove(const std::string& path, const TDavCondition& condition);

  // Folders changed since `since`; the server may hold the request up to `waitSeconds`.
  TDavResult changes(const std::string& since, int32_t waitSeconds, TDavChanges& out, const std::string& path);

  // Reads `length` bytes (kDavToEnd: to the end of the file) from `offset`
  // into the sink. A caller that assembles one file from several calls
  // passes `expectEtag` (as a listing gives it, without quotes): a reply
  // whose ETag differs fails with "the file changed on the host while it was
  // being read" before any byte reaches the sink. With `place`, each piece
  // is read straight into the memory it gives.
  TDavResult getRange(const std::string& path, uint64_t offset, uint64_t length, DavSink sink,
                      const std::string& expectEtag = {}, const DavPlace& place = {});
  // Stores exactly `size` bytes from the source as the file `path`. A PUT
  // whose answer was lost once its body went whole, and a conditional one
  // refused (412), is reported done (201 or 204) when the share's file holds
  // exactly the bytes sent: the same size, and the same bytes read back.
  TDavResult put(const std::string& path, uint64_t size, DavSource source);
  TDavResult put(const std::string& path, uint64_t size, DavSource source, const TDavCondition& condition);

  // Where the client writes what a caller may want to know but gets no
  // result for (names a listing left out). Set before the first request.
  void setLog(std::function<void(const std::string&)> log);

  // Ends the running requests (they fail with status 0) and refuses new ones:
  // how an owner that is stopping gets a long-held request back. Any thread.
  void abort();

  // One watchdog pass over the running requests, as the watchdog thread makes
  // once a second. For clients built with a manual watchdog.
  void watchdogPass();

  struct Impl;

 private:
  TDavResult moveSettled(const std::string& from, const std::string& to, const TDavCondition& target,
                         const std::optional<TDavItem>& item);

  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::client::files
