// Dialogs asked for while one is open wait their turn instead of failing.
#include "PeloraWindows/app/dialogs.h"
#include "ui_fixture.h"

namespace pelora::ui::testing {
namespace {

// Checks that only one dialog is open per window root at a time and that later requests open in
// the order they were made. Requests go through ShowError, ShowInfo or ShowDialogAsync, and the
// pump must run before a test looks, because opening and closing finish on the UI thread.
// Answering the open dialog through the driver closes it, and the next pump brings up the one
// waiting behind it.
TEST_F(AppFixture, ErrorsAskedForTogetherShowOneAfterTheOther) {
  Launch();
  app->ShowError(L"Couldn't delete workspace", L"Please try again in a moment.");
  app->ShowError(L"Couldn't save", L"Try again.");
  app->ShowInfo(L"Saved", L"Your key was added.");
  pump.RunUntilIdle();
  auto open = drv::OpenDialog(Root());
  ASSERT_TRUE(open);
  EXPECT_EQ(x::unbox_string(open->Title()).value_or(L""), L"Couldn't delete workspace");
  EXPECT_EQ(x::unbox_string(open->Content()).value_or(L""), L"Please try again in a moment.");
  EXPECT_EQ(open->CloseButtonText(), L"OK");
  EXPECT_EQ(open->RequestedTheme(), g_light ? x::ElementTheme::Light : x::ElementTheme::Dark);
  // The count leaves out the dialog on screen: three were asked for, one is open, two wait.
  EXPECT_EQ(QueuedDialogs(Root()), 2u);
  std::vector<std::wstring> order;
  // Each round reads the title, answers and pumps. Without the pump the next round could look
  // before the next dialog has opened.
  for (int i = 0; i < 3; ++i) {
    auto d = drv::OpenDialog(Root());
    ASSERT_TRUE(d) << i << " queued " << QueuedDialogs(Root());
    order.push_back(x::unbox_string(d->Title()).value_or(L""));
    ASSERT_TRUE(drv::AnswerDialog(Root(), L"OK"));
    pump.RunUntilIdle();
  }
  EXPECT_EQ(order, (std::vector<std::wstring>{L"Couldn't delete workspace", L"Couldn't save", L"Saved"}));
  EXPECT_FALSE(drv::OpenDialog(Root()));
  EXPECT_EQ(QueuedDialogs(Root()), 0u);
}

TEST_F(AppFixture, AQueuedDialogWaitsForADialogShownDirectly) {
  Launch();
  auto direct = app->MakeDialog(L"Rename workspace", x::make<x::TextBox>(), L"Rename");
  auto directOp = direct->ShowAsync();
  // The platform refuses a second dialog shown directly ...
  auto refused = app->MakeDialog(L"Other", x::make<x::Grid>(), L"OK")->ShowAsync();
  EXPECT_EQ(refused.Status(), pelora::platform::AsyncStatus::Error);
  // ... the queue holds it until the first has closed.
  auto queued = app->MakeDialog(L"Delete machine", x::make<x::Grid>(), L"Delete");
  auto queuedOp = ShowDialogAsync(queued);
  pump.RunUntilIdle();
  // Started means still waiting. The direct call above ended in Error at once, while the queued
  // one stays pending behind the same open dialog.
  EXPECT_EQ(queuedOp.Status(), pelora::platform::AsyncStatus::Started);
  EXPECT_EQ(drv::OpenDialog(Root()), direct);
  // Cancel is the close button, which reports None. Delete further down is the primary button and
  // reports Primary.
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Cancel"));
  EXPECT_EQ(pump.Await(directOp), x::ContentDialogResult::None);
  pump.RunUntilIdle();
  EXPECT_EQ(drv::OpenDialog(Root()), queued);
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Delete"));
  EXPECT_EQ(pump.Await(queuedOp), x::ContentDialogResult::Primary);
}

TEST_F(AppFixture, ShowInfoReturnsBeforeTheDialogCloses) {
  Launch();
  app->ShowInfo(L"Copied", L"The address is on the clipboard.");
  pump.RunUntilIdle();
  ASSERT_TRUE(drv::OpenDialog(Root()));
  EXPECT_EQ(drv::VisibleTexts(Root()).back(), L"OK");
  drv::AnswerDialog(Root(), L"OK");
  pump.RunUntilIdle();
  EXPECT_FALSE(drv::OpenDialog(Root()));
}

TEST_F(AppFixture, ADialogThatCannotShowDoesNotBlockTheOnesAfterIt) {
  Launch();
  auto first = app->MakeDialog(L"First", x::make<x::Grid>(), L"OK");
  auto firstOp = ShowDialogAsync(first);
  auto again = ShowDialogAsync(first);  // the same dialog twice: refused when its turn comes
  auto third = app->MakeDialog(L"Third", x::make<x::Grid>(), L"OK");
  auto thirdOp = ShowDialogAsync(third);
  pump.RunUntilIdle();
  drv::AnswerDialog(Root(), L"OK");
  pump.RunUntilIdle();
  // OK was passed to MakeDialog as the primary text here, so it yields Primary, unlike the OK of
  // ShowError, which is the close button.
  EXPECT_EQ(pump.Await(firstOp), x::ContentDialogResult::Primary);
  // `again` showed the first dialog a second time; close it, then the third comes.
  if (drv::OpenDialog(Root()) == first) {
    drv::AnswerDialog(Root(), L"Cancel");
    pump.RunUntilIdle();
  }
  EXPECT_EQ(drv::OpenDialog(Root()), third);
  drv::AnswerDialog(Root(), L"OK");
  EXPECT_EQ(pump.Await(thirdOp), x::ContentDialogResult::Primary);
  // It is enough that the repeated request has settled, whatever its result. An operation left at
  // Started would mean that the queue had dropped it.
  EXPECT_NE(again.Status(), pelora::platform::AsyncStatus::Started);
}

}  // namespace
}  // namespace pelora::ui::testing
