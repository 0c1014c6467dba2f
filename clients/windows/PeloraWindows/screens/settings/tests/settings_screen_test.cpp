// The Settings page against the fake service and the fake identity provider,
// driven as a user would: its cards, their dialogs and the requests they send.
#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/analytics_state.h"
#include "PeloraWindows/app/tests/screen_fixture.h"
#include "PeloraWindows/app/theme.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/auth/token_store.h"
#include "platform/clipboard.h"
#include "platform/file_picker.h"
#include "testing/fake_idp/user_pool.h"

namespace pelora::ui::testing {
namespace {

using Json = nlohmann::json;
using pelora::testing::Request;

// A failure switch for the requests of one method under a path.
pelora::testing::Failure Fail(const std::string& method, const std::string& path, int status,
                              const std::string& body = {}, int times = 0) {
  return pelora::testing::Failure::Answer(status, body).On(method, path).Times(times);
}

// The identity provider's user-pool calls (every operation is a POST to "/")
// refused with a provider error.
pelora::testing::Failure PoolRefuses() {
  return pelora::testing::Failure::Answer(400,
                                          R"({"__type":"InternalErrorException","message":"The pool is resting."})")
      .OnExactly("POST", "/");
}

struct SettingsScreen : ScreenFixture {
  void TearDown() override {
    // A flow waiting on its dialog holds the App: close what is still open
    // (and what queued behind it), so every flow ends and the App goes.
    for (int i = 0; i < 10 && app && app->MainWindow; ++i) {
      auto d = drv::OpenDialog(Root());
      if (!d) break;
      d->PressEscape();
      Settle();
    }
    pelora::platform::FileOpenPicker::SetPickHandlerForTesting({});
    ScreenFixture::TearDown();
  }
  // Signed in as the fixture user, the Settings page shown and its loads landed.
  void Open(const std::string& sub = "user-ada") {
    Launch(sub);
    SettleStartPage();
    LoadServiceData();
    service->ClearRequests();
    app->ShowSection(Page::Settings);
    Settle();
  }
  // Until every load and flow of the page has ended or waits on its dialog
  // (the network runs on threads the pump does not count).
  void Settle() {
    ASSERT_TRUE(pump.RunUntil([&] { return app->SettingsTasks == 0 || drv::OpenDialog(Root()); }));
    pump.RunUntilIdle();
  }
  x::Ref<x::UIElement> Page_() const { return app->PageHost; }
  x::Ref<x::ContentDialog> Dialog() {
    Settle();
    return drv::OpenDialog(Root());
  }
  std::wstring DialogText() {
    auto d = Dialog();
    if (!d) return {};
    std::wstring all = x::unbox_string(d->Content()).value_or(L"") + L"\n";
    for (auto& t : drv::VisibleTexts(Root())) all += t + L"\n";
    return all;
  }
  // The quiet "Change" of the e-mail pill, or the password row's button.
  x::Ref<x::Button> ChangeButton(bool email) {
    for (auto& b : drv::FindAllOf<x::Button>(Page_(), true))
      if (drv::AllText(b) == L"Change" && (b->Padding().Left == 6) == email) return b;
    return nullptr;
  }
  bool DialogSays(const std::wstring& text) { return DialogText().find(text) != std::wstring::npos; }
  void Answer(x::ContentDialogButton b) {
    ASSERT_TRUE(drv::AnswerDialog(Root(), b)) << "no dialog to answer";
    Settle();
  }
  // The n-th box of the open dialog (text or password), typed into.
  void TypeInDialog(size_t n, const std::wstring& text) {
    auto fields = drv::FindAllOf<x::TextControl>(Dialog(), true);
    ASSERT_LT(n, fields.size());
    ASSERT_TRUE(drv::Type(fields[n], text));
  }
  bool Click(const std::wstring& label, const x::Ref<x::UIElement>& under = nullptr) {
    bool ok = drv::ClickButton(under ? under : Page_(), label);
    Settle();
    return ok;
  }
  std::vector<std::string> Sent(const std::string& method = {}) {
    std::vector<std::string> out;
    for (const auto& r : service->DefaultHost().Requests())
      if (method.empty() || r.method == method) out.push_back(r.method + " " + r.target);
    return out;
  }
  pelora::testing::PoolUser PoolUser(const std::string& sub = "user-ada") {
    pelora::testing::PoolUser u;
    pelora::testing::WithUserPool(*idp, [&](pelora::testing::UserPoolState& p) { u = p.users[sub]; });
    return u;
  }
  bool Shows(const std::wstring& text) { return drv::FindByText(Page_(), text) != nullptr; }
};

// ---- the frame ------------------------------------------------------------------

TEST_F(SettingsScreen, ShowsEightSectionsTheVersionLineAndStartsTheFourLoads) {
  Open();
  std::vector<std::wstring> titles;
  for (auto& t : drv::FindAllOf<x::TextBlock>(Page_(), true))
    if (t->FontSize() == 16) titles.push_back(t->Text());
  EXPECT_EQ(titles,
            (std::vector<std::wstring>{L"Profile", L"Appearance", L"Security", L"SSH keys", L"Connect an assistant",
                                       L"Job emails", L"Usage analytics", L"Delete account"}));
  EXPECT_TRUE(Shows(L"Your name, email, and photo."));
  EXPECT_TRUE(Shows(L"Password, two-factor, and signed-in devices."));
  EXPECT_TRUE(Shows(L"Pelora dev"));
  auto gets = Sent("GET");
  for (const char* path :
       {"GET /v1/sessions", "GET /v1/account/ssh-keys", "GET /v1/account/job-emails", "GET /v1/orgs"})
    EXPECT_NE(std::find(gets.begin(), gets.end(), path), gets.end()) << path;
  EXPECT_EQ(app->Trace.CallsTo(L"BuildTerminalTail"), 1);
}

TEST_F(SettingsScreen, AFederatedAccountSeesItsProviderTextsAndNoPasswordRows) {
  Launch("user-ada");
  app->Auth->Federated = true;
  app->ShowSection(Page::Settings);
  Settle();
  EXPECT_TRUE(Shows(L"Managed by your sign-in provider"));
  EXPECT_TRUE(Shows(L"Devices signed in to your account."));
  EXPECT_TRUE(Shows(L"Signed in with your provider"));
  EXPECT_TRUE(Shows(L"Your sign-in provider sets your name and email."));
  EXPECT_TRUE(Shows(L"Your password and two-factor are managed by your sign-in account."));
  for (const wchar_t* gone : {L"Save", L"Upload new photo", L"Enable", L"Change"})
    EXPECT_FALSE(drv::FindButton(Page_(), gone)) << pelora::util::ToUtf8(gone);
  EXPECT_FALSE(app->TwoFactorHost);
  for (auto& box : drv::FindAllOf<x::TextBox>(Page_(), true)) {
    if (box->Text() == L"ada@example.com") {
      EXPECT_TRUE(box->IsReadOnly());
    }
  }
}

// ---- profile ----------------------------------------------------------------------

TEST_F(SettingsScreen, SaveNameSendsTheTypedNameAndSaysSaved) {
  Open();
  auto boxes = drv::FindAllOf<x::TextBox>(Page_(), true);
  ASSERT_FALSE(boxes.empty());
  ASSERT_TRUE(drv::Type(boxes[0], L"Ada King "));
  ASSERT_TRUE(Click(L"Save"));
  EXPECT_TRUE(DialogSays(L"Saved"));
  EXPECT_TRUE(DialogSays(L"Your name has been updated."));
  EXPECT_EQ(PoolUser().attributes["name"], "Ada King ");  // as typed, not trimmed
}

TEST_F(SettingsScreen, TheEmailChangeChecksTheAddressThenVerifiesTheCode) {
  Open();
  ASSERT_TRUE(drv::Click(ChangeButton(true)));
  ASSERT_TRUE(DialogSays(L"Change email"));
  TypeInDialog(0, L"a@");  // two characters: too short even with an at sign
  Answer(x::ContentDialogButton::Primary);
  ASSERT_TRUE(DialogSays(L"Enter a valid email."));
  TypeInDialog(0, L"ada.new@example.com");
  Answer(x::ContentDialogButton::Primary);
  ASSERT_TRUE(DialogSays(L"Enter the code we sent to ada.new@example.com."));
  TypeInDialog(0, L"000000");
  Answer(x::ContentDialogButton::Primary);
  ASSERT_TRUE(DialogSays(L"Verify email"));  // the provider's refusal, under the kept code
  EXPECT_EQ(drv::FindAllOf<x::TextBox>(Dialog(), true)[0]->Text(), L"000000");
  TypeInDialog(0, L"246810");
  Answer(x::ContentDialogButton::Primary);
  EXPECT_TRUE(DialogSays(L"Email updated"));
  EXPECT_EQ(PoolUser().attributes["email"], "ada.new@example.com");
  EXPECT_TRUE(Shows(L"ada@example.com"));  // the card keeps the signed-in address
}

// ---- password ---------------------------------------------------------------------

struct PasswordCase {
  const char* name;
  std::wstring proposed, confirm;
  std::wstring shown;  // the dialog's answer
};
class PasswordChange : public SettingsScreen, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordChange, ChecksLengthThenMatchThenAsksTheProvider) {
  Open();
  ASSERT_TRUE(drv::Click(ChangeButton(false)));
  ASSERT_TRUE(DialogSays(L"Change password"));
  TypeInDialog(0, L"Old-passw0rd");
  TypeInDialog(1, GetParam().proposed);
  TypeInDialog(2, GetParam().confirm);
  Answer(x::ContentDialogButton::Primary);
  EXPECT_TRUE(DialogSays(GetParam().shown)) << pelora::util::ToUtf8(DialogText());
  const std::string expected =
      GetParam().shown == L"Password updated" ? pelora::util::ToUtf8(GetParam().proposed) : "Old-passw0rd";
  EXPECT_EQ(PoolUser().password, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Screen, PasswordChange,
    ::testing::Values(
        PasswordCase{"SevenCharacters", L"1234567", L"1234567", L"New password must be at least 8 characters."},
        PasswordCase{"ShortAndDifferent", L"12345", L"54321", L"New password must be at least 8 characters."},
        PasswordCase{"Mismatch", L"Passw0rd!", L"passw0rd!", L"New passwords don't match."},
        PasswordCase{"EightCharacters", L"12345678", L"12345678", L"Password updated"}),
    [](const auto& info) { return std::string(info.param.name); });

// A sign-in that ran out while the page was open (dropped elsewhere, a refresh
// refused): the flow that needs a token shows the sign-in screen and sends nothing.
struct RanOutCase {
  const char* name;
  void (*start)(SettingsScreen&);
  void (*unchanged)(SettingsScreen&);
  friend void PrintTo(const RanOutCase& c, std::ostream* os) { *os << c.name; }
};
class SignInRanOut : public SettingsScreen, public ::testing::WithParamInterface<RanOutCase> {};

TEST_P(SignInRanOut, TheFlowEndsOnTheSignInScreenAndSendsNothing) {
  Open();
  app->Auth->SignOut();
  GetParam().start(*this);
  Settle();
  EXPECT_EQ(app->ShellState, 0u);
  EXPECT_FALSE(drv::OpenDialog(Root()));
  GetParam().unchanged(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Screen, SignInRanOut,
    ::testing::Values(RanOutCase{"SaveName",
                                 [](SettingsScreen& t) {
                                   auto boxes = drv::FindAllOf<x::TextBox>(t.Page_(), true);
                                   ASSERT_FALSE(boxes.empty());
                                   ASSERT_TRUE(drv::Type(boxes[0], L"Ada King"));
                                   ASSERT_TRUE(t.Click(L"Save"));
                                 },
                                 [](SettingsScreen& t) { EXPECT_NE(t.PoolUser().attributes["name"], "Ada King"); }},
                      // The token is asked for only once the dialog is answered.
                      RanOutCase{"ChangePassword",
                                 [](SettingsScreen& t) {
                                   ASSERT_TRUE(drv::Click(t.ChangeButton(false)));
                                   ASSERT_TRUE(t.DialogSays(L"Change password"));
                                   t.TypeInDialog(0, L"Old-passw0rd");
                                   t.TypeInDialog(1, L"12345678");
                                   t.TypeInDialog(2, L"12345678");
                                   t.Answer(x::ContentDialogButton::Primary);
                                 },
                                 [](SettingsScreen& t) { EXPECT_EQ(t.PoolUser().password, "Old-passw0rd"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- two-factor -------------------------------------------------------------------

TEST_F(SettingsScreen, TwoFactorTurnsOnWithTheDrawnCodeAndOffAfterAConfirmation) {
  Open();
  ASSERT_TRUE(drv::FindButton(app->TwoFactorHost, L"Enable"));
  service->ClearRequests();
  ASSERT_TRUE(Click(L"Enable", app->TwoFactorHost));
  ASSERT_TRUE(DialogSays(L"Set up two-factor"));
  auto image = drv::FindOf<x::Image>(Dialog());
  ASSERT_TRUE(image);
  auto bitmap = x::as<x::BitmapImage>(image->Source());
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(std::string(bitmap->Bytes.begin(), bitmap->Bytes.begin() + 4), "\x89PNG");
  EXPECT_TRUE(DialogSays(L"JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP"));
  // The service only draws the picture: the secret goes nowhere else.
  // (The workspace screens behind the page only read.)
  ASSERT_EQ(Sent("POST"), (std::vector<std::string>{"POST /v1/account/totp-qr"}));
  auto qr = service->DefaultHost().RequestsTo("POST", "/v1/account/totp-qr").at(0);
  EXPECT_EQ(Json::parse(qr.body)["uri"],
            "otpauth://totp/Pelora:ada@example.com?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Pelora");
  TypeInDialog(0, L"12345");
  Answer(x::ContentDialogButton::Primary);
  ASSERT_TRUE(DialogSays(L"Enter the 6-digit code."));
  TypeInDialog(0, L"999999");
  Answer(x::ContentDialogButton::Primary);
  ASSERT_TRUE(DialogSays(L"That code didn't match. Try again."));
  TypeInDialog(0, L"123456");
  Answer(x::ContentDialogButton::Primary);
  EXPECT_FALSE(Dialog());
  EXPECT_TRUE(PoolUser().totp_enabled);
  ASSERT_TRUE(drv::FindByText(app->TwoFactorHost, L"On"));
  ASSERT_TRUE(Click(L"Disable", app->TwoFactorHost));
  ASSERT_TRUE(DialogSays(L"Turn off two-factor?"));
  EXPECT_EQ(Dialog()->DefaultButton(), x::ContentDialogButton::Close);  // Enter cancels
  Answer(x::ContentDialogButton::Close);
  EXPECT_TRUE(PoolUser().totp_enabled);
  ASSERT_TRUE(Click(L"Disable", app->TwoFactorHost));
  Answer(x::ContentDialogButton::Primary);
  EXPECT_FALSE(PoolUser().totp_enabled);
  EXPECT_TRUE(drv::FindButton(app->TwoFactorHost, L"Enable"));
  EXPECT_EQ(app->TwoFactorHost->Children().Size(), 1u);
}

TEST_F(SettingsScreen, AnUnreachableProviderIsNotReportedAsAWrongCode) {
  Open();
  ASSERT_TRUE(Click(L"Enable", app->TwoFactorHost));
  ASSERT_TRUE(DialogSays(L"Set up two-factor"));
  idp->Http().DropConnections();
  TypeInDialog(0, L"123456");
  Answer(x::ContentDialogButton::Primary);
  EXPECT_TRUE(DialogSays(L"Couldn't reach the server.")) << pelora::util::ToUtf8(DialogText());
  idp->Http().ClearFailures();
  Answer(x::ContentDialogButton::Close);
}

TEST_F(SettingsScreen, ASetUpTheProviderRefusesToStartIsSaidAndNothingTurnsOn) {
  Open();
  idp->Http().AddFailure(PoolRefuses());
  ASSERT_TRUE(Click(L"Enable", app->TwoFactorHost));
  EXPECT_TRUE(DialogSays(L"Couldn't start setup"));
  EXPECT_TRUE(DialogSays(L"Please try again in a moment."));
  EXPECT_FALSE(DialogSays(L"Set up two-factor"));
  idp->Http().ClearFailures();
  Answer(x::ContentDialogButton::Close);
  EXPECT_FALSE(PoolUser().totp_enabled);
  EXPECT_TRUE(drv::FindButton(app->TwoFactorHost, L"Enable"));
}

// ---- devices ----------------------------------------------------------------------

TEST_F(SettingsScreen, NoSessionsSaysSoWithoutASignOutAll) {
  service->WithState([](Json& s) { s["sessions"]["user-ada"] = Json::array(); });
  Open();
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(app->DevicesHost)),
            (std::vector<std::wstring>{L"Active devices", L"No active sessions."}));
  EXPECT_FALSE(drv::FindButton(app->DevicesHost, L"Sign out all"));
}

// A member signed in on this PC finds her own sessions, this one among them.
TEST_F(SettingsScreen, AMemberSeesHerOwnSessionsWithThisDeviceMarked) {
  Open("user-bob");
  EXPECT_FALSE(drv::FindByText(app->DevicesHost, L"No active sessions."));
  EXPECT_TRUE(drv::FindByText(app->DevicesHost, L"iPhone"));
  EXPECT_TRUE(drv::FindByText(app->DevicesHost, L"Windows desktop"));
  EXPECT_TRUE(drv::FindByText(app->DevicesHost, L"This device"));
  EXPECT_TRUE(drv::FindButton(app->DevicesHost, L"Sign out all"));
  service->ClearRequests();
  // The only Revoke is the other device's: this one has the chip instead.
  ASSERT_TRUE(Click(L"Revoke", app->DevicesHost));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"DELETE /v1/sessions/sess-bob-phone", "GET /v1/sessions"}));
  EXPECT_FALSE(drv::FindButton(app->DevicesHost, L"Revoke"));
  EXPECT_TRUE(drv::FindByText(app->DevicesHost, L"This device"));
}

TEST_F(SettingsScreen, RevokeEndsThatSessionAndDrawsTheListAgain) {
  Open();
  EXPECT_TRUE(drv::FindByText(app->DevicesHost, L"This device"));
  service->ClearRequests();
  ASSERT_TRUE(Click(L"Revoke", app->DevicesHost));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"DELETE /v1/sessions/sess-old", "GET /v1/sessions"}));
  EXPECT_FALSE(drv::FindByText(app->DevicesHost, L"Old laptop"));
  EXPECT_FALSE(drv::FindButton(app->DevicesHost, L"Revoke"));
  EXPECT_FALSE(Dialog());
}

TEST_F(SettingsScreen, ARefusedRevokeIsSaid) {
  Open();
  service->DefaultHost().AddFailure(Fail("DELETE", "/v1/sessions/", 500));
  ASSERT_TRUE(Click(L"Revoke", app->DevicesHost));
  EXPECT_TRUE(DialogSays(L"Couldn't sign out that device. Try again."));
  EXPECT_TRUE(drv::FindByText(app->DevicesHost, L"Old laptop"));
}

class SignOutAll : public SettingsScreen, public ::testing::WithParamInterface<bool> {};

TEST_P(SignOutAll, EndsOnTheSignInScreenAndARefusalIsSaid) {
  const bool refused = GetParam();
  Open();
  if (refused) service->DefaultHost().AddFailure(Fail("POST", "/v1/sessions/signout-all", 500));
  ASSERT_TRUE(Click(L"Sign out all", app->DevicesHost));
  ASSERT_TRUE(DialogSays(L"Sign out all devices?"));
  EXPECT_EQ(Dialog()->DefaultButton(), x::ContentDialogButton::Close);  // Enter cancels
  Answer(x::ContentDialogButton::Primary);
  EXPECT_EQ(service->DefaultHost().RequestsTo("POST", "/v1/sessions/signout-all").size(), 1u);
  EXPECT_EQ(app->ShellState, 0u);
  EXPECT_FALSE(app->SignedIn());
  EXPECT_EQ(DialogSays(L"Couldn't sign out other devices"), refused);
}

INSTANTIATE_TEST_SUITE_P(Screen, SignOutAll, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Refused" : "Accepted"); });

// ---- SSH keys ---------------------------------------------------------------------

TEST_F(SettingsScreen, SshKeysAddRefuseAndRemove) {
  Open();
  EXPECT_TRUE(Shows(L"laptop"));
  auto add = x::as<x::Button>(drv::FindButton(Page_(), L"Add key"));
  ASSERT_TRUE(add);
  ASSERT_TRUE(drv::Type(app->SshKeyPasteBox, L" \n\t"));
  EXPECT_FALSE(add->IsEnabled());
  EXPECT_EQ(add->Opacity(), 0.4);

  // A private key leaves the box and the kept text; nothing is sent.
  service->ClearRequests();
  ASSERT_TRUE(drv::Type(app->SshKeyPasteBox, L"comment\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA=="));
  ASSERT_TRUE(drv::Click(add));
  Settle();
  EXPECT_TRUE(Shows(L"That is your private key. Paste the .pub file instead \x2014 it ends in .pub."));
  EXPECT_EQ(app->SshKeyPasteText, L"");
  EXPECT_EQ(app->SshKeyPasteBox->Text(), L"");
  ASSERT_TRUE(drv::Type(app->SshKeyPasteBox, L"SHA256:abc123"));
  ASSERT_TRUE(drv::Click(add));
  Settle();
  EXPECT_TRUE(
      Shows(L"That isn't a public key. Paste the .pub file \x2014 it starts with ssh-ed25519, ssh-rsa or "
            L"ecdsa-sha2."));
  EXPECT_TRUE(Sent("POST").empty());

  // The service's refusal is shown and what was typed stays.
  ASSERT_TRUE(drv::Type(app->SshKeyPasteBox, L"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExampleKeyData ada@laptop"));
  ASSERT_TRUE(drv::Click(add));
  EXPECT_FALSE(add->IsEnabled());  // busy while the request runs
  EXPECT_EQ(drv::AllText(add), L"Adding");
  Settle();
  EXPECT_TRUE(Shows(L"you already added that key"));
  EXPECT_FALSE(app->SshKeyPasteText.empty());

  // A new key, named, trimmed: added and listed.
  ASSERT_TRUE(drv::Type(app->SshKeyNameBox, L"  desk  "));
  ASSERT_TRUE(drv::Type(app->SshKeyPasteBox, L"\n ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINewKey me@desk \n"));
  service->ClearRequests();
  ASSERT_TRUE(drv::Click(add));
  Settle();
  auto posts = service->DefaultHost().RequestsTo("POST", "/v1/account/ssh-keys");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body),
            (Json{{"label", "desk"}, {"public_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINewKey me@desk"}}));
  EXPECT_TRUE(Shows(L"desk"));
  EXPECT_EQ(app->SshKeyNameBox->Text(), L"");
  EXPECT_EQ(drv::AllText(add), L"Add key");

  // Remove the first key: only it goes.
  auto removes =
      drv::FindAll(app->SshKeyListHost, [](const x::Ref<x::UIElement>& e) { return x::as<x::Button>(e) != nullptr; });
  ASSERT_EQ(removes.size(), 2u);
  service->ClearRequests();
  ASSERT_TRUE(drv::Click(x::as<x::Button>(removes[0])));
  Settle();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"DELETE /v1/account/ssh-keys/key-1"}));
  EXPECT_FALSE(Shows(L"laptop"));
  EXPECT_TRUE(Shows(L"desk"));
}

TEST_F(SettingsScreen, TheKeyListSaysLoadingUntilTheKeysLand) {
  Launch("user-ada");
  SettleStartPage();
  app->ShowSection(Page::Settings);
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(app->SshKeyListHost)),
            (std::vector<std::wstring>{L"Loading keys\x2026"}));
  Settle();
  EXPECT_FALSE(drv::FindByText(app->SshKeyListHost, L"Loading keys\x2026"));
  EXPECT_TRUE(drv::FindByText(app->SshKeyListHost, L"laptop"));
}

TEST_F(SettingsScreen, ARefusedKeyRemovalIsSaidAndTheKeyStays) {
  Open();
  service->DefaultHost().AddFailure(Fail("DELETE", "/v1/account/ssh-keys/", 500));
  auto remove = drv::FindOf<x::Button>(app->SshKeyListHost);
  ASSERT_TRUE(remove);
  ASSERT_TRUE(drv::Click(remove));
  Settle();
  EXPECT_EQ(service->DefaultHost().RequestsTo("DELETE", "/v1/account/ssh-keys/key-1").size(), 1u);
  EXPECT_TRUE(Shows(L"Couldn't remove that key. Try again."));
  EXPECT_TRUE(drv::FindByText(app->SshKeyListHost, L"laptop"));
  EXPECT_EQ(app->SshKeys.size(), 1u);
  // The row can be tried again.
  EXPECT_TRUE(drv::FindOf<x::Button>(app->SshKeyListHost)->IsEnabled());
}

TEST_F(SettingsScreen, TypedKeyTextsSurviveARebuildButNotASignOut) {
  Open();
  ASSERT_TRUE(drv::Type(app->SshKeyNameBox, L"desk"));
  ASSERT_TRUE(drv::Type(app->SshKeyPasteBox, L"ssh-ed25519 AAAA"));
  app->ShowSection(Page::Settings);
  Settle();
  EXPECT_EQ(app->SshKeyNameBox->Text(), L"desk");
  EXPECT_EQ(app->SshKeyPasteBox->Text(), L"ssh-ed25519 AAAA");
  app->JobEmailSetting = L"none";
  app->ShowSignIn();
  EXPECT_EQ(app->SshKeyNameText, L"");
  EXPECT_EQ(app->SshKeyPasteText, L"");
  EXPECT_TRUE(app->SshKeys.empty());
  EXPECT_TRUE(app->SshKeysLoading);
  EXPECT_EQ(app->JobEmailSetting, L"long");
  EXPECT_FALSE(app->TwoFactorHost);
  EXPECT_FALSE(app->DevicesHost);
}

// ---- job e-mails ------------------------------------------------------------------

// The row of a choice and whether it carries the check mark.
bool Marked(const x::Ref<x::UIElement>& host, const std::wstring& title) {
  for (auto& b : drv::FindAllOf<x::Button>(host, true))
    if (drv::FindByText(b, title)) return drv::FindOf<x::FontIcon>(b) != nullptr;
  return false;
}

TEST_F(SettingsScreen, AJobEmailChoiceIsSavedAndARefusalPutsTheOldOneBack) {
  Open();
  EXPECT_TRUE(Marked(app->JobEmailChoicesHost, L"Jobs over two minutes"));
  ASSERT_TRUE(Click(L"Every job", app->JobEmailChoicesHost));
  EXPECT_TRUE(Marked(app->JobEmailChoicesHost, L"Every job"));
  EXPECT_EQ(service->DefaultHost().RequestsTo("PUT", "/v1/account/job-emails").size(), 1u);
  service->DefaultHost().AddFailure(Fail("PUT", "/v1/account/job-emails", 400, R"({"error":"no"})"));
  auto rows = drv::FindAllOf<x::Button>(app->JobEmailChoicesHost, true);
  ASSERT_TRUE(drv::ClickButton(app->JobEmailChoicesHost, L"Only failures"));
  // The mark moves at once.
  EXPECT_TRUE(Marked(app->JobEmailChoicesHost, L"Only failures"));
  Settle();
  EXPECT_TRUE(Marked(app->JobEmailChoicesHost, L"Every job"));
  EXPECT_TRUE(drv::FindByText(app->JobEmailNoteHost, L"Couldn't save that. Try again."));
  EXPECT_EQ(app->JobEmailSetting, L"all");
}

// A second click while a save is under way is not dropped: it sends a request
// of its own at once, and the mark shows the second choice.
TEST_F(SettingsScreen, AJobEmailClickDuringASaveSendsItsOwnSave) {
  Open();
  ASSERT_TRUE(drv::ClickButton(app->JobEmailChoicesHost, L"Every job"));
  ASSERT_TRUE(drv::ClickButton(app->JobEmailChoicesHost, L"Only failures"));
  EXPECT_TRUE(Marked(app->JobEmailChoicesHost, L"Only failures"));
  Settle();
  auto puts = service->DefaultHost().RequestsTo("PUT", "/v1/account/job-emails");
  ASSERT_EQ(puts.size(), 2u);
  std::multiset<std::string> sent;
  for (const auto& p : puts) sent.insert(nlohmann::json::parse(p.body).dump());
  EXPECT_EQ(sent, (std::multiset<std::string>{R"({"setting":"all"})", R"({"setting":"failures"})"}))
      << puts[0].body << " " << puts[1].body;
  EXPECT_TRUE(Marked(app->JobEmailChoicesHost, L"Only failures"));
  EXPECT_EQ(app->JobEmailSetting, L"failures");
  EXPECT_FALSE(drv::FindByText(app->JobEmailNoteHost, L"Couldn't save that. Try again."));
}

TEST_F(SettingsScreen, AnUnreadableJobEmailSettingMarksNoChoice) {
  Launch("user-ada");
  service->DefaultHost().AddFailure(Fail("GET", "/v1/account/job-emails", 500));
  app->ShowSection(Page::Settings);
  Settle();
  for (auto& c : App::JobEmailChoices()) EXPECT_FALSE(Marked(app->JobEmailChoicesHost, c.title)) << c.value;
  EXPECT_TRUE(drv::FindByText(app->JobEmailNoteHost, L"Couldn't read your choice. Pick one to set it."));
}

// ---- photo ------------------------------------------------------------------------

struct PhotoScreen : SettingsScreen {
  void SetUp() override {
    SettingsScreen::SetUp();
    // Upload addresses are https: the service runs with TLS here.
    service->Stop();
    service = std::make_unique<pelora::testing::FakeService>(pelora::testing::FixtureOptions(true));
    service->Start();
    pelora::orchestrator::SetApiBaseAddresses(pelora::util::FromUtf8(service->DefaultBaseUrl()),
                                              pelora::util::FromUtf8(service->EuBaseUrl()));
    pelora::platform::SetProcessTrustedCertificates(idp->CertificatePem() + service->CertificatePem());
  }
  std::filesystem::path Photo(const std::string& name, size_t size) {
    auto p = home.path() / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    pelora::platform::FileOpenPicker::SetPickHandlerForTesting([p](const auto&) { return p; });
    return p;
  }
};

TEST_F(PhotoScreen, APhotoOfTheLimitIsUploadedWithoutABearerAndOneByteMoreIsRefused) {
  Open();
  service->ClearRequests();
  Photo("big.jpg", 2097153);
  ASSERT_TRUE(Click(L"Upload new photo"));
  EXPECT_TRUE(DialogSays(L"Image too large"));
  EXPECT_TRUE(service->DefaultHost().Requests().empty());
  Answer(x::ContentDialogButton::Close);

  Photo("me.PNG", 2097152);
  ASSERT_TRUE(Click(L"Upload new photo"));
  auto asks = service->DefaultHost().RequestsTo("POST", "/v1/account/avatar-upload-url");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(Json::parse(asks[0].body)["content_type"], "image/png");
  std::vector<Request> puts;
  for (auto& r : service->DefaultHost().Requests())
    if (r.method == "PUT") puts.push_back(r);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body.size(), 2097152u);
  EXPECT_FALSE(puts[0].HasHeader("Authorization"));
  EXPECT_EQ(puts[0].HeaderValue("Content-Type"), "image/png");
  const std::string picture = PoolUser().attributes["picture"];
  EXPECT_NE(picture.find("/avatars/"), std::string::npos);
  EXPECT_EQ(app->Auth->Picture, pelora::util::FromUtf8(picture));
  // The page was built again with the new picture.
  auto person = drv::FindOf<x::PersonPicture>(Page_());
  ASSERT_TRUE(person && person->ProfilePicture());
  EXPECT_EQ(person->ProfilePicture()->UriSource(), pelora::util::FromUtf8(picture));

  ASSERT_TRUE(Click(L"Remove"));
  EXPECT_EQ(PoolUser().attributes["picture"], "");
  EXPECT_FALSE(drv::FindOf<x::PersonPicture>(Page_())->ProfilePicture());
}

TEST_F(PhotoScreen, AnUploadAddressThatIsNotHttpsGetsNoPicture) {
  Open();
  service->Route("POST", "/v1/account/avatar-upload-url", [](const Request&, pelora::testing::Call&) {
    return pelora::testing::Response::Json(
        R"({"put_url":"http://127.0.0.1:1/upload","public_url":"https://example.com/a.png"})", 200);
  });
  Photo("me.jpg", 10);
  ASSERT_TRUE(Click(L"Upload new photo"));
  EXPECT_TRUE(DialogSays(L"Upload unavailable"));
  EXPECT_EQ(PoolUser().attributes.count("picture"), 0u);
}

TEST_F(PhotoScreen, AnUnreadableFileIsSaidAndRemovingNoPhotoSendsNothing) {
  Open();
  service->ClearRequests();
  const auto gone = home.path() / "gone.png";
  pelora::platform::FileOpenPicker::SetPickHandlerForTesting([gone](const auto&) { return gone; });
  ASSERT_TRUE(Click(L"Upload new photo"));
  EXPECT_TRUE(DialogSays(L"Couldn't read the image"));
  Answer(x::ContentDialogButton::Close);
  // Without a photo the card offers no "Remove".
  EXPECT_FALSE(drv::FindButton(Page_(), L"Remove"));
  EXPECT_FALSE(Dialog());
  EXPECT_TRUE(service->DefaultHost().Requests().empty());
  EXPECT_EQ(PoolUser().attributes.count("picture"), 0u);
}

TEST_F(PhotoScreen, AFailedUploadIsSaidAndThePictureStays) {
  Open();
  service->DefaultHost().AddFailure(Fail("PUT", "/uploads/avatars/", 500));
  Photo("me.png", 10);
  ASSERT_TRUE(Click(L"Upload new photo"));
  EXPECT_TRUE(DialogSays(L"Upload failed"));
  EXPECT_TRUE(DialogSays(L"Couldn't upload the image. Try again."));
  Answer(x::ContentDialogButton::Close);
  EXPECT_EQ(PoolUser().attributes.count("picture"), 0u);
  EXPECT_TRUE(app->Auth->Picture.empty());
}

TEST_F(PhotoScreen, AProviderThatRefusesThePictureIsSaidOnSaveAndOnRemove) {
  Open();
  idp->Http().AddFailure(PoolRefuses());
  Photo("me.png", 10);
  ASSERT_TRUE(Click(L"Upload new photo"));
  EXPECT_TRUE(DialogSays(L"Couldn't save photo"));
  Answer(x::ContentDialogButton::Close);
  EXPECT_TRUE(app->Auth->Picture.empty());
  EXPECT_FALSE(drv::FindOf<x::PersonPicture>(Page_())->ProfilePicture());

  // Saved once the provider answers; then its refusal keeps the photo.
  idp->Http().ClearFailures();
  ASSERT_TRUE(Click(L"Upload new photo"));
  EXPECT_FALSE(Dialog());
  const std::wstring saved = app->Auth->Picture;
  ASSERT_FALSE(saved.empty());
  idp->Http().AddFailure(PoolRefuses());
  ASSERT_TRUE(Click(L"Remove"));
  EXPECT_TRUE(DialogSays(L"Couldn't remove photo"));
  Answer(x::ContentDialogButton::Close);
  EXPECT_EQ(app->Auth->Picture, saved);
  EXPECT_EQ(pelora::util::FromUtf8(PoolUser().attributes["picture"]), saved);
}

// ---- appearance, assistants, analytics --------------------------------------------

TEST_F(SettingsScreen, TheThemeChoiceRewritesTheAppearanceFile) {
  Open();
  ASSERT_TRUE(Click(L"Dark"));
  std::ifstream in(AppearancePath());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "dark\n");
  EXPECT_EQ(app->ThemePreference, 2u);
  ASSERT_TRUE(Click(L"System"));
  std::ifstream again(AppearancePath());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "system\n");
  auto system = x::as<x::Button>(drv::FindButton(Page_(), L"System"));
  EXPECT_EQ(Solid(system->Background()), LineColor());
}

TEST_F(SettingsScreen, TheAnalyticsSwitchCreatesAndRemovesTheMarker) {
  Open();
  const auto marker = pelora::util::AppDataDir() / "analytics-off";
  auto sw = drv::FindOf<x::ToggleSwitch>(Page_());
  ASSERT_TRUE(sw && sw->IsOn());
  ASSERT_TRUE(drv::Toggle(sw));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(pelora::analytics::Enabled());
  app->ShowSection(Page::Settings);
  Settle();
  sw = drv::FindOf<x::ToggleSwitch>(Page_());
  EXPECT_FALSE(sw->IsOn());  // built from the analytics state
  ASSERT_TRUE(drv::Toggle(sw));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(pelora::analytics::Enabled());
}

TEST_F(SettingsScreen, CopyPutsTheExactSnippetOnTheClipboard) {
  Open();
  auto copies = drv::FindAll(
      Page_(), [](const x::Ref<x::UIElement>& e) { return x::as<x::Button>(e) && drv::AllText(e) == L"Copy"; });
  ASSERT_EQ(copies.size(), 2u);
  ASSERT_TRUE(drv::Click(x::as<x::Button>(copies[1])));
  EXPECT_EQ(pelora::platform::Clipboard::GetText().value_or(L""),
            LR"({ "mcpServers": { "pelora": { "command": "pelora", "args": ["mcp"] } } })");
  EXPECT_EQ(drv::AllText(copies[1]), L"Copied");
  ASSERT_TRUE(drv::Click(x::as<x::Button>(copies[0])));
  EXPECT_EQ(pelora::platform::Clipboard::GetText().value_or(L""), L"https://mcp.pelora.net/mcp");
}

// ---- account deletion -------------------------------------------------------------

struct DeletionScreen : SettingsScreen {
  // What the run asked of the service, in order (the usage events left out).
  // What the run sent: analytics left out, and so is a running workspace's
  // files attach, which a late status update can start on a loaded machine
  // (its look at the workspace and its pairing with the host).
  std::vector<std::string> RunRequests() {
    std::vector<std::string> out;
    for (auto& r : Sent()) {
      const bool attach =
          r.ends_with("/pair") || (r.starts_with("GET /v1/workstations/") && r.find('?') == std::string::npos);
      if (r.find("/v1/events") == std::string::npos && !attach) out.push_back(r);
    }
    return out;
  }
  // Eve, alone in no organization of her own, is a member of these (owned by Ada).
  void EveIsMemberOf(const std::vector<std::string>& ids) {
    service->WithState([&](Json& st) {
      for (auto& id : ids)
        st["orgs"].push_back({{"id", id},
                              {"name", "Org " + id},
                              {"members", Json::array({{{"sub", "user-ada"}, {"role", "owner"}},
                                                       {{"sub", "user-eve"}, {"role", "member"}}})},
                              {"invitations", Json::array()}});
    });
  }
  void StartRun() {
    service->ClearRequests();
    ASSERT_TRUE(Click(L"Delete account"));
  }
  // The identity provider knows the user no more.
  bool IdpUserDeleted(const std::string& sub) {
    bool known = false;
    idp->WithState([&](pelora::testing::IdpState& st) {
      for (auto& u : st.users) known = known || u.sub == sub;
    });
    return !known;
  }
};

TEST_F(DeletionScreen, ASoleOwnerOfASharedOrganizationIsToldWhyAndCannotStart) {
  Open("user-ada");
  EXPECT_TRUE(
      Shows(L"You own Acme Studio, which other people are in. Make someone else its owner on People, then "
            L"delete your account."));
  EXPECT_FALSE(app->DeleteButton->IsEnabled());
  EXPECT_EQ(app->DeleteButton->Opacity(), 0.4);
}

TEST_F(DeletionScreen, TheRunLeavesThenDeletesWhatOnlyTheUserIsInThenTheAccountThenSignsOut) {
  Open("user-bob");
  ASSERT_TRUE(app->DeleteButton->IsEnabled());
  StartRun();
  ASSERT_TRUE(DialogSays(L"Delete your account?"));
  EXPECT_TRUE(DialogSays(L"Bob's Lab goes with its workspaces, machines and disks: nobody else is in it."));
  EXPECT_TRUE(
      DialogSays(L"You are taken out of Acme Studio. Its workspaces stay, and so does what you started there."));
  EXPECT_TRUE(DialogSays(L"Acme Studio's owners get an email saying you are no longer in it."));
  EXPECT_FALSE(app->DeleteButton->IsEnabled());  // while the run lives
  Answer(x::ContentDialogButton::Primary);
  EXPECT_EQ(RunRequests(), (std::vector<std::string>{
                               "GET /v1/orgs", "POST /v1/orgs/org-acme/leave", "GET /v1/workstations?user_id=user-bob",
                               "DELETE /v1/workstations/ws-lab", "DELETE /v1/orgs/org-bob", "DELETE /v1/account"}));
  EXPECT_EQ(app->ShellState, 0u);
  EXPECT_FALSE(app->SignedIn());
  EXPECT_TRUE(IdpUserDeleted("user-bob"));
}

TEST_F(DeletionScreen, EnterOnTheDialogDeletesNothing) {
  Open("user-bob");
  StartRun();
  auto d = Dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->DefaultButton(), x::ContentDialogButton::Close);
  Answer(d->DefaultButton());
  EXPECT_EQ(RunRequests(), (std::vector<std::string>{"GET /v1/orgs"}));
  EXPECT_TRUE(app->SignedIn());
  EXPECT_TRUE(app->DeleteButton->IsEnabled());
}

TEST_F(DeletionScreen, ARefusedLeaveComesBackAndTheRetryStartsThere) {
  EveIsMemberOf({"org-one", "org-two", "org-three"});
  Open("user-eve");
  service->DefaultHost().AddFailure(
      Fail("POST", "/v1/orgs/org-two/leave", 409, R"({"error":"finish the running job first"})", 1));
  StartRun();
  Answer(x::ContentDialogButton::Primary);
  ASSERT_TRUE(DialogSays(L"Finish the running job first."));
  EXPECT_EQ(RunRequests(),
            (std::vector<std::string>{"GET /v1/orgs", "POST /v1/orgs/org-one/leave", "POST /v1/orgs/org-two/leave"}));
  service->ClearRequests();
  Answer(x::ContentDialogButton::Primary);
  EXPECT_EQ(RunRequests(), (std::vector<std::string>{"POST /v1/orgs/org-two/leave", "POST /v1/orgs/org-three/leave",
                                                     "DELETE /v1/account"}));
  EXPECT_EQ(app->ShellState, 0u);
}

TEST_F(DeletionScreen, AFailedAccountDeletionIsRetriedAloneAndA404CountsAsDone) {
  Open("user-bob");
  // The service deletes the account but its answer is lost: 500, then 404 on the retry.
  service->DefaultHost().AddFailure(Fail("DELETE", "/v1/account", 500, "", 1));
  service->WithState([](Json& st) { st["deleted_accounts"].push_back("user-bob"); });
  StartRun();
  Answer(x::ContentDialogButton::Primary);
  ASSERT_TRUE(DialogSays(L"Couldn't delete the account. Try again."));
  EXPECT_TRUE(app->SignedIn());
  service->ClearRequests();
  Answer(x::ContentDialogButton::Primary);
  EXPECT_EQ(RunRequests(), (std::vector<std::string>{"DELETE /v1/account"}));
  EXPECT_EQ(app->ShellState, 0u);
  EXPECT_TRUE(IdpUserDeleted("user-bob"));
}

TEST_F(DeletionScreen, AFailedWorkspaceDeletionStopsTheRunBeforeItsOrganization) {
  Open("user-bob");
  service->DefaultHost().AddFailure(Fail("DELETE", "/v1/workstations/ws-lab", 500, "", 1));
  StartRun();
  Answer(x::ContentDialogButton::Primary);
  ASSERT_TRUE(DialogSays(L"Couldn't delete the account. Try again."));
  auto sent = RunRequests();
  EXPECT_EQ(sent.back(), "DELETE /v1/workstations/ws-lab");
  service->ClearRequests();
  Answer(x::ContentDialogButton::Primary);
  EXPECT_EQ(RunRequests(),
            (std::vector<std::string>{"GET /v1/workstations?user_id=user-bob", "DELETE /v1/workstations/ws-lab",
                                      "DELETE /v1/orgs/org-bob", "DELETE /v1/account"}));
}

TEST_F(DeletionScreen, AnUnreadableOrganizationListStopsTheRun) {
  Open("user-bob");
  service->DefaultHost().AddFailure(Fail("GET", "/v1/orgs", 500, "", 1));
  StartRun();
  EXPECT_FALSE(Dialog());
  EXPECT_TRUE(Shows(L"Couldn't delete the account. Try again."));
  EXPECT_TRUE(app->DeleteButton->IsEnabled());
}

TEST_F(DeletionScreen, AnIdentityDeletionLeftUndoneIsSaid) {
  Open("user-bob");
  // The sign-in is gone by the time the account is: no token for the identity provider.
  service->Route("DELETE", "/v1/account", [](const Request&, pelora::testing::Call&) {
    pelora::auth::ClearTokens();
    return pelora::testing::Response::Status(204);
  });
  StartRun();
  Answer(x::ContentDialogButton::Primary);
  EXPECT_EQ(app->ShellState, 0u);
  EXPECT_TRUE(DialogSays(L"your sign-in could not be removed"));
  EXPECT_FALSE(IdpUserDeleted("user-bob"));
}

}  // namespace
}  // namespace pelora::ui::testing
