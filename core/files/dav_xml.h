// Readers of the XML bodies the file server sends: the 207 multistatus of a
// PROPFIND and the change feed. Elements are matched by local name alone.
#pragma once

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

// Appends one entry per response of a multistatus body. With skipSelf the
// response for `requestedPath` itself is left out. Responses whose href is
// not a safe path inside the share (dot segments, control characters,
// backslashes, empty segments) are left out too. False when the body is not
// a multistatus document.
bool parseMultistatus(const std::string& body, const std::string& requestedPath, std::vector<TDavEntry>& entries,
                      bool skipSelf);

// Reads a change-feed reply into `out` (which the caller has reset). Containers
// that are not safe paths inside the share are left out. False when the body
// is not a "changes" document.
bool parseChanges(const std::string& body, TDavChanges& out);

// The REPORT body that asks for changes since `since`, holding up to `waitSeconds`.
std::string changesRequestBody(const std::string& since, int32_t waitSeconds);

inline constexpr const char* kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";

}  // namespace pelora::client::files
