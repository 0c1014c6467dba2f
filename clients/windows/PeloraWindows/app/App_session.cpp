// The sign-in session of the running program: made at launch from the stored
// sign-in, handed to usage analytics and, as a token source, to the API
// clients of the screens.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/auth/auth_session.h"

namespace PeloraWindows::implementation {

void App::CreateAuthSession() {
  // The adapter points at the session: drop it before the session it names.
  ApiTokens.reset();
  Auth = std::make_shared<pelora::auth::AuthSession>();
  ApiTokens = std::make_unique<pelora::orchestrator::TokenSourceOf<pelora::auth::AuthSession>>(Auth.get());
}

bool App::SignedIn() const { return Auth && Auth->SignedIn; }

std::wstring App::SignedInEmail() const { return Auth ? Auth->Email : std::wstring(); }

void App::SignOutSession() {
  ++Trace.signOuts;
  if (Auth) Auth->SignOut();
}

void App::AttachAnalytics() { pelora::analytics::Attach(Auth.get()); }

}  // namespace PeloraWindows::implementation
