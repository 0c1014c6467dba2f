#include "platform/app_instance.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/debug.h"
#include "platform/detail/handler_list.h"
#include "platform/error.h"
#include "platform/folders.h"
#include "platform/random.h"
#include "platform/strings.h"

namespace pelora::platform {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;
// How long a start waits for a holder that is quitting, or a redirect for
// the holder to take its activation; how often each looks again.
constexpr std::chrono::seconds kHolderWait{5};
constexpr std::chrono::milliseconds kHolderPoll{20};
constexpr std::chrono::seconds kConnectWait{1};

std::mutex g_app_instance_mu;
std::vector<std::wstring> g_args;
std::map<std::wstring, std::shared_ptr<AppInstance::Impl>> g_registered;

std::string sanitize(const std::wstring& key) {
  std::string out;
  for (wchar_t c : key) {
    bool ok =
        (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_';
    out.push_back(ok ? static_cast<char>(c) : '_');
  }
  return out;
}

// The socket's address: an abstract name, so no file is left behind. The
// abstract namespace is shared by every user of the computer, so the name is
// random, made by the holder of the key and kept in the key's lock file
// (in the owner-only per-user folder): nobody else can learn it and take it
// first, which would keep the program from starting.
sockaddr_un address_named(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  a.sun_path[0] = '\0';
  std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof a.sun_path - 1));
  return a;
}

std::string random_name() {
  static const char* hex = "0123456789abcdef";
  std::string name = "pelora-instance-";
  for (uint8_t b : RandomBytes(16)) {
    name.push_back(hex[b >> 4]);
    name.push_back(hex[b & 15]);
  }
  return name;
}

// The name the key's holder listens on, from its lock file; empty while it is
// still starting.
std::string name_in(const std::filesystem::path& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string name = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  return name.rfind("pelora-instance-", 0) == 0 && name.size() == 48 ? name : std::string();
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t n = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 && cred.uid == ::getuid();
}

// Who is at a holder's name: the holder (this user's socket), nobody (the
// holder is quitting, or has not named itself yet) or another user, who may
// bind the name the moment a quitting holder lets it go: the names are listed
// for every user in /proc/net/unix.
enum class AtName { Holder, Nobody, OtherUser };

// A connected socket to name, or -1. A connect waits while the socket's queue
// of connections is full (a holder busy with a flood takes its turn), but
// kConnectWait at most: another user's socket that takes no connections
// would otherwise hold the start for ever.
int connect_to(const std::string& name) {
  if (name.empty()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval wait{};
  wait.tv_sec = kConnectWait.count();
  socklen_t len = 0;
  sockaddr_un a = address_named(name, len);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

AtName who_is_at(const std::string& name) {
  int fd = connect_to(name);
  if (fd < 0) return AtName::Nobody;
  AtName at = same_user(fd) ? AtName::Holder : AtName::OtherUser;
  ::close(fd);
  return at;
}

// True when nobody holds the key of this lock file.
bool key_is_free(const std::filesystem::path& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);  // lets go of the lock taken to look
  return free;
}

void log_other_user_at(const std::string& name) {
  OutputDebugStringA("app instance: another user's socket is at the key holder's name " + name +
                     "; it is no holder: this start takes the key under a fresh name once the last holder has quit");
}

bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

std::string encode(const AppActivationArguments& args) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& a : args.arguments) j.push_back(to_utf8(a));
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool decode(const std::string& text, AppActivationArguments& out) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    if (!e.is_string()) return false;
    out.arguments.push_back(to_wide(e.get<std::string>()));
  }
  return true;
}

}  // namespace

struct AppInstance::Impl {
  std::wstring key;
  bool current = false;
  std::filesystem::path lock_path;
  int lock_fd = -1;
  int listen_fd = -1;
  std::thread listener;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  detail::HandlerList<ActivatedHandler> handlers;
  std::vector<AppActivationArguments> waiting;  // before the first handler

  ~Impl() {
    stopping = true;
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    if (listener.joinable()) listener.join();
    if (listen_fd >= 0) ::close(listen_fd);
    if (lock_fd >= 0) ::close(lock_fd);  // releases the key
  }

  void deliver(const AppActivationArguments& args) {
    std::vector<ActivatedHandler> hs;
    {
      std::lock_guard lk(mu);
      hs = handlers.Snapshot();
      if (hs.empty()) {
        waiting.push_back(args);
        return;
      }
    }
    for (auto& h : hs) {
      try {
        h(args);
      } catch (...) {
        log_current_exception(L"app instance: activation handler failed");
      }
    }
  }

  void serve() {
    while (!stopping) {
      if (!wait_fd(listen_fd, POLLIN, 200)) continue;
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string text;
      bool ok = same_user(c);
      while (ok && text.size() <= kMaxMessage && wait_fd(c, POLLIN, 5000)) {
        char buf[4096];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      AppActivationArguments args;
      if (ok && text.size() <= kMaxMessage && decode(text, args)) {
        deliver(args);
        char ack = 1;
        (void)!::write(c, &ack, 1);
      }
      ::close(c);
    }
  }

  // Tries to take the key; on success starts listening. A key held by a
  // holder that is quitting (nothing, or another user's socket, at its name)
  // is waited for, a few seconds at most: the next holder is this start.
  void register_key() {
    auto dir = PerUserDataFolder();
    lock_path = dir / ("instance-" + sanitize(key) + ".lock");
    const auto end = std::chrono::steady_clock::now() + kHolderWait;
    bool logged = false;
    for (;;) {
      lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock_fd < 0) throw_errno(errno, L"Cannot open the instance lock");
      if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
      ::close(lock_fd);
      lock_fd = -1;
      const std::string name = name_in(lock_path);
      // Still starting (no name yet): the redirect waits for its name.
      if (name.empty()) return;
      const AtName at = who_is_at(name);
      if (at == AtName::Holder) return;  // held by another instance
      if (at == AtName::OtherUser && !logged) {
        log_other_user_at(name);
        logged = true;
      }
      if (std::chrono::steady_clock::now() >= end) return;  // the redirect reports it
      std::this_thread::sleep_for(kHolderPoll);
    }
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string name;
    bool bound = false;
    for (int attempt = 0; listen_fd >= 0 && !bound && attempt < 8; ++attempt) {
      name = random_name();
      socklen_t len = 0;
      sockaddr_un a = address_named(name, len);
      bound = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
      if (!bound && errno != EADDRINUSE) break;
    }
    if (!bound || ::listen(listen_fd, 16) != 0) {
      int e = errno;
      if (listen_fd >= 0) ::close(listen_fd);
      listen_fd = -1;
      ::close(lock_fd);
      lock_fd = -1;
      throw_errno(e, L"Cannot listen for activations");
    }
    // The name goes over the last one in place, which a full disk still
    // allows where the file has its bytes already. Where even that fails the
    // file is left empty, so no later start looks for an earlier holder's
    // name; this one still holds the key and starts.
    const bool named = ::pwrite(lock_fd, name.data(), name.size(), 0) == static_cast<ssize_t>(name.size()) &&
                       ::ftruncate(lock_fd, static_cast<off_t>(name.size())) == 0;
    if (!named) (void)::ftruncate(lock_fd, 0);
    current = true;
    listener = std::thread([this] { serve(); });
  }
};

void AppInstance::SetCommandLineArguments(std::vector<std::wstring> arguments) {
  std::lock_guard lk(g_app_instance_mu);
  g_args = std::move(arguments);
}

AppActivationArguments AppInstance::GetActivatedEventArgs() const {
  std::lock_guard lk(g_app_instance_mu);
  return AppActivationArguments{g_args};
}

AppInstance AppInstance::GetCurrent() {
  std::lock_guard lk(g_app_instance_mu);
  for (auto& [k, impl] : g_registered)
    if (impl->current) return AppInstance(impl);
  auto impl = std::make_shared<Impl>();
  impl->current = true;
  return AppInstance(impl);
}

AppInstance AppInstance::RegisterForTesting(const std::wstring& key) {
  auto impl = std::make_shared<Impl>();
  impl->key = key;
  impl->register_key();
  return AppInstance(impl);
}

AppInstance AppInstance::FindOrRegisterForKey(const std::wstring& key) {
  std::lock_guard lk(g_app_instance_mu);
  auto it = g_registered.find(key);
  if (it != g_registered.end() && it->second->current) return AppInstance(it->second);
  auto impl = std::make_shared<Impl>();
  impl->key = key;
  impl->register_key();
  if (impl->current) g_registered[key] = impl;
  return AppInstance(impl);
}

bool AppInstance::IsCurrent() const { return impl_ && impl_->current; }
std::wstring AppInstance::Key() const { return impl_ ? impl_->key : std::wstring(); }

IAsyncAction AppInstance::RedirectActivationToAsync(AppActivationArguments args) const {
  if (!impl_ || impl_->key.empty()) throw hresult_illegal_method_call(L"The instance has no key.");
  auto impl = impl_;
  co_await resume_background();
  const std::string message = encode(args);
  // The holder may still be starting: try for a while before giving up.
  const auto end = std::chrono::steady_clock::now() + kHolderWait;
  bool logged = false;
  for (;;) {
    const std::string name = name_in(impl->lock_path);
    int fd = connect_to(name);
    if (fd >= 0) {
      if (!same_user(fd)) {
        // No holder: the last one quit and another user took its name.
        // Nothing is sent there; the key is the next start's.
        ::close(fd);
        if (!logged) log_other_user_at(name);
        logged = true;
        if (key_is_free(impl->lock_path)) throw hresult_error(E_NOT_FOUND, L"The instance holding the key has quit.");
        if (std::chrono::steady_clock::now() >= end)
          throw hresult_error(E_FAIL, L"No running instance took the activation.");
        std::this_thread::sleep_for(kHolderPoll);
        continue;
      }
      bool sent = true;
      for (size_t off = 0; sent && off < message.size();) {
        ssize_t n = ::send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          sent = false;
        else
          off += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char ack = 0;
      bool taken = sent && wait_fd(fd, POLLIN, 10000) && ::read(fd, &ack, 1) == 1 && ack == 1;
      ::close(fd);
      if (!taken) throw hresult_error(E_FAIL, L"The running instance did not take the activation.");
      co_return;
    }
    if (key_is_free(impl->lock_path)) throw hresult_error(E_NOT_FOUND, L"The instance holding the key has quit.");
    if (std::chrono::steady_clock::now() >= end)
      throw hresult_error(E_FAIL, L"No running instance took the activation.");
    std::this_thread::sleep_for(kHolderPoll);
  }
}

int64_t AppInstance::Activated(ActivatedHandler handler) const {
  if (!impl_) throw hresult_error(E_POINTER, L"The instance is null.");
  std::vector<AppActivationArguments> waiting;
  int64_t token;
  {
    std::lock_guard lk(impl_->mu);
    token = impl_->handlers.Add(handler);
    waiting.swap(impl_->waiting);
  }
  for (auto& w : waiting) impl_->deliver(w);
  return token;
}

void AppInstance::Activated(int64_t token) const {
  if (!impl_) return;
  impl_->handlers.Remove(token);
}

}  // namespace pelora::platform
