// An in-memory WebDAV share with the service's change feed, as a handler for
// ScriptedDavServer: PROPFIND (depth 0 and 1), GET with ranges and ETags, PUT,
// MKCOL, MOVE, DELETE and the REPORT "changes" request in "urn:pelora:files".
// With the feed switched off the REPORT is answered 405, as by a share
// without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/webdav/scripted_server.h"

namespace pelora::testing::webdav {

class MemoryDavStore {
 public:
  MemoryDavStore();

  // The handler to give a ScriptedDavServer; the store must outlive the server.
  DavHandler handler();
  DavReply handle(const DavRequestRecord& request);

  // Direct changes, as another client of the share would make them.
  // With `announce` false the change feed is not told, as when its history
  // is lost: only a listing finds the new content.
  void putFile(const std::string& path, const std::string& content, bool announce = true);
  void makeFolder(const std::string& path);
  bool exists(const std::string& path) const;
  std::string content(const std::string& path) const;

  void setFeedEnabled(bool enabled);
  // The feed forgets changes before the current position: a later request
  // naming an older token gets an incomplete ("reset") answer.
  void forgetHistory();
  // Ends every change-feed request that is waiting for news.
  void wakeWaiters();

 private:
  struct Node {
    bool folder = false;
    std::string content;
    std::string etag;
    int64_t modified = 0;
  };

  DavReply propfind(const DavRequestRecord& request, const std::string& path);
  DavReply get(const DavRequestRecord& request, const std::string& path);
  DavReply report(const DavRequestRecord& request);
  std::string propResponse(const std::string& path, const Node& node) const;
  void touchLocked(const std::string& path, Node& node, bool announce = true);
  void noteChangeLocked(const std::string& folder);
  static std::string parentOf(const std::string& path);

  mutable std::mutex mutex_;
  std::condition_variable news_;
  std::map<std::string, Node> nodes_;                   // keyed by decoded path without trailing slash; "/" is the root
  std::vector<std::pair<uint64_t, std::string>> feed_;  // (position, changed folder)
  uint64_t position_ = 1;
  uint64_t oldestKnown_ = 1;
  uint64_t etagCounter_ = 0;
  uint64_t wakeGeneration_ = 0;
  bool feedEnabled_ = true;
};

}  // namespace pelora::testing::webdav
