// STAND-IN for the billing and referrals screens: replace this file when
// they land.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/App_stubs_pages.h"

namespace PeloraWindows::implementation {

void App::BuildBillingPage() {
  Stubs.pagesBuilt.push_back(L"billing");
  MountPage(StubPage(*this, L"Billing", L""));
}

void App::BuildReferralsPage() {
  Stubs.pagesBuilt.push_back(L"referrals");
  MountPage(StubPage(*this, L"Referrals", L""));
}

fire_and_forget App::LoadBilling() {
  Stubs.calls.push_back(L"LoadBilling");
  co_return;
}

IAsyncOperation<std::wstring> App::FetchOrgCredit(std::wstring orgId) {
  Stubs.calls.push_back(L"FetchOrgCredit " + orgId);
  co_return std::wstring();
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
