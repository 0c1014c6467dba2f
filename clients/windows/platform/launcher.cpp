/*
 * Starts xdg-open on an address from a thread pool thread, or calls a replacement handler when one
 * is set. The result tells whether the opener started, not whether it managed to open the address.
 * The handler is shared by the whole process and guarded by a mutex.
 */
#include "platform/launcher.h"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/strings.h"
#include "platform/threadpool.h"

extern char** environ;

namespace pelora::platform {

namespace {
std::mutex g_launcher_mu;
std::function<bool(const std::wstring&)> g_handler;

bool open_with_desktop(const std::string& address) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The address is one argument of its own: no shell ever reads it.
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, and on failure there is no child to wait for.
  if (rc != 0) return false;
  // Reap the opener when it ends, so no zombie is left behind.
  thread_pool_post([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return true;
}
}  // namespace

IAsyncOperation<bool> Launcher::LaunchUriAsync(const Uri& uri) {
  // Copied before the first suspension, since the caller's uri may be gone when the coroutine
  // resumes.
  std::wstring address = uri.AbsoluteUri();
  co_await resume_background();
  std::function<bool(const std::wstring&)> handler;
  {
    std::lock_guard lk(g_launcher_mu);
    // Called from a copy outside the lock, so a handler may itself set another one.
    handler = g_handler;
  }
  if (handler) co_return handler(address);
  co_return open_with_desktop(to_utf8(address));
}

void Launcher::SetLaunchHandlerForTesting(std::function<bool(const std::wstring&)> handler) {
  std::lock_guard lk(g_launcher_mu);
  g_handler = std::move(handler);
}

}  // namespace pelora::platform
