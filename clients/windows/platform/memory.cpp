/*
 * Hands out large buffers from one of three sources: the heap below kHugePageBytes, a kept block
 * of the same mapped size, or a fresh mapping. The deleter carries the mapped size, which tells it
 * how to give the block back. Mapped blocks go to a mutex-guarded list shared by all threads until
 * it is full, and are unmapped after that.
 */
#include "platform/memory.h"

#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>

namespace pelora::platform {

namespace {

struct Kept {
  std::mutex mu;
  std::vector<std::pair<uint8_t*, size_t>> blocks;  // most recently given back last
  size_t bytes = 0;
};
// Never destroyed: blocks may be given back by destructors that run at exit.
Kept& KeptBlocks() {
  static auto* kept = new Kept;
  return *kept;
}

uint8_t* TakeKept(size_t mapped) {
  auto& k = KeptBlocks();
  std::lock_guard lk(k.mu);
  // Searches from the newest end and takes only an exact size, so the size in the new owner's
  // deleter stays true.
  for (size_t i = k.blocks.size(); i-- > 0;)
    if (k.blocks[i].second == mapped) {
      uint8_t* block = k.blocks[i].first;
      k.blocks.erase(k.blocks.begin() + static_cast<std::ptrdiff_t>(i));
      k.bytes -= mapped;
      return block;
    }
  return nullptr;
}

}  // namespace

void LargeBlockRelease::operator()(uint8_t* block) const noexcept {
  if (!block) return;
  if (!mapped) {
    ::operator delete[](block, std::align_val_t{64});
    return;
  }
  {
    auto& k = KeptBlocks();
    std::lock_guard lk(k.mu);
    if (k.bytes + mapped <= kKeptLargeBytes) {
      k.blocks.emplace_back(block, mapped);
      k.bytes += mapped;
      return;
    }
  }
  munmap(block, mapped);
}

LargeBlock AllocateLarge(size_t bytes) {
  if (bytes < kHugePageBytes)
    return LargeBlock(static_cast<uint8_t*>(::operator new[](bytes ? bytes : 1, std::align_val_t{64}, std::nothrow)),
                      {});
  // Rounds up to whole huge pages: 3,000,000 bytes become 4,194,304, so nearby sizes can share
  // kept blocks.
  const size_t mapped = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (uint8_t* kept = TakeKept(mapped)) return LargeBlock(kept, {mapped});
  // A huge page longer than needed, then trimmed to huge-page boundaries at both ends.
  void* raw = mmap(nullptr, mapped + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* start = static_cast<uint8_t*>(raw);
  // mmap aligns only to ordinary pages. A start 4096 bytes past a boundary gives a skip of
  // 2,093,056, and the remaining 4096 spare bytes are cut from the tail.
  const auto skip = (kHugePageBytes - reinterpret_cast<uintptr_t>(start) % kHugePageBytes) % kHugePageBytes;
  if (skip) munmap(start, skip);
  if (kHugePageBytes - skip) munmap(start + skip + mapped, kHugePageBytes - skip);
  // Advice only: without huge pages the block is ordinary memory.
  madvise(start + skip, mapped, MADV_HUGEPAGE);
  return LargeBlock(start + skip, {mapped});
}

bool HugePagesOffered() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(in, modes);
  // The kernel brackets the mode in force; madvise mode suffices because AllocateLarge asks for
  // huge pages itself.
  return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
}

int64_t ThreadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

}  // namespace pelora::platform
