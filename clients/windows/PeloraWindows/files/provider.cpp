#include "PeloraWindows/files/provider.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <filesystem>

#include <fcntl.h>
#include <locale.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "PeloraWindows/files/registration.h"
#include "platform/dispatcher.h"
#include "platform/strings.h"
#include "platform/threadpool.h"

namespace pelora::winclient::files {

namespace pf = pelora::platform;
using pelora::client::files::DavClient;
using pelora::client::files::TDavEntry;
using pelora::client::files::TDavResult;

// ---- the log ------------------------------------------------------------------

namespace {

bool LogEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("PELORA_FILES_LOG");
    return v != nullptr && *v != '\0';
  }();
  return on;
}

std::mutex g_log_mu;

std::string NativePath(const std::wstring& path) {
  std::string s = pf::name_to_utf8(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

std::wstring LogFilePath() {
  static const std::wstring path = [] {
    const char* v = std::getenv("LOCALAPPDATA");
    if (v == nullptr || *v == '\0') return std::wstring();
    std::wstring base = pf::name_to_wide(v);
    if (base.size() >= 260) return std::wstring();
    return base + L"\\Pelora\\files.log";
  }();
  return path;
}

void Log(const wchar_t* format, ...) {
  if (!LogEnabled()) return;
  wchar_t message[2048];
  {
    // "%hs" arguments are UTF-8: format them under a UTF-8 character type.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    locale_t old = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
    va_list args;
    va_start(args, format);
    int n = std::vswprintf(message, 2048, format, args);
    va_end(args);
    if (old) uselocale(old);
    // A message that does not fit is cut (vswprintf gives -1 then, having
    // written what fits but not always the terminator).
    if (n < 0) message[2047] = L'\0';
  }
  const std::wstring file = LogFilePath();
  if (file.empty()) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  unsigned ms = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  wchar_t prefix[64];
  std::swprintf(prefix, 64, L"%02u:%02u:%02u.%03u [%5lu] ", static_cast<unsigned>(local.tm_hour),
                static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec), ms,
                static_cast<unsigned long>(::syscall(SYS_gettid)));
  std::string line = pf::to_utf8(std::wstring(prefix) + message + L"\r\n");
  std::lock_guard lk(g_log_mu);
  int fd = ::open(NativePath(file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::wstring VolumeRelativePath(const std::wstring& folder) {
  std::wstring out;
  pf::HANDLE h = pf::CreateFileW(folder, pf::FILE_READ_ATTRIBUTES,
                                 pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE | pf::FILE_SHARE_DELETE, pf::OPEN_EXISTING,
                                 pf::FILE_FLAG_BACKUP_SEMANTICS);
  if (h != pf::INVALID_HANDLE_VALUE) {
    pf::GetFinalPathNameByHandleW(h, &out, pf::VOLUME_NAME_NONE);
    pf::CloseHandle(h);
  }
  if (out.empty()) {
    out = folder;
    if (out.size() >= 2 && out[1] == L':') out = out.substr(2);
  }
  while (out.size() > 1 && out.back() == L'\\') out.pop_back();
  return out;
}

// ---- start and stop -------------------------------------------------------------

FilesProvider::FilesProvider(TFilesConfig config) : Config(std::move(config)) {}

FilesProvider::~FilesProvider() { Stop(false); }

std::unique_ptr<FilesProvider> FilesProvider::Start(TFilesConfig config, std::wstring* error) {
  std::unique_ptr<FilesProvider> p(new FilesProvider(std::move(config)));
  try {
    p->DavTime = DavClockInForce();
    p->IdleClients.push_back(std::make_unique<DavClient>(p->Config.dav, p->DavTime));
    p->HydrationDav = std::make_unique<DavClient>(p->Config.dav, p->DavTime);
    p->Streams = std::make_unique<HydrationStreams>(p->HydrationDav.get());
  } catch (const std::exception& e) {
    // The identity the attach flow hands over always loads; a client that
    // cannot be made is reported like the other start failures.
    Log(L"dav client failed: %hs", e.what());
    if (error) *error = L"couldn't set up the connection to the workspace's files";
    return nullptr;
  }
  if (pf::CreateDirectoryW(p->Config.rootFolder)) {
    // A folder made just now holds nothing that stands for a version of
    // the share: what a store of an earlier folder of this path says went
    // with that folder.
    SeenVersions::Drop(p->Config.rootFolder);
  } else if (pf::GetLastError() != pf::ERROR_ALREADY_EXISTS) {
    if (error) *error = L"couldn't create the sync-root folder";
    return nullptr;
  }
  p->RootOnVolume = VolumeRelativePath(p->Config.rootFolder);
  Log(L"start %ls host=%hs root-on-volume=%ls", p->Config.rootFolder.c_str(), p->Config.dav.host.c_str(),
      p->RootOnVolume.c_str());
  if (!p->RegisterSyncRoot(error)) {
    Log(L"register failed: %ls", error ? error->c_str() : L"");
    return nullptr;
  }
  p->OpenSeenVersions();
  if (!p->Connect(error)) {
    Log(L"connect failed: %ls", error ? error->c_str() : L"");
    p->Stop(false);
    return nullptr;
  }
  pf::CfReportSyncStatus(p->Config.rootFolder, nullptr);
  FilesProvider* raw = p.get();
  p->WatcherStopEvent = std::make_unique<pf::Event>();
  p->WatcherThread = std::thread([raw] { raw->WatchDirectory(); });
  p->QueueThread = std::thread([raw] { raw->ProcessQueue(); });
  p->FeedStopEvent = std::make_unique<pf::Event>();
  p->FeedThread = std::thread([raw] { raw->PollChanges(); });
  return p;
}

bool FilesProvider::Connect(std::wstring* error) {
  static const pf::CF_CALLBACK_REGISTRATION table[] = {
      {pf::CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, &FilesProvider::OnFetchPlaceholders},
      {pf::CF_CALLBACK_TYPE_FETCH_DATA, &FilesProvider::OnFetchData},
      {pf::CF_CALLBACK_TYPE_NOTIFY_RENAME, &FilesProvider::OnNotifyRename},
      {pf::CF_CALLBACK_TYPE_NOTIFY_DELETE, &FilesProvider::OnNotifyDelete},
      {pf::CF_CALLBACK_TYPE_NONE, nullptr},
  };
  pf::HRESULT hr = pf::CfConnectSyncRoot(Config.rootFolder, table, this, pf::CF_CONNECT_FLAG_NONE, &ConnectionKey);
  if (pf::succeeded(hr)) {
    Connected = true;
    return true;
  }
  if (error) *error = SyncRootCallFailedText(L"CfConnectSyncRoot", hr);
  return false;
}

void FilesProvider::Stop(bool unregister) {
  std::lock_guard stop(StopMutex);
  if (Stopping.exchange(true)) {
    if (unregister && Registered) {
      Unregister();
      Registered = false;
    }
    return;
  }
  Log(L"stop %ls unregister=%d", Config.rootFolder.c_str(), unregister ? 1 : 0);
  if (WatcherStopEvent) WatcherStopEvent->Set();
  if (FeedStopEvent) FeedStopEvent->Set();
  {
    std::lock_guard lk(ClientsMutex);
    for (DavClient* c : EngineClients) c->abort();
  }
  // A rename, delete or listing waiting for its answer ends now, as does a
  // refresh's: a quit does not wait out the answer limit. Its change stays
  // unsure here and the next start's listings settle it.
  AbortTurnClients();
  {
    std::lock_guard lk(QueueMutex);
    QueueEvent->Set();
    QueueWake.notify_all();
  }
  for (std::thread* t : {&WatcherThread, &QueueThread, &FeedThread})
    if (t->joinable()) t->join();
  WatcherStopEvent.reset();
  FeedStopEvent.reset();
  // Fetches waiting for their bytes fail now rather than holding the
  // disconnect until a slow GET ends.
  if (Streams) Streams->Shutdown();
  if (Connected) {
    pf::CfDisconnectSyncRoot(ConnectionKey);
    Connected = false;
  }
  // The service has waited for its callbacks; these are the provider's own
  // count, so not even a callback's last steps outlive the provider.
  {
    std::unique_lock lk(CallbacksMutex);
    CallbacksDone.wait(lk, [&] { return ActiveCallbacks.load() == 0; });
  }
  if (unregister && Registered) {
    Unregister();
    Registered = false;
  }
  Log(L"stopped %ls", Config.rootFolder.c_str());
}

void FilesProvider::Release(std::unique_ptr<FilesProvider> provider, bool unregister, std::function<void()> done) {
  if (!provider) {
    if (done) done();
    return;
  }
  auto work = [p = std::shared_ptr<FilesProvider>(std::move(provider)), unregister, done = std::move(done)]() mutable {
    p->Stop(unregister);
    p.reset();
    if (done) done();
  };
  // A stop waits for running requests; the UI thread hands that wait to the pool.
  if (pf::DispatcherQueue::GetForCurrentThread())
    pf::thread_pool_post(std::move(work));
  else
    work();
}

// ---- paths bound to the root -----------------------------------------------------

std::wstring FilesProvider::FullPath(const std::wstring& relative) const {
  return relative.empty() ? Config.rootFolder : Config.rootFolder + L"\\" + relative;
}

std::optional<std::wstring> FilesProvider::LocalPathOfRemote(const std::string& remote) const {
  auto rel = LocalRelativePath(remote);
  if (!rel) return std::nullopt;
  std::wstring full = FullPath(*rel);
  // The joined path, read the way the file system will, must still lie under the root.
  std::filesystem::path root = std::filesystem::path(NativePath(Config.rootFolder)).lexically_normal();
  std::filesystem::path p = std::filesystem::path(NativePath(full)).lexically_normal();
  auto r = p.lexically_relative(root);
  if (r.empty() || *r.begin() == "..") return std::nullopt;
  return full;
}

TLocalKind FilesProvider::LocalKindOf(const std::wstring& relative) const { return ClassifyPath(FullPath(relative)); }

namespace {
bool starts_with_ci(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(text[i]) != std::towlower(prefix[i])) return false;
  return true;
}
}  // namespace

std::wstring FilesProvider::LocalPathOfCallback(const pf::CF_CALLBACK_INFO& info) const {
  if (!info.NormalizedPath || RootOnVolume.empty()) return std::wstring();
  std::wstring p = info.NormalizedPath;
  if (!starts_with_ci(p, RootOnVolume)) return std::wstring();
  if (p.size() > RootOnVolume.size() && p[RootOnVolume.size()] != L'\\') return std::wstring();
  return Config.rootFolder + p.substr(RootOnVolume.size());
}

std::optional<std::string> FilesProvider::RemotePathOfVolumePath(const wchar_t* path) const {
  if (!path || RootOnVolume.empty()) return std::nullopt;
  std::wstring p = path;
  if (!starts_with_ci(p, RootOnVolume)) return std::nullopt;
  if (p.size() > RootOnVolume.size() && p[RootOnVolume.size()] != L'\\') return std::nullopt;
  return RemotePath(p.substr(RootOnVolume.size()));
}

}  // namespace pelora::winclient::files
