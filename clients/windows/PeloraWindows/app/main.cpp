// PeloraWindows: the desktop program.
#include <string>
#include <vector>

#include "PeloraWindows/app/entry.h"
#include "platform/strings.h"

// Converts the arguments after the program name to wide text and returns Run's result as exit
// code.
int main(int argc, char** argv) {
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(pelora::platform::to_wide(argv[i]));
  return pelora::entry::Run(std::move(arguments));
}
