#include "core/files/dav_xml.h"

#include <cstring>

#include <pugixml.hpp>

#include "core/files/dav_paths.h"

namespace pelora::client::files {

namespace {

// The first text node of an element as written; empty when there is none.
std::string elementText(const pugi::xml_node& element) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return child.value();
  }
  return {};
}

const char* localNameOf(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

bool hasLocalName(const pugi::xml_node& node, const char* name) {
  return node.type() == pugi::node_element && std::strcmp(localNameOf(node.name()), name) == 0;
}

uint64_t readLength(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r' ||
                               text[pos] == '\f' || text[pos] == '\v'))
    ++pos;
  uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    ++pos;
  }
  return value;
}

std::string withoutQuotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '"') out.push_back(c);
  return out;
}

bool parseDocument(const std::string& body, pugi::xml_document& doc) {
  return static_cast<bool>(doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto));
}

}  // namespace

std::string localName(const pugi::xml_node& element) { return localNameOf(element.name()); }

pugi::xml_node childByLocalName(const pugi::xml_node& element, const char* name) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    if (hasLocalName(child, name)) return child;
  return {};
}

bool parseMultistatus(const std::string& body, const std::string& requestedPath, std::vector<TDavEntry>& entries,
                      bool skipSelf) {
  pugi::xml_document doc;
  if (!parseDocument(body, doc)) return false;
  pugi::xml_node root = doc.document_element();
  if (!hasLocalName(root, "multistatus")) return false;
  const std::string base = stripTrailingSlashes(requestedPath.empty() ? "/" : requestedPath);

  for (pugi::xml_node response = root.first_child(); response; response = response.next_sibling()) {
    if (!hasLocalName(response, "response")) continue;
    pugi::xml_node href = childByLocalName(response, "href");
    if (!href) continue;
    std::string path = stripTrailingSlashes(decodeHref(hrefPath(elementText(href))));
    if (skipSelf && path == base) continue;
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) continue;
    // A decoded href can carry "..", a backslash or a NUL that would lead a
    // later step outside the sync root; such a response is not listed.
    if (!isSafePath(path)) continue;

    TDavEntry entry;
    entry.name = std::move(name);
    for (pugi::xml_node propstat = response.first_child(); propstat; propstat = propstat.next_sibling()) {
      if (!hasLocalName(propstat, "propstat")) continue;
      if (pugi::xml_node status = childByLocalName(propstat, "status")) {
        std::string text = elementText(status);
        if (text.size() < 3 || text.find("200") == std::string::npos) continue;
      }
      pugi::xml_node prop = childByLocalName(propstat, "prop");
      if (!prop) continue;
      if (pugi::xml_node type = childByLocalName(prop, "resourcetype"))
        entry.isCollection = static_cast<bool>(childByLocalName(type, "collection"));
      if (pugi::xml_node length = childByLocalName(prop, "getcontentlength"))
        entry.size = readLength(elementText(length));
      if (pugi::xml_node modified = childByLocalName(prop, "getlastmodified"))
        entry.modified = parseHttpDate(elementText(modified));
      if (pugi::xml_node etag = childByLocalName(prop, "getetag")) entry.etag = withoutQuotes(elementText(etag));
    }
    entries.push_back(std::move(entry));
  }
  return true;
}

bool parseChanges(const std::string& body, TDavChanges& out) {
  pugi::xml_document doc;
  if (!parseDocument(body, doc)) return false;
  pugi::xml_node root = doc.document_element();
  if (!hasLocalName(root, "changes")) return false;
  out.token = root.attribute("token").value();
  out.complete = std::strcmp(root.attribute("state").value(), "ok") == 0;
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (!hasLocalName(child, "container")) continue;
    std::string path = decodeHref(hrefPath(elementText(child)));
    if (path.empty()) continue;
    path = stripTrailingSlashes(path);
    if (!isSafePath(path)) continue;  // would name a folder outside the share
    out.containers.push_back(std::move(path));
  }
  return true;
}

std::string changesRequestBody(const std::string& since, int32_t waitSeconds) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><H:changes xmlns:H=\"urn:pelora:files\" since=\"";
  body += xmlEscape(since);
  body += "\" wait=\"";
  body += std::to_string(waitSeconds > 0 ? waitSeconds : 0);
  body += "\"/>";
  return body;
}

}  // namespace pelora::client::files
