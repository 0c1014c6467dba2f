// Memory for big buffers that are written soon after they are made (picture
// planes, texture slices). A 1080p picture is 3 MB; from the heap it is
// faulted in 4 KB at a time on its first write, each fault costing more than
// writing the page it maps. A large block is mapped apart from the heap, in
// huge pages where the system offers them (a fault per 2 MB), and a block
// given back is kept for the next one of its size: a stream that follows
// another asks for the same sizes, and memory written before costs no fault
// at all. Where huge pages are not offered a block is ordinary memory. What
// a block holds before it is written is undefined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pelora::platform {

struct LargeBlockRelease {
  size_t mapped = 0;  // bytes mapped for the block; 0: it came from the heap
  void operator()(uint8_t* block) const noexcept;
};
using LargeBlock = std::unique_ptr<uint8_t[], LargeBlockRelease>;

inline constexpr size_t kHugePageBytes = size_t(2) << 20;
// Blocks given back are kept up to this much in all (a 1080p stream's
// surfaces and a few pictures); past it they are unmapped.
inline constexpr size_t kKeptLargeBytes = size_t(64) << 20;

// At least `bytes` writable bytes, aligned to 64 (to a huge page from
// kHugePageBytes up; smaller blocks come from the heap); null when there is
// no memory for them.
LargeBlock AllocateLarge(size_t bytes);

// Whether the system maps large blocks in huge pages.
bool HugePagesOffered();
// The page faults the calling thread has taken so far: what first writes
// have cost it (for tests and benchmarks).
int64_t ThreadPageFaults();

}  // namespace pelora::platform
