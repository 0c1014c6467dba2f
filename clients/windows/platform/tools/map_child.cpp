// A program that maps files, as programs do that run or load code from a
// folder or keep a database's shared memory there; the Cloud Files mount
// tests run it on the mounted root. One mode a run:
//   map_child private PATH OFFSET   maps PATH private, prints the byte at
//                                   OFFSET and writes into its own copy
//   map_child shared PATH           maps PATH shared and read-only, prints
//                                   its first bytes (at most 64)
//   map_child shared-write PATH TEXT  maps PATH shared for writing, puts
//                                   TEXT at its start and syncs it
//   map_child dlopen PATH SYMBOL    loads the library PATH, prints what its
//                                   function SYMBOL (int, no arguments) gives
//   map_child touch-loop PATH MS    for MS milliseconds: maps PATH private,
//                                   reads a byte of every page, unmaps and
//                                   drops the file's pages, so each round
//                                   reads them through the file system again
// Exits 0 on success; on a failure prints the step and the error, exits 1.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(const char* step) {
  std::printf("%s: %s\n", step, std::strerror(errno));
  return 1;
}

// Maps the whole file; null on a failure (printed).
char* map_file(const char* path, int flags, int prot, bool write, size_t* size) {
  const int fd = ::open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    fail("open");
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    fail("fstat");
    ::close(fd);
    return nullptr;
  }
  *size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, *size, prot, flags, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    fail("mmap");
    return nullptr;
  }
  return static_cast<char*>(p);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  size_t size = 0;
  if (mode == "private" && argc == 4) {
    char* p = map_file(argv[2], MAP_PRIVATE, PROT_READ | PROT_WRITE, false, &size);
    if (!p) return 1;
    const size_t at = std::strtoull(argv[3], nullptr, 10);
    if (at >= size) return std::printf("offset past the end\n"), 1;
    std::printf("%c", p[at]);
    p[at] = '!';  // the program's own copy of the page
    return 0;
  }
  if (mode == "shared" && argc == 3) {
    char* p = map_file(argv[2], MAP_SHARED, PROT_READ, false, &size);
    if (!p) return 1;
    std::fwrite(p, 1, size < 64 ? size : 64, stdout);
    return 0;
  }
  if (mode == "shared-write" && argc == 4) {
    char* p = map_file(argv[2], MAP_SHARED, PROT_READ | PROT_WRITE, true, &size);
    if (!p) return 1;
    const size_t n = std::strlen(argv[3]);
    if (n > size) return std::printf("text longer than the file\n"), 1;
    std::memcpy(p, argv[3], n);
    if (::msync(p, size, MS_SYNC) != 0) return fail("msync");
    if (::munmap(p, size) != 0) return fail("munmap");
    return 0;
  }
  if (mode == "dlopen" && argc == 4) {
    void* lib = ::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::printf("dlopen: %s\n", ::dlerror()), 1;
    auto* fn = reinterpret_cast<int (*)()>(::dlsym(lib, argv[3]));
    if (!fn) return std::printf("dlsym: %s\n", ::dlerror()), 1;
    std::printf("%d", fn());
    return 0;
  }
  if (mode == "touch-loop" && argc == 4) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoll(argv[3]));
    long rounds = 0;
    unsigned sum = 0;
    while (std::chrono::steady_clock::now() < until) {
      char* p = map_file(argv[2], MAP_PRIVATE, PROT_READ, false, &size);
      if (!p) return 1;
      for (size_t i = 0; i < size; i += 4096) sum += static_cast<unsigned char>(p[i]);
      ::munmap(p, size);
      const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail("open");
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
      ++rounds;
    }
    std::printf("%ld rounds (%u)\n", rounds, sum);
    return 0;
  }
  std::printf(
      "usage: map_child private PATH OFFSET | shared PATH | shared-write PATH TEXT | dlopen PATH SYMBOL | touch-loop "
      "PATH MS\n");
  return 2;
}
