// A small child for the process tests. What it does is chosen by the
// environment variable PELORA_CHILD (so that its argv stays what is tested):
//   argv (default)  prints each argument as "<bytes>:<argument>\n"
//   env             prints each environment entry as "<bytes>:<entry>\n"
//   fds             prints the open descriptors of /proc/self/fd, one a line
//   spew            writes PELORA_CHILD_BYTES bytes to standard output, then "end\n"
//   both            writes "out\n" to standard output and "err\n" to standard error
//   cat             copies standard input to standard output
//   exit            ends with the code PELORA_CHILD_CODE
//   grandchild      starts a grandchild that holds standard error and sleeps,
//                   prints its pid and exits
//   stubborn        ignores SIGTERM, prints "ready" and sleeps
//   quiet           closes its standard streams and sleeps
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

extern char** environ;

namespace {

void print_entry(const char* s) { std::printf("%zu:%s\n", std::strlen(s), s); }

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = env_or("PELORA_CHILD", "argv");
  if (mode == "argv") {
    for (int i = 0; i < argc; ++i) print_entry(argv[i]);
  } else if (mode == "env") {
    for (char** e = environ; *e; ++e) print_entry(*e);
  } else if (mode == "fds") {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 2;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      std::printf("%s\n", e->d_name);
    }
    ::closedir(d);
  } else if (mode == "spew") {
    long left = std::atol(env_or("PELORA_CHILD_BYTES", "0"));
    std::string chunk(4096, 'x');
    while (left > 0) {
      const size_t k = left < 4096 ? static_cast<size_t>(left) : chunk.size();
      std::fwrite(chunk.data(), 1, k, stdout);
      left -= static_cast<long>(k);
    }
    std::fputs("end\n", stdout);
  } else if (mode == "both") {
    std::fputs("out\n", stdout);
    std::fflush(stdout);
    std::fputs("err\n", stderr);
  } else if (mode == "cat") {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
  } else if (mode == "exit") {
    return std::atoi(env_or("PELORA_CHILD_CODE", "0"));
  } else if (mode == "grandchild") {
    const pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      // Keeps the inherited standard error open; standard output is let go,
      // so the parent sees its end while stderr stays open.
      ::close(1);
      for (;;) ::pause();
    }
    std::printf("%d\n", static_cast<int>(pid));
  } else if (mode == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
  } else if (mode == "quiet") {
    ::close(0);
    ::close(1);
    ::close(2);
    for (;;) ::pause();
  } else {
    return 3;
  }
  return 0;
}
