// The file server's change-feed reply. Every changed folder it yields must be a safe path inside the
// share, whatever the server sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/files/dav_paths.h"
#include "core/files/dav_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::client::files;
  const std::string body(reinterpret_cast<const char*>(data), size);
  TDavChanges changes;
  if (!parseChanges(body, changes)) return 0;
  for (const auto& c : changes.containers) {
    if (!isSafePath(c)) std::abort();
  }
  return 0;
}
