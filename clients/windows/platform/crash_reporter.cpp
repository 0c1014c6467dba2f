#include "platform/crash_reporter.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/folders.h"
#include "platform/strings.h"

struct sentry_options_s {
  pelora::platform::crash_reporter::Options o;
};

namespace {

namespace fs = std::filesystem;

std::mutex g_crash_reporter_mu;
pelora::platform::crash_reporter::Options g_last;
bool g_running = false;

// Prepared at init, so the signal handler only writes bytes it already has:
// the pending folder, held open (checked as the user's own, owner-only, so
// nobody else can plant a name in it), and the report's name.
int g_pending_fd = -1;
char g_report_name[64];
size_t g_report_name_len = 0;  // "crash-<pid>", without ".txt"
char g_report_head[2048];
size_t g_report_head_len = 0;

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A new file only, never through a link: "crash-<pid>.txt", or with "-1" to
// "-9" after the pid when an earlier process of the same pid left its report.
int create_report() {
  char name[sizeof g_report_name + 8];
  for (int n = 0; n < 10; ++n) {
    size_t len = g_report_name_len;
    for (size_t i = 0; i < len; ++i) name[i] = g_report_name[i];
    if (n > 0) {
      name[len++] = '-';
      name[len++] = static_cast<char>('0' + n);
    }
    for (char c : {'.', 't', 'x', 't', '\0'}) name[len++] = c;
    int fd = ::openat(g_pending_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void on_fatal_signal(int sig) {
  const int saved = errno;
  int fd = g_pending_fd >= 0 ? create_report() : -1;
  if (fd >= 0) {
    write_all(fd, g_report_head, g_report_head_len);
    char num[16];
    int n = 0;
    char tmp[16];
    int v = sig;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && n < 15);
    for (int i = 0; i < n; ++i) num[i] = tmp[n - 1 - i];
    write_all(fd, "signal=", 7);
    write_all(fd, num, static_cast<size_t>(n));
    write_all(fd, "\n", 1);
    ::close(fd);
  }
  errno = saved;
  // Let the signal end the process as it would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

extern "C" {

sentry_options_t* sentry_options_new(void) { return new sentry_options_s; }
void sentry_options_free(sentry_options_t* options) { delete options; }
void sentry_options_set_dsn(sentry_options_t* o, const char* v) {
  if (o) o->o.dsn = v ? v : "";
}
void sentry_options_set_release(sentry_options_t* o, const char* v) {
  if (o) o->o.release = v ? v : "";
}
void sentry_options_set_environment(sentry_options_t* o, const char* v) {
  if (o) o->o.environment = v ? v : "";
}
void sentry_options_set_handler_pathw(sentry_options_t* o, const wchar_t* v) {
  if (o) o->o.handler_path = v ? v : L"";
}
void sentry_options_set_database_pathw(sentry_options_t* o, const wchar_t* v) {
  if (o) o->o.database_path = v ? v : L"";
}

int sentry_init(sentry_options_t* options) {
  if (options == nullptr) return 1;
  pelora::platform::crash_reporter::Options o = std::move(options->o);
  delete options;
  std::lock_guard lk(g_crash_reporter_mu);
  g_last = o;
  if (o.database_path.empty()) return 1;
  // The database must be the user's own folder, owner-only, and so must its
  // pending folder: one that another user made (or a link) is refused.
  const int db = pelora::platform::OpenPrivateFolder(fs::path(o.database_path));
  if (db < 0) return 1;
  const int pending = pelora::platform::OpenPrivateFolderAt(db, "pending");
  ::close(db);
  if (pending < 0) return 1;
  const std::string name = "crash-" + std::to_string(::getpid());
  // Nothing secret goes into a report: the DSN (with its key) is left out.
  const std::string head = "release=" + o.release + "\nenvironment=" + o.environment + "\n";
  if (name.size() >= sizeof g_report_name || head.size() >= sizeof g_report_head) {
    ::close(pending);
    return 1;
  }
  if (g_pending_fd >= 0) ::close(g_pending_fd);
  g_pending_fd = pending;
  std::memcpy(g_report_name, name.data(), name.size());
  g_report_name_len = name.size();
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the head is written out by its length, not as a C string
  std::memcpy(g_report_head, head.data(), head.size());
  g_report_head_len = head.size();
  if (!g_running) {
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
      struct sigaction sa {};
      sa.sa_handler = on_fatal_signal;
      sigemptyset(&sa.sa_mask);
      ::sigaction(kSignals[i], &sa, &g_previous[i]);
    }
  }
  g_running = true;
  return 0;
}

int sentry_close(void) {
  std::lock_guard lk(g_crash_reporter_mu);
  if (!g_running) return 0;
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_running = false;
  return 0;
}

}  // extern "C"

namespace pelora::platform::crash_reporter {

bool Running() {
  std::lock_guard lk(g_crash_reporter_mu);
  return g_running;
}

Options LastInitOptions() {
  std::lock_guard lk(g_crash_reporter_mu);
  return g_last;
}

std::wstring PendingFolder() {
  std::lock_guard lk(g_crash_reporter_mu);
  return g_last.database_path.empty() ? std::wstring{} : (fs::path(g_last.database_path) / "pending").wstring();
}

}  // namespace pelora::platform::crash_reporter
