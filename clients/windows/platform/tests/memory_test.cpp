// Large blocks: where they come from, and what their first writes cost.
#include "platform/memory.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using pelora::platform::AllocateLarge;
using pelora::platform::kHugePageBytes;
using pelora::platform::ThreadPageFaults;

// The kernel's flags of the mapping that holds `p` ("hg": advised to use huge pages).
std::string MappingFlags(const void* p) {
  std::FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return {};
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  std::string flags;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line, "%lx-%lx ", &from, &to) == 2) {
      inside = at >= from && at < to;
    } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      flags = line + 8;
      break;
    }
  }
  std::fclose(f);
  return flags;
}

TEST(LargeMemory, SmallBlocksComeFromTheHeapLargeOnesAreMappedInHugePages) {
  auto small = AllocateLarge(1000);
  ASSERT_TRUE(small);
  EXPECT_EQ(small.get_deleter().mapped, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small.get()) % 64, 0u);
  std::memset(small.get(), 1, 1000);

  // A 1080p picture: mapped apart, from and to huge-page boundaries.
  auto picture = AllocateLarge(3'200'000);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture.get_deleter().mapped, 2 * kHugePageBytes);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(picture.get()) % kHugePageBytes, 0u);
  std::memset(picture.get(), 2, 3'200'000);
  if (pelora::platform::HugePagesOffered()) {
    EXPECT_NE(MappingFlags(picture.get()).find(" hg"), std::string::npos) << MappingFlags(picture.get());
  }
}

// A stream that follows another asks for the blocks it gave back, and
// writes into memory already faulted in: whatever the system's pages.
TEST(LargeMemory, ABlockGivenBackIsHandedOutAgainForItsSize) {
  constexpr size_t kBytes = 5 * kHugePageBytes + 12345;
  auto first = AllocateLarge(kBytes);
  ASSERT_TRUE(first);
  const int64_t beforeFresh = ThreadPageFaults();
  std::memset(first.get(), 3, kBytes);
  const int64_t fresh = ThreadPageFaults() - beforeFresh;
  const uint8_t* where = first.get();
  first.reset();

  auto other = AllocateLarge(kHugePageBytes);  // another size: another block
  ASSERT_TRUE(other);
  EXPECT_NE(other.get(), where);

  const int64_t before = ThreadPageFaults();
  auto again = AllocateLarge(kBytes - 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.get(), where);
  std::memset(again.get(), 4, kBytes - 100);
  const int64_t faults = ThreadPageFaults() - before;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's runtime faults in pages of its own bookkeeping as the
  // program runs; the block's own memory and shadow are already in.
  EXPECT_LT(16 * faults, fresh) << "fresh: " << fresh;
#else
  EXPECT_EQ(faults, 0) << "fresh: " << fresh;
#endif
}

}  // namespace
