// A fresh folder for one benchmark's files, under the temporary folder TMPDIR names (a machine whose /tmp is
// small or shared keeps the benchmarks' homes, stores and sockets elsewhere).
//
//   const std::string home = pelora::bench::ScratchFolder("pelora-bench-cli");
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace pelora::bench {

inline std::string ScratchFolder(const char* prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  std::string tmpl = ((ec ? std::filesystem::path("/tmp") : base) / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("mkdtemp " + tmpl).c_str());
    std::exit(1);
  }
  return tmpl;
}

}  // namespace pelora::bench
