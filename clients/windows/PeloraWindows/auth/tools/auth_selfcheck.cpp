// The local run's check of the desktop sign-in: a whole browser sign-in
// against the fake identity provider with the scripted browser, the stored
// sign-in restored by a new session, a refresh, a user-pool operation and the
// sign-out. Prints one line per check; exits 1 at the first failure.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/auth/settings.h"
#include "PeloraWindows/auth/user_pool.h"
#include "platform/launcher.h"
#include "platform/net/http_client.h"
#include "platform/strings.h"
#include "platform/test_pump.h"
#include "testing/fake_idp/fake_idp.h"
#include "testing/kit/ports.h"

using namespace pelora;

namespace {
// std::exit does not unwind main, so the lines that stop the provider and delete the folder run
// only when the checks pass.
int Check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) std::exit(1);
  return 0;
}
}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/pelora-auth-check-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  ::setenv("LOCALAPPDATA", root.c_str(), 1);

  testing::FakeIdpOptions o;
  o.users = {{"sub-alice", "alice@example.com", "at-alice"}};
  o.client_id = "7ks2p4nq8d1vx6m3c9r0tjh5wb";
  testing::FakeIdp idp(o);
  idp.Start();
  // Must come before the first request, since the provider's certificate is its own. The scripted
  // browser takes the same certificate as a file path.
  platform::SetProcessTrustedCertificates(idp.CertificatePem());
  const std::string ca = (root / "ca.pem").string();
  std::ofstream(ca) << idp.CertificatePem();

  // Sign-in and user-pool calls both go to the fake provider, and the settings must be in place
  // before a session is created.
  auth::AuthSettings s;
  s.sign_in_domain = platform::to_wide(idp.Domain());
  s.user_pool_host = platform::to_wide(idp.Domain());
  s.loopback_port = pelora::testing::FreeLoopbackPort();  // the product listens on 8765
  auth::SetAuthSettings(s);

  std::thread browser;
  testing::BrowseResult page;
  // The browser runs on its own thread so that the handler can return at once while the pump goes
  // on serving the sign-in.
  platform::Launcher::SetLaunchHandlerForTesting([&](const std::wstring& url) {
    browser = std::thread([&page, &ca, u = platform::to_utf8(url)] { page = testing::Browse(u, ca); });
    return true;
  });

  int failures = 0;
  {
    platform::TestPump pump;
    auth::AuthSession session;
    auto result = auth::ParseSignInResult(pump.Await(session.SignInAsync()));
    // The thread writes page, so it is joined before page is read. It is not joinable when the
    // sign-in ended without opening a browser.
    if (browser.joinable()) browser.join();
    Check(result.ok && result.subject == L"sub-alice", "browser sign-in through the fake provider");
    Check(page.callback_body.find("You're signed in") != std::string::npos, "the browser is told it is signed in");
    auth::AuthSession restored;
    Check(restored.SignedIn && restored.Email == L"alice@example.com", "a new session restores the stored sign-in");

    auto record = auth::LoadTokens();
    // Exactly on the limit: now + 30 >= expires_at holds, so the token counts as expired.
    record->expires_at = pump.Clock().unix_seconds() + 30;
    auth::SaveTokens(*record);
    Check(pump.Await(restored.GetAccessTokenAsync()) == L"at-alice", "a token 30 s from expiry is refreshed");
    Check(pump.Await(auth::UpdateNameAsync(L"at-alice", L"Alice")).empty(), "user-pool UpdateUserAttributes");
    Check(pump.Await(auth::AssociateSoftwareTokenAsync(L"at-alice")).size() > 0, "user-pool AssociateSoftwareToken");
    restored.SignOut();
    Check(!auth::LoadTokens() && pump.Await(restored.GetAccessTokenAsync()).empty(), "sign-out clears the store");
  }
  // The handler refers to locals of main, so it is removed before they go away.
  platform::Launcher::SetLaunchHandlerForTesting({});
  idp.Stop();
  std::filesystem::remove_all(root);
  return failures;
}
