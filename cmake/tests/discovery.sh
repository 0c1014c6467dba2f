#!/usr/bin/env bash
# How ctest treats the listing of a test executable that pelora_component
# registers: a listing slower than CTest's default five seconds still runs
# its tests, and a listing that fails fails the whole run.
# Usage: discovery.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work/probe/tests"
cat >"$work/probe/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(discovery_probe CXX)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
# What cmake/Pelora.cmake itself links (its Asio library), as the root project finds them.
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
include(GoogleTest)
enable_testing()
include("$src/cmake/Pelora.cmake")
pelora_component(NAME probe)
EOF
cat >"$work/probe/tests/probe_test.cpp" <<'EOF'
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

// Only the listing is slowed down or broken, as a loaded machine or a broken
// start-up would: the test itself runs at once.
static const int kListing = [] {
  std::ifstream in("/proc/self/cmdline");
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (cmdline.find("--gtest_list_tests") == std::string::npos) return 0;
  if (const char* s = std::getenv("PROBE_LISTING_SECONDS")) sleep(static_cast<unsigned>(std::atoi(s)));
  if (std::getenv("PROBE_LISTING_FAILS")) std::_Exit(3);
  return 0;
}();

TEST(Probe, Runs) {}
EOF
cmake -S "$work/probe" -B "$work/build" -G Ninja >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
# Only the probe: the Asio library that Pelora.cmake declares would cost a minute of compiling.
cmake --build "$work/build" --target probe_tests >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
cd "$work/build"

status=0
PROBE_LISTING_SECONDS=7 ctest >slow.log 2>&1 || status=$?
if [[ $status -ne 0 ]] || ! grep -q "100% tests passed, 0 tests failed out of 1" slow.log; then
  echo "a listing of seven seconds dropped the executable's tests (ctest exit $status):"
  cat slow.log
  exit 1
fi

# A new listing is taken when the list is older than the executable.
rm -f probe_tests*_tests.cmake
status=0
PROBE_LISTING_FAILS=1 ctest >fails.log 2>&1 || status=$?
if [[ $status -eq 0 ]] || ! grep -q "Error running test executable" fails.log; then
  echo "a listing that fails did not fail the run (ctest exit $status):"
  cat fails.log
  exit 1
fi
echo "slow listing: tests ran; failed listing: ctest exit $status"
