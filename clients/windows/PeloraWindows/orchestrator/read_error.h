#pragma once
#include <stdexcept>
#include <string>

namespace pelora::orchestrator {

// Raised by the workspace, machine, catalog and billing readers when a member
// that must have one JSON type holds another (a string where a number
// belongs). A null or missing member never raises: it reads as absent. An
// empty or unparsable body never raises either: the reader reports "nothing
// read" instead.
class ReadError : public std::runtime_error {
 public:
  explicit ReadError(const std::string& key)
      : std::runtime_error("unexpected JSON type for \"" + key + "\""), key_(key) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

}  // namespace pelora::orchestrator
