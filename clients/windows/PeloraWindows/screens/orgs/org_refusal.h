// What the organization dialogs share about a request's answer.
#pragma once

#include <cstdint>
#include <string>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/orchestrator/error_bodies.h"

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

}  // namespace PeloraWindows::implementation::org_refusal
