#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = pelora::cli::runMain(args);
  if (code != 0) std::exit(code);
  return 0;
}
