/*
 * Keeps the share as a flat map from decoded path to node, and works out folders' contents by
 * comparing path prefixes. handle() decodes the target and either passes it to a reader that locks
 * for itself or makes the change under mutex_. Changes add the affected folder to a numbered feed
 * and wake REPORT requests waiting for news. A token is the position the next change will get, so
 * a client that returns it receives what was recorded from there on.
 */
#include "testing/webdav/memory_store.h"

#include <cstring>
#include <ctime>

#include <pugixml.hpp>

namespace pelora::testing::webdav {

namespace {

std::string decodePath(const std::string& target) {
  std::string path = target;
  size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  size_t query = path.find('?');
  if (query != std::string::npos) path.resize(query);
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // A broken or cut-off escape fails this test and is copied as it stands, so stoi() sees two
    // hex digits each time.
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // An empty target, or a Destination that was not sent, becomes the root.
  if (out.empty()) out.push_back('/');
  return out;
}

std::string encodeHref(const std::string& path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, so that a byte above 127 gives a valid index below: 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string httpDate(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Quotes pass unchanged, which suits element text but not attribute values.
std::string xmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

// The root is there from the start, and DELETE and MOVE refuse it, because a PUT or MKCOL at the
// top level needs it as its parent.
MemoryDavStore::MemoryDavStore() {
  Node root;
  root.folder = true;
  root.modified = static_cast<int64_t>(std::time(nullptr));
  nodes_["/"] = root;
}

DavHandler MemoryDavStore::handler() {
  return [this](const DavRequestRecord& request) { return handle(request); };
}

// "/a/b" gives "/a"; "/a" and "/" both give "/".
std::string MemoryDavStore::parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// The caller holds mutex_. The counter only rises, so each touch gives a new etag, even for equal
// content. Without `announce` the etag and time still change and just the feed stays silent.
void MemoryDavStore::touchLocked(const std::string& path, Node& node, bool announce) {
  node.modified = static_cast<int64_t>(std::time(nullptr));
  node.etag = "\"e" + std::to_string(++etagCounter_) + "\"";
  if (!announce) return;
  noteChangeLocked(parentOf(path));
  if (node.folder) noteChangeLocked(path);
}

void MemoryDavStore::noteChangeLocked(const std::string& folder) {
  // The entry takes the current position and position_ moves past it. A client holding "p5" has
  // thus seen entries up to 4, and the next change, recorded as 5, is news to it.
  feed_.emplace_back(position_++, folder);
  news_.notify_all();
}

// `path` is used as the key unchanged, so it must be decoded and without a trailing slash. Unlike
// PUT, this does not ask for a parent folder.
void MemoryDavStore::putFile(const std::string& path, const std::string& content, bool announce) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = nodes_[path];
  node.folder = false;
  node.content = content;
  touchLocked(path, node, announce);
}

void MemoryDavStore::makeFolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = nodes_[path];
  node.folder = true;
  touchLocked(path, node);
}

bool MemoryDavStore::exists(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_.count(path) != 0;
}

// A missing path gives the same empty string as an empty file; exists() tells them apart.
std::string MemoryDavStore::content(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(path);
  return it == nodes_.end() ? std::string() : it->second.content;
}

void MemoryDavStore::setFeedEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  feedEnabled_ = enabled;
}

void MemoryDavStore::forgetHistory() {
  std::lock_guard<std::mutex> lock(mutex_);
  feed_.clear();
  // Positions are not restarted: a token equal to the current position stays valid, and smaller
  // ones are now refused.
  oldestKnown_ = position_;
}

void MemoryDavStore::wakeWaiters() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count rather than a flag: each waiter compares it with its own earlier value, so nothing
    // has to be reset.
    ++wakeGeneration_;
  }
  news_.notify_all();
}

DavReply MemoryDavStore::handle(const DavRequestRecord& request) {
  const std::string path = decodePath(request.target);
  // These three lock mutex_ themselves, and it is not recursive, so they must be called before the
  // lock below is taken.
  if (request.method == "PROPFIND") return propfind(request, path);
  if (request.method == "GET") return get(request, path);
  if (request.method == "REPORT") return report(request);

  std::lock_guard<std::mutex> lock(mutex_);
  const bool present = nodes_.count(path) != 0;
  // The count comes first because operator[] would create a missing parent.
  const bool parentIsFolder = nodes_.count(parentOf(path)) && nodes_[parentOf(path)].folder;
  if (request.method == "PUT") {
    if (!parentIsFolder) return DavReply::answer(409);
    if (present && nodes_[path].folder) return DavReply::answer(405);
    Node& node = nodes_[path];
    node.content = request.body;
    touchLocked(path, node);
    return DavReply::answer(present ? 204 : 201);
  }
  if (request.method == "MKCOL") {
    if (present) return DavReply::answer(405);
    if (!parentIsFolder) return DavReply::answer(409);
    Node& node = nodes_[path];
    node.folder = true;
    touchLocked(path, node);
    return DavReply::answer(201);
  }
  if (request.method == "DELETE") {
    if (!present || path == "/") return DavReply::answer(404);
    // The slash keeps "/ab" from going with "/a". The whole map is walked because a subtree need
    // not be contiguous: "/a.txt" sorts between "/a" and "/a/b".
    const std::string prefix = path + "/";
    for (auto it = nodes_.begin(); it != nodes_.end();)
      it = (it->first == path || it->first.compare(0, prefix.size(), prefix) == 0) ? nodes_.erase(it) : std::next(it);
    noteChangeLocked(parentOf(path));
    return DavReply::answer(204);
  }
  if (request.method == "MOVE") {
    const std::string to = decodePath(request.header("Destination"));
    if (!present || path == "/") return DavReply::answer(404);
    if (!nodes_.count(parentOf(to)) || !nodes_[parentOf(to)].folder) return DavReply::answer(409);
    const bool targetExists = nodes_.count(to) != 0;
    if (targetExists && request.header("Overwrite") == "F") return DavReply::answer(412);
    // Renamed nodes are set aside until the walk is over. Inserted at once, one moved below its
    // old path would match the prefix again and be renamed twice.
    std::map<std::string, Node> moved;
    const std::string prefix = path + "/";
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == path || it->first.compare(0, prefix.size(), prefix) == 0) {
        // Moving "/a" to "/b" turns "/a/f" into "/b" plus "/f". The node keeps its etag and time.
        moved[to + it->first.substr(path.size())] = it->second;
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [p, n] : moved) nodes_[p] = n;
    noteChangeLocked(parentOf(path));
    noteChangeLocked(parentOf(to));
    return DavReply::answer(targetExists ? 204 : 201);
  }
  return DavReply::answer(405);
}

std::string MemoryDavStore::propResponse(const std::string& path, const Node& node) const {
  std::string href = encodeHref(path);
  if (node.folder && href != "/") href += "/";
  std::string out = "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>";
  out += node.folder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
  if (!node.folder) out += "<D:getcontentlength>" + std::to_string(node.content.size()) + "</D:getcontentlength>";
  out += "<D:getlastmodified>" + httpDate(node.modified) + "</D:getlastmodified>";
  if (!node.etag.empty()) out += "<D:getetag>" + xmlText(node.etag) + "</D:getetag>";
  out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  return out;
}

DavReply MemoryDavStore::propfind(const DavRequestRecord& request, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return DavReply::answer(404);
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">";
  body += propResponse(path, it->second);
  // Other Depth values, or none, get the item alone.
  if (request.header("Depth") == "1" && it->second.folder) {
    // The root already ends in a slash; adding another would match no child.
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (const auto& [p, node] : nodes_) {
      if (p == path || p.compare(0, prefix.size(), prefix) != 0) continue;
      // A further slash marks a deeper level: under "/a/", "/a/b" is listed and "/a/b/c" is not.
      if (p.find('/', prefix.size()) != std::string::npos) continue;
      body += propResponse(p, node);
    }
  }
  body += "</D:multistatus>";
  return DavReply::answer(207, body, {{"Content-Type", "application/xml; charset=utf-8"}});
}

DavReply MemoryDavStore::get(const DavRequestRecord& request, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(path);
  if (it == nodes_.end() || it->second.folder) return DavReply::answer(404);
  const Node& node = it->second;
  DavHeaderList headers = {{"ETag", node.etag}, {"Last-Modified", httpDate(node.modified)}, {"Accept-Ranges", "bytes"}};
  const std::string range = request.header("Range");
  const std::string ifRange = request.header("If-Range");
  // If-Range may carry the etag or the date. When neither matches, the whole content goes out with
  // 200, so a client does not join parts of two versions.
  const bool rangeApplies =
      range.rfind("bytes=", 0) == 0 && (ifRange.empty() || ifRange == node.etag || ifRange == httpDate(node.modified));
  if (!rangeApplies) return DavReply::answer(200, node.content, headers);
  const size_t dash = range.find('-');
  const uint64_t size = node.content.size();
  uint64_t first = std::stoull(range.substr(6, dash - 6));
  // With 10 bytes, "bytes=4-" has its dash at 7, so first is 4, last is 9 and 6 bytes are sent.
  // For an empty file size - 1 wraps round, but the 416 below returns before last is used.
  uint64_t last = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : size - 1;
  if (first >= size) {
    headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return DavReply::answer(416, {}, headers);
  }
  if (last >= size) last = size - 1;
  headers.emplace_back("Content-Range",
                       "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  return DavReply::answer(206, node.content.substr(first, last - first + 1), headers);
}

DavReply MemoryDavStore::report(const DavRequestRecord& request) {
  // A unique_lock because the wait below must release mutex_, or no change could be made
  // meanwhile.
  std::unique_lock<std::mutex> lock(mutex_);
  if (!feedEnabled_) return DavReply::answer(405);
  pugi::xml_document doc;
  if (!doc.load_buffer(request.body.data(), request.body.size())) return DavReply::answer(400);
  pugi::xml_node root = doc.document_element();
  // Compares the name after the prefix, whatever prefix the client chose.
  const char* name = std::strrchr(root.name(), ':');
  if (std::strcmp(name ? name + 1 : root.name(), "changes") != 0) return DavReply::answer(400);
  const std::string since = root.attribute("since").value();
  const int wait = root.attribute("wait").as_int(0);

  uint64_t from = 0;
  bool known = since.size() > 1 && since[0] == 'p';
  if (known) {
    try {
      from = std::stoull(since.substr(1));
    } catch (const std::logic_error&) {  // not a number, or past the range
      known = false;
    }
  }
  // A token equal to position_ is valid and means up to date. A larger one was not issued by this
  // store so far and gets a reset.
  known = known && from >= oldestKnown_ && from <= position_;
  if (known && wait > 0) {
    const uint64_t generation = wakeGeneration_;
    // Positions rise along the feed, so looking at its last entry is enough. A timeout is no
    // error: the answer is "ok" and lists no folder.
    news_.wait_for(lock, std::chrono::seconds(wait),
                   [&] { return wakeGeneration_ != generation || (!feed_.empty() && feed_.back().first >= from); });
  }
  // The token and the list below are read under one lock after the wait, so no change falls
  // between them. A folder changed twice is listed twice.
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><P:changes xmlns:P=\"urn:pelora:files\" token=\"p" +
                     std::to_string(position_) + "\" state=\"" + (known ? "ok" : "reset") + "\">";
  if (known) {
    for (const auto& [pos, folder] : feed_) {
      if (pos < from) continue;
      std::string href = encodeHref(folder);
      if (href != "/") href += "/";
      body += "<P:container>" + href + "</P:container>";
    }
  }
  body += "</P:changes>";
  return DavReply::answer(200, body, {{"Content-Type", "application/xml; charset=utf-8"}});
}

}  // namespace pelora::testing::webdav
