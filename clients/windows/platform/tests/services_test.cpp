/*
 * Checks notification registration and clipboard change events in-process, through state that
 * outlives a single test. Each test therefore undoes what it set up: the manager is reset and the
 * clipboard handler is taken off.
 */
#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/error.h"
#include "platform/notifications.h"

using namespace pelora::platform;

namespace {

TEST(Notifications, ShownOnlyWhileRegistered) {
  auto& m = AppNotificationManager::Default();
  // Default() is shared, so registration or toasts left by earlier code would upset the checks
  // below.
  m.ResetForTesting();
  auto toast = AppNotificationBuilder().AddText(L"Workspace ready").AddText(L"design is running").BuildNotification();
  EXPECT_THROW(m.Show(toast), hresult_illegal_method_call);
  m.Register();
  m.Show(toast);
  ASSERT_EQ(m.ShownForTesting().size(), 1u);
  EXPECT_EQ(m.ShownForTesting()[0].Texts(), (std::vector<std::wstring>{L"Workspace ready", L"design is running"}));
  m.Unregister();
  EXPECT_FALSE(m.IsRegistered());
  m.SetRegistrationRefusedForTesting(true);
  EXPECT_THROW(m.Register(), hresult_error);
  EXPECT_FALSE(m.IsRegistered());
  m.ResetForTesting();
}

TEST(Clipboard, HoldsTextAndTellsOfChanges) {
  int changes = 0;
  auto token = Clipboard::ContentChanged([&] { ++changes; });
  DataPackage p;
  p.SetText(L"ssh-ed25519 AAAA");
  Clipboard::SetContent(p);
  EXPECT_EQ(Clipboard::GetText().value(), L"ssh-ed25519 AAAA");
  Clipboard::Clear();
  EXPECT_FALSE(Clipboard::GetText());
  // Passing the token removes the handler, which captures a local by reference.
  Clipboard::ContentChanged(token);
  Clipboard::SetContent(p);
  // SetContent and Clear count one each; the last SetContent comes after removal.
  EXPECT_EQ(changes, 2);
}

}  // namespace
