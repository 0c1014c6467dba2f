// The assistant tool server's line loop: lines of any bytes and length, JSON-RPC envelopes, the four
// methods and the tool-call arguments. Run signed out in an empty home, with every request sent to a
// proxy that refuses at once, so a tool call ends in its first request and nothing leaves the machine.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cli/context.h"
#include "cli/mcp/mcp.h"

namespace {

int inputFd = -1;
int outputFd = -1;
char home[] = "/tmp/pelora-fuzz-mcp-XXXXXX";

void removeHome() {
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(home)) std::abort();
  std::atexit(removeHome);
  setenv("HOME", home, 1);
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
    setenv(name, "http://127.0.0.1:9", 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  // The input is read from a file in memory: poll and read behave as on a pipe that was closed after
  // it, and rewriting it costs no disk file system work.
  inputFd = ::memfd_create("pelora-fuzz-mcp-input", MFD_CLOEXEC);
  outputFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (inputFd < 0 || outputFd < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (::ftruncate(inputFd, 0) != 0 || ::pwrite(inputFd, data, size, 0) != static_cast<ssize_t>(size) ||
      ::lseek(inputFd, 0, SEEK_SET) != 0)
    std::abort();
  (void)pelora::cli::serveMCP(pelora::cli::Context(), inputFd, outputFd);
  return 0;
}
