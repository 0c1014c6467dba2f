// STAND-IN for the Referrals page: replace it when it lands.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/App_stubs_pages.h"

namespace PeloraWindows::implementation {

void App::BuildReferralsPage() {
  Stubs.pagesBuilt.push_back(L"referrals");
  MountPage(StubPage(*this, L"Referrals", L""));
}

}  // namespace PeloraWindows::implementation
