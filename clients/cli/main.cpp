#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/signals.h"

namespace {

// Started with standard input, output or error closed (`<&-`), the first
// descriptors the program opens would take their numbers: the signal
// watcher's pipe would be read as the input (and a signal's byte copied to
// a server), a credentials file written as the output. /dev/null stands in
// for each one that is closed, before anything else opens a descriptor.
void fillClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is fd: those below are open.
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got < 0) std::_Exit(1);  // nothing safe to run on
    if (got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fillClosedStandardDescriptors();
  // Before any thread: every thread inherits the block, so the signal
  // watcher alone takes Ctrl-C and SIGTERM while a command is bound to them.
  pelora::cli::holdStopSignals();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = pelora::cli::runMain(args);
  // A command that never bound them ends as signals always end a program.
  pelora::cli::letStopSignalsIn();
  if (code != 0) std::exit(code);
  return 0;
}
