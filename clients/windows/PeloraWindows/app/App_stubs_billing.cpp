// STAND-IN for the Referrals page and the spend-cap notice and dialog:
// replace each when it lands.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/App_stubs_pages.h"

namespace PeloraWindows::implementation {

void App::BuildReferralsPage() {
  Stubs.pagesBuilt.push_back(L"referrals");
  MountPage(StubPage(*this, L"Referrals", L""));
}

void App::NoteSpendCapState(const std::wstring& /*replyText*/) { Stubs.calls.push_back(L"NoteSpendCapState"); }

fire_and_forget App::ShowSpendCapDialog(pelora::orchestrator::BillingSpendCap state, int32_t mode,
                                        std::function<void()> retry) {
  Stubs.calls.push_back(L"ShowSpendCapDialog " + std::to_wstring(mode) + L" " + std::to_wstring(state.cap_cents) +
                        (state.reached ? L" reached" : L"") + (state.fixed ? L" fixed" : L""));
  Stubs.spendCapRetry = std::move(retry);
  co_return;
}

}  // namespace PeloraWindows::implementation
