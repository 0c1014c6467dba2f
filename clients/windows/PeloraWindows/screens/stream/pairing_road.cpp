// Pairing with the streaming host from the desktop: the PIN the client makes
// travels through the service to the host, so the user types nothing.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/orchestrator/device_identity.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "core/client/host_transport.h"
#include "core/client/identity.h"
#include "core/client/pairing.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

namespace orch = pelora::orchestrator;
namespace pc = pelora::client;

namespace {
// The PIN and the host's texts are ASCII: each byte becomes one character.
std::wstring WidenBytes(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));
  return out;
}
}  // namespace

fire_and_forget App::RunPairing(std::wstring host, std::wstring workspaceId, std::wstring machine) {
  auto self = get_strong();
  try {
    const uint64_t generation = ConnectGeneration;
    std::shared_ptr<pc::ClientIdentity> identity = StreamIdentity;
    std::shared_ptr<pelora::linux_client::AsioHostTransport> transport = HostTransport;
    const auto queue = UiQueue();
    co_await pelora::platform::resume_background();
    const std::wstring fingerprint =
        identity ? WidenBytes(orch::CertFingerprintSha256(identity->certPem)) : std::wstring();
    bool ok = false;
    std::string hostCert, failure;
    pc::PairingCallbacks callbacks;
    callbacks.onPin = [self, queue, workspaceId, machine, fingerprint](const std::string& pin) {
      // Only starts the request; the pairing goes straight on.
      self->SendPairingPin(workspaceId, WidenBytes(pin), machine, fingerprint);
    };
    callbacks.onPaired = [&](const std::string& cert) {
      hostCert = cert;
      ok = true;
    };
    callbacks.onFailed = [&](const std::string& text) { failure = text; };
    {
      const std::string address = pelora::util::Narrow(host);
      auto turn = pc::holdPairingTurn(address);
      pc::PairedHostStore store(pelora::util::AppDataDir());
      if (store.contains(address)) {
        // The files attach paired with this host while the road waited its turn.
        hostCert = store.serverCert(address);
        if (transport) transport->setServerCert(hostCert);
        ok = true;
      } else if (transport) {
        pc::PairingManager pairing(transport.get(), identity.get(), callbacks);
        pairing.start();
        if (ok) store.upsert(pc::PairedHost{address, "Pelora host", hostCert});
      }
    }
    co_await ResumeOnUi();
    if (ConnectGeneration != generation) co_return;
    if (ok) {
      LoadHostApps();
    } else {
      ShowRoadFailure(L"Pairing failed", L"pairing",
                      failure.empty() ? L"couldn't reach the host" : WidenBytes(failure));
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"stream: pairing", pelora::platform::ErrorDetail::CodeOnly);
    // A failing platform call ends the road where it is.
  }
}

fire_and_forget App::SendPairingPin(std::wstring workspaceId, std::wstring pin, std::wstring machine,
                                    std::wstring fingerprint) {
  if (workspaceId.empty()) co_return;
  auto self = get_strong();
  try {
    // Called on the pairing's thread: App is read on the UI thread only.
    co_await pelora::platform::resume_foreground(UiQueue());
    Trace.calls.push_back(L"SendPairingPin " + workspaceId + L" " + pin + L" " + machine + L" " + fingerprint);
    orch::OrchestratorClient client(orch::ApiBaseForRegion(WorkspaceRegion(workspaceId)), ApiTokenSource());
    co_await client.PairAsync(workspaceId, pin, pelora::util::DeviceName(), machine, pelora::util::Narrow(fingerprint));
  } catch (...) {
    pelora::platform::log_current_exception(L"stream: pairing PIN", pelora::platform::ErrorDetail::CodeOnly);
    // Not reported: the host then never gets the PIN and the pairing fails.
  }
}

}  // namespace PeloraWindows::implementation
