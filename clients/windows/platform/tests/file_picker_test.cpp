/*
 * Drives the file picker without a window system by replacing the user's choice with a handler.
 * Each test sets up a picker through the fixture, starts a pick and waits for its result, where an
 * empty one means cancelled. The handler is shared by all pickers, so the fixture clears it after
 * each test.
 */
#include "platform/file_picker.h"

#include <gtest/gtest.h>

using namespace pelora::platform;

namespace {

struct FilePicker : ::testing::Test {
  void TearDown() override { FileOpenPicker::SetPickHandlerForTesting({}); }
  static FileOpenPicker ImagePicker() {
    FileOpenPicker p;
    p.ViewMode(PickerViewMode::Thumbnail);
    p.SuggestedStartLocation(PickerLocationId::PicturesLibrary);
    p.FileTypeFilter() = {L".jpg", L".jpeg", L".png"};
    // Any nonzero window number will do here; a test overwrites it with 0 to see the pick end
    // before the handler is called.
    p.InitializeWithWindow(42);
    return p;
  }
};

TEST_F(FilePicker, HeadlessThereIsNobodyToChooseSoThePickIsCancelled) {
  EXPECT_FALSE(ImagePicker().PickSingleFileAsync().get());
}

TEST_F(FilePicker, TheHandlerSeesThePickerAsSetUpAndItsChoiceComesBack) {
  FileOpenPicker seen;
  FileOpenPicker::SetPickHandlerForTesting([&](const FileOpenPicker& p) {
    seen = p;
    return std::filesystem::path("/tmp/me.PNG");
  });
  auto chosen = ImagePicker().PickSingleFileAsync().get();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, std::filesystem::path("/tmp/me.PNG"));  // the filter ignores letter case
  EXPECT_EQ(seen.ViewMode(), PickerViewMode::Thumbnail);
  EXPECT_EQ(seen.SuggestedStartLocation(), PickerLocationId::PicturesLibrary);
  EXPECT_EQ(seen.FileTypeFilter(), (std::vector<std::wstring>{L".jpg", L".jpeg", L".png"}));
  EXPECT_EQ(seen.OwnerWindow(), 42u);
}

TEST_F(FilePicker, WithoutAnOwningWindowNothingIsShown) {
  int shown = 0;
  FileOpenPicker::SetPickHandlerForTesting([&](const FileOpenPicker&) {
    ++shown;
    return std::filesystem::path("/tmp/me.png");
  });
  auto p = ImagePicker();
  p.InitializeWithWindow(0);
  EXPECT_FALSE(p.PickSingleFileAsync().get());
  EXPECT_EQ(shown, 0);
}

TEST_F(FilePicker, AFileTheFilterDoesNotOfferIsNotPicked) {
  // The handler does return a path, but .gif is not among the three offered types, so the result
  // is checked after the choice and comes back empty.
  FileOpenPicker::SetPickHandlerForTesting([](const FileOpenPicker&) { return std::filesystem::path("/tmp/a.gif"); });
  EXPECT_FALSE(ImagePicker().PickSingleFileAsync().get());
}

}  // namespace
