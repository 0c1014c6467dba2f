// Attaching a running workspace's files: where the workspace runs, the
// client identity, pairing with its host through the service when needed,
// the host's file-server port, and a provider started (or replaced) for the
// workspace's folder. Nothing is shown; a failure ends the flow and the next
// running report tries again.
#include <cstdlib>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/registration.h"
#include "PeloraWindows/files/roots.h"
#include "PeloraWindows/orchestrator/device_identity.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "core/client/host_api.h"
#include "core/client/host_transport.h"
#include "core/client/identity.h"
#include "core/client/pairing.h"
#include "platform/strings.h"

namespace PeloraWindows::implementation {

namespace files = pelora::winclient::files;
namespace pc = pelora::client;
namespace lc = pelora::linux_client;

void App::SyncWorkspaceFiles(const std::wstring& id, int32_t state) {
  auto it = FilesWorkspaceStates.find(id);
  const bool wasRunning = it != FilesWorkspaceStates.end() && it->second == 0;
  FilesWorkspaceStates[id] = state;
  if (state != 0) return;
  if (wasRunning && FilesProviders.count(id)) return;
  AttachFilesFlow(id);
}

namespace {

// Whatever way the flow ends, the workspace leaves FilesAttaching on the UI thread.
struct TBusyGuard {
  Ref<App> app;
  std::wstring workspaceId;
  ~TBusyGuard() {
    Ref<App> keep = app;
    std::wstring id = workspaceId;
    auto queue = keep->UiQueue();
    if (!queue || !queue.TryEnqueue([keep, id] { keep->FilesAttaching.erase(id); })) keep->FilesAttaching.erase(id);
  }
};

}  // namespace

fire_and_forget App::AttachFilesFlow(std::wstring workspaceId) {
  auto self = get_strong();
  if (!self->FilesAttaching.insert(workspaceId).second) co_return;
  TBusyGuard guard{self, workspaceId};

  std::wstring reply;
  try {
    pelora::orchestrator::OrchestratorClient client(
        pelora::orchestrator::ApiBaseForRegion(self->WorkspaceRegion(workspaceId)), self->ApiTokenSource());
    reply = co_await client.GetWorkstationAsync(workspaceId);
  } catch (const std::exception&) {
    co_return;
  }
  co_await self->ResumeOnUi();
  pelora::orchestrator::WorkstationDetail detail;
  if (!pelora::orchestrator::ParseWorkstationDetail(reply, detail) || !detail.runtime ||
      detail.runtime->node_ip.empty())
    co_return;
  const std::string host = pelora::util::Narrow(detail.runtime->node_ip);
  if (auto p = self->FilesProviders.find(workspaceId);
      p != self->FilesProviders.end() && p->second && p->second->config().dav.host == host)
    co_return;
  uint16_t httpsPort = 47984, httpPort = 47989;
  if (detail.runtime->ports) {
    if (detail.runtime->ports->https > 0) httpsPort = static_cast<uint16_t>(detail.runtime->ports->https);
    if (detail.runtime->ports->http > 0) httpPort = static_cast<uint16_t>(detail.runtime->ports->http);
  }
  const std::wstring folderName = self->FilesRootNameFor(workspaceId);
  auto queue = self->UiQueue();

  co_await pelora::platform::resume_background();
  const auto dir = pelora::util::AppDataDir();
  std::shared_ptr<pc::ClientIdentity> identity(pc::ClientIdentity::loadOrCreate(dir));
  if (!identity) co_return;
  auto transport = std::make_shared<lc::AsioHostTransport>(host, httpPort, httpsPort, identity.get());
  // Held until the pairing is stored: a stream connect to this host waits, then finds it.
  auto turn = pc::holdPairingTurn(host);
  pc::PairedHostStore store(dir);
  bool paired = false;
  if (store.contains(host)) {
    transport->setServerCert(store.serverCert(host));
    pc::HostInfo info = lc::HostClient(transport.get()).serverInfo(true);
    if (info.valid && info.paired) {
      paired = true;
    } else if (info.valid) {
      // Only a reply that says so means the host forgot this client; an
      // unanswered request (a host still starting) keeps the pairing.
      store.remove(host);
    } else {
      co_return;
    }
  }
  if (!paired) {
    const std::wstring fingerprint =
        pelora::platform::to_wide(pelora::orchestrator::CertFingerprintSha256(identity->certPem));
    std::string hostCert, failure;
    bool ok = false;
    pc::PairingCallbacks callbacks;
    callbacks.onPin = [self, queue, workspaceId, fingerprint](const std::string& pin) {
      std::wstring wpin = pelora::platform::to_wide(pin);
      if (queue)
        queue.TryEnqueue(
            [self, workspaceId, wpin, fingerprint] { self->SendPairingPin(workspaceId, wpin, L"", fingerprint); });
    };
    callbacks.onPaired = [&](const std::string& cert) {
      hostCert = cert;
      ok = true;
    };
    callbacks.onFailed = [&](const std::string& text) { failure = text; };
    pc::PairingManager pairing(transport.get(), identity.get(), callbacks);
    pairing.start();
    if (!ok) {
      files::Log(L"attach %ls: pairing failed: %hs", workspaceId.c_str(), failure.c_str());
      co_return;
    }
    store.upsert(pc::PairedHost{host, "Pelora host", hostCert});
    transport->setServerCert(hostCert);
  }
  turn.unlock();
  pc::HostInfo info = lc::HostClient(transport.get()).serverInfo(true);
  if (!info.valid || info.filesPort == 0) co_return;
  pelora::client::files::TDavConfig dav;
  dav.host = host;
  dav.port = info.filesPort;
  dav.clientCertPem = identity->certPem;
  dav.clientKeyPem = identity->keyPem;
  dav.hostCertPem = store.serverCert(host);

  co_await self->ResumeOnUi();
  std::unique_ptr<files::FilesProvider> old;
  if (auto p = self->FilesProviders.find(workspaceId); p != self->FilesProviders.end()) {
    if (p->second && p->second->config().dav.host == dav.host) co_return;
    old = std::move(p->second);
    self->FilesProviders.erase(p);
  }
  files::TFilesConfig config;
  config.rootFolder = files::FilesHomeFolder() + L"\\" + folderName;
  config.folderName = folderName;
  config.workspaceId = workspaceId;
  config.dav = std::move(dav);

  co_await pelora::platform::resume_background();
  if (old) {
    old->Stop(false);
    old.reset();
  }
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile)
    files::UnregisterSyncRootAt(pelora::platform::to_wide(profile) + L"\\Pelora\\" + folderName);
  std::wstring error;
  std::unique_ptr<files::FilesProvider> provider = files::FilesProvider::Start(std::move(config), &error);
  if (provider) files::RegisterNavigationPaneEntry(files::FilesHomeFolder());

  co_await self->ResumeOnUi();
  if (provider) {
    // An entry that appeared meanwhile is replaced; its provider stops off the UI thread.
    auto& slot = self->FilesProviders[workspaceId];
    files::FilesProvider::Release(std::move(slot), false);
    slot = std::move(provider);
  }
}

// A workspace gone from the list: its provider stops off the UI thread and its
// sync root is unregistered; the caller forgets the root's folder name.
void App::StopFilesSync(const std::wstring& id) {
  FilesAttaching.erase(id);
  FilesWorkspaceStates.erase(id);
  auto p = FilesProviders.find(id);
  if (p == FilesProviders.end()) return;
  if (p->second) files::FilesProvider::Release(std::move(p->second), true);
  FilesProviders.erase(p);
}

}  // namespace PeloraWindows::implementation
