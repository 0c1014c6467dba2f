// The streaming host answers every request with an XML document whose element
// "root" carries "status_code" (200 for success) and "status_message".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace pelora::client {

struct HostReply {
  std::shared_ptr<pugi::xml_document> document;  // keeps the nodes alive
  pugi::xml_node root;                           // null when absent
  bool valid = false;                            // parsed, with a top-level "root"
  int32_t statusCode = -1;
  std::string statusMessage;

  bool accepted() const { return valid && statusCode == 200; }
};

HostReply parseHostReply(const std::string& body);
// The child elements of root with that name, in document order.
std::vector<pugi::xml_node> replyChildren(const HostReply& reply, const std::string& name);
// The text of root's first child element with that name; empty when missing.
std::string replyChildText(const HostReply& reply, const std::string& name);

}  // namespace pelora::client
