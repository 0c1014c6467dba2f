// The user's own OpenSSH configuration, read as ssh reads it: whatever the bytes, each line splits into a
// lower-case keyword and words, a word never holds a line break, and the Host and Match patterns it gives
// can be matched against names without end or fault. A workspace name of the same bytes gives an alias
// with no dot, blank or pattern character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ssh_config.h"
#include "cli/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::cli;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  UserSSHHosts hosts;
  std::string keyword;
  std::vector<std::string> args;
  for (const std::string& line : splitString(text, '\n')) {
    if (!sshConfigLine(line, keyword, args)) continue;
    if (keyword.empty() || keyword != toLowerAscii(keyword)) std::abort();
    for (const std::string& a : args) {
      if (a.find('\n') != std::string::npos) std::abort();
    }
    if (keyword == "host") hosts.addHost(args);
    if (keyword == "match") hosts.addMatch(args);
  }
  for (std::string_view name : {std::string_view("localhost"), std::string_view("box"), text.substr(0, 64)}) {
    hosts.matches(name);
    hosts.names(name);
  }
  Workstation ws;
  ws.name = std::string(text);
  const std::string a = alias(ws);
  if (!a.empty() && (a.find_first_of(". \t\n*?!,#\"'") != std::string::npos || !validAlias(a))) std::abort();
  return 0;
}
