// The rows the sync-root stand-in's store keeps beside its database while the
// disk refuses them (the file `unwritten`, read back at a start): any bytes
// either are no slot or give changes that make the same slot again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/detail/cloud_files_kept.h"

namespace {

using namespace pelora::platform::cf_detail;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto slot = DecodeKeptSlot(bytes);
  if (!slot) return 0;
  const std::string again = EncodeKeptSlot(slot->seq, slot->changes);
  require(!again.empty());
  const auto read = DecodeKeptSlot(again);
  require(read && read->seq == slot->seq && read->changes.size() == slot->changes.size());
  require(EncodeKeptSlot(read->seq, read->changes) == again);
  return 0;
}
