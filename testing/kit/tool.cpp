/*
 * Keeps a command-line tool alive until a signal handler sets the flag its wait loop polls, and
 * publishes files by rename.
 */
#include "testing/kit/tool.h"

#include <csignal>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace pelora::testing {
namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

void CatchStopSignals() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
}

void WaitForStopSignal() {
  while (!g_stop) usleep(100 * 1000);
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream, flushing it before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace pelora::testing
