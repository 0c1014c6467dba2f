// The rows the store's database refused (a full disk), as they wait for it
// in the file `unwritten` beside it: two slots of kKeptSlot bytes, each a
// header (a mark, a sequence, the body's length and hash) and the changes in
// order; of the whole slots the one of the higher sequence is the newest.
// The file is made whole when the store opens, so writing a slot later needs
// no room the disk may not have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/cloud_files_items.h"

namespace pelora::platform::cf_detail {

// A row to write (an item), rows to remove (`erase`: rel and below it) or
// to move (`moveTo`: rel and below it, renamed to lie under it).
struct Change {
  bool erase = false;
  std::string rel;
  Item item;
  std::optional<std::string> moveTo;
  // Handed over with EndLater: a crash may lose it, so the room kept for
  // refused changes is not spent on it.
  bool mayLose = false;
};

inline constexpr size_t kKeptSlot = 32 * 1024;

// An item's ranges as its row and its kept change hold them: each range as
// two little-endian 64-bit numbers; an empty or reversed range read back is
// dropped.
std::string encode_ranges(const std::vector<Range>& ranges);
std::vector<Range> decode_ranges(const unsigned char* p, int n);

// The slot that keeps what of `changes` a crash must not lose (those handed
// over with EndLater are left out) as sequence `seq`; empty when it does not
// fit in kKeptSlot.
std::string EncodeKeptSlot(uint64_t seq, const std::vector<Change>& changes);

struct KeptSlot {
  uint64_t seq = 0;
  std::vector<Change> changes;
};
// What a slot read from the file holds; nothing when it is not a whole one
// (never written, cut short by a crash, or damaged).
std::optional<KeptSlot> DecodeKeptSlot(std::string_view bytes);

}  // namespace pelora::platform::cf_detail
