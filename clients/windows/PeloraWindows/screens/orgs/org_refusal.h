// What the organization dialogs share about a request's answer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"

namespace PeloraWindows::implementation::org_refusal {

inline bool Succeeded(int32_t status) { return status >= 200 && status < 300; }

// Shows a refused request's reason in the dialog's error line: the service's
// own text when it sent one, else "Couldn't <verb>. Try again.".
inline void Show(const Ref<xaml::TextBlock>& error, int32_t status, const std::wstring& reply,
                 const std::string& verb) {
  error->Text(pelora::util::FromUtf8(pelora::orchestrator::ErrorTextFromBody(status, pelora::util::ToUtf8(reply),
                                                                             pelora::util::CouldntTryAgain(verb))));
  error->Visibility(xaml::Visibility::Visible);
}

// Sends a dialog's request through a client on `base` (send(client) starts
// it) and comes back to the UI thread: true when the service took it; else
// the dialog's error line says why, so the dialog can be answered again. The
// caller holds the App for as long as this runs.
template <class Send>
IAsyncOperation<bool> Ask(App& app, std::wstring base, Ref<xaml::TextBlock> error, std::string verb, Send send) {
  int32_t status = 0;
  std::wstring reply;
  {
    pelora::orchestrator::OrchestratorClient client(std::move(base), app.ApiTokenSource());
    co_await send(client);
    status = client.last_status;
    reply = client.last_error_body;
  }
  co_await app.ResumeOnUi();
  if (Succeeded(status)) co_return true;
  Show(error, status, reply, verb);
  co_return false;
}

}  // namespace PeloraWindows::implementation::org_refusal
