// Large blocks: where they come from, and what their first writes cost.
#include "platform/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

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
  std::memset(first.get(), 3, kBytes);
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
  EXPECT_EQ(ThreadPageFaults() - before, 0);
}

// The heaps glibc keeps (one per arena), as malloc_info lists them.
int Heaps() {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&text, &size);
  if (!f) return -1;
  malloc_info(0, f);
  std::fclose(f);
  int heaps = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
  std::free(text);
  return heaps;
}

// Sets the heap up, then exits with 0 when four threads allocate from one
// heap and a freed megabyte comes back already faulted in.
[[noreturn]] void SetUpHeapAndLookAtIt() {
  pelora::platform::SetUpProcessHeap();
  std::latch allocated(4);
  std::latch done(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      void* p = std::malloc(1000);
      allocated.count_down();
      done.wait();
      std::free(p);
    });
  allocated.wait();
  const int heaps = Heaps();
  done.count_down();
  for (auto& t : threads) t.join();
  constexpr size_t kMegabyte = size_t(1) << 20;
  auto* block = static_cast<char*>(std::malloc(kMegabyte));
  std::memset(block, 1, kMegabyte);
  std::free(block);
  const int64_t before = ThreadPageFaults();
  block = static_cast<char*>(std::malloc(kMegabyte));
  std::memset(block, 2, kMegabyte);
  const int64_t faults = ThreadPageFaults() - before;
  std::free(block);
  std::fprintf(stderr, "heaps: %d, faults: %lld\n", heaps, static_cast<long long>(faults));
  std::exit(heaps == 1 && faults < 16 ? 0 : 1);
}

// As a Windows process's threads share its heap, the program's do, and the
// heap keeps what is freed: a thread started after another ended allocates
// where that one freed (each stream's decode thread where the last one freed
// its decoder), in memory already faulted in. In a process of its own, since
// the set-up has to come before any thread allocates.
TEST(LargeMemory, TheProcessHeapIsSharedByThreadsAndKeepsWhatIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the heap and holds freed blocks back: the set-up has no heap "
                  "to set up";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SetUpHeapAndLookAtIt(), ::testing::ExitedWithCode(0), "heaps: 1, faults: ");
}

}  // namespace
