// Readers of the XML bodies the file server sends: the 207 multistatus of a
// PROPFIND and the change feed. Elements are matched by local name alone.
//
// Both read a body as a stream, piece by piece as it comes off the
// connection (a reader of their own for UTF-8, expat for anything else): no document tree is built and the body is
// never held whole, so a listing costs about what its entries cost. A document that declares entities (an entity can
// expand to far more than the body) or nests deeper than 256 elements is refused.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/files/dav_client.h"

namespace pugi {
class xml_node;
}

namespace pelora::client::files {

// The element's name after its last ":".
std::string localName(const pugi::xml_node& element);
// The first child element with that local name (an empty node when there is none).
pugi::xml_node childByLocalName(const pugi::xml_node& element, const char* name);

// Names the server listed that were left out because they are not safe to use
// (dot segments, control characters, backslashes, empty segments): the first
// few distinct ones as decoded paths, and how many more were left out.
struct TDavLeftOut {
  static constexpr size_t kKept = 20;
  std::vector<std::string> paths;  // distinct, in reply order, at most kKept
  size_t more = 0;                 // responses left out whose path is not in `paths`
  bool empty() const { return paths.empty(); }
};

// Reads a multistatus body piece by piece. With skipSelf the response for
// `requestedPath` itself is left out. Responses whose href is not a safe path
// inside the share are left out and noted in leftOut().
class MultistatusReader {
 public:
  MultistatusReader(const std::string& requestedPath, bool skipSelf);
  ~MultistatusReader();
  MultistatusReader(const MultistatusReader&) = delete;
  MultistatusReader& operator=(const MultistatusReader&) = delete;

  // Starts over with an empty list, for a body read again from the start.
  void reset();
  // False once the body cannot be a multistatus document; stop feeding then.
  bool feed(const char* data, size_t size);
  // The body ended: true when it was a whole multistatus document.
  bool finish();
  std::vector<TDavEntry>& entries();
  const TDavLeftOut& leftOut() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Reads a change-feed body piece by piece. Containers that are not safe paths
// inside the share are left out and noted in leftOut().
class ChangesReader {
 public:
  ChangesReader();
  ~ChangesReader();
  ChangesReader(const ChangesReader&) = delete;
  ChangesReader& operator=(const ChangesReader&) = delete;

  void reset();
  bool feed(const char* data, size_t size);
  // True when the body was a whole "changes" document.
  bool finish();
  TDavChanges& changes();
  const TDavLeftOut& leftOut() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Appends one entry per response of a multistatus body (a MultistatusReader
// over the whole body). False when the body is not a multistatus document.
bool parseMultistatus(const std::string& body, const std::string& requestedPath, std::vector<TDavEntry>& entries,
                      bool skipSelf, TDavLeftOut* leftOut = nullptr);

// Reads a change-feed reply into `out` (which the caller has reset). False
// when the body is not a "changes" document.
bool parseChanges(const std::string& body, TDavChanges& out, TDavLeftOut* leftOut = nullptr);

// The REPORT body that asks for changes since `since`, holding up to `waitSeconds`.
std::string changesRequestBody(const std::string& since, int32_t waitSeconds);

inline constexpr const char* kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";

}  // namespace pelora::client::files
