// The cursor overlay: premultiplied pixels, placement under the pointer at a
// display scale, when it shows, and the hidden system pointer.
#include "PeloraWindows/stream/cursor_overlay.h"

#include <gtest/gtest.h>

#include "platform/cursor.h"
#include "platform/ui/window.h"

using namespace pelora::stream;
namespace cur = pelora::platform::cursor;

namespace {

// Without pixels the shape is opaque white. Given pixels are passed on without a check against the
// size, which lets a test hand over too few.
CursorImage Shape(int w, int h, int hotX, int hotY, std::vector<uint8_t> rgba = {}) {
  CursorImage s;
  s.width = w;
  s.height = h;
  s.hotX = hotX;
  s.hotY = hotY;
  s.hasImage = true;
  s.pixels = rgba.empty() ? std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 255) : std::move(rgba);
  return s;
}

bool Shown(const CursorOverlay& o) { return o.Element()->Visibility() == xaml::Visibility::Visible; }

struct PixelCase {
  const char* name;
  std::vector<uint8_t> rgba, bgra;
};
class CursorPixels : public ::testing::TestWithParam<PixelCase> {};
// Each colour is multiplied by alpha / 255 and cut down to a whole number, and red and blue change
// places. With alpha 127, 100 gives 49.8 and so 49, 254 gives 126.5 and so 126, and 1 gives 0.
TEST_P(CursorPixels, ArePremultipliedIntoBgra) {
  CursorOverlay o;
  o.SetShape(Shape(1, 1, 0, 0, GetParam().rgba));
  auto bitmap = xaml::as<xaml::WriteableBitmap>(o.Element()->Source());
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->PixelBuffer(), GetParam().bgra);
}
INSTANTIATE_TEST_SUITE_P(Pixels, CursorPixels,
                         ::testing::Values(PixelCase{"Transparent", {200, 100, 50, 0}, {0, 0, 0, 0}},
                                           PixelCase{"Opaque", {200, 100, 50, 255}, {50, 100, 200, 255}},
                                           PixelCase{"HalfRed", {255, 0, 0, 128}, {0, 0, 128, 128}},
                                           PixelCase{"RoundsDown", {1, 254, 100, 127}, {49, 126, 0, 127}}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CursorOverlayPlacement, HotSpotLiesUnderThePointerAtScaleOnePointFive) {
  auto window = xaml::make<xaml::Window>();
  auto grid = xaml::make<xaml::Grid>();
  window->Content(grid);
  // 144 dpi against the usual 96 is a scale of 1.5. The 48-pixel shape becomes 32 units and its
  // hot spot 16, so the pointer at (100, 60) puts the corner at (84, 44).
  window->SetDpi_(144);
  CursorOverlay o;
  grid->Children().Append(o.Element());
  o.SetShape(Shape(48, 48, 24, 24));
  o.SetActive(true);
  o.SetPosition(100, 60);
  EXPECT_TRUE(Shown(o));
  EXPECT_EQ(o.Element()->Width(), 32);
  EXPECT_EQ(o.Element()->Height(), 32);
  auto t = xaml::as<xaml::TranslateTransform>(o.Element()->RenderTransform());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->X(), 84);
  EXPECT_EQ(t->Y(), 44);
  EXPECT_FALSE(o.Element()->IsHitTestVisible());
  window->Close();
}

TEST(CursorOverlayVisibility, ShowsOnlyWhenActiveWithShapeAndPositionAndNotCaptured) {
  CursorOverlay o;
  o.SetActive(true);
  o.SetPosition(5, 5);
  EXPECT_FALSE(Shown(o)) << "no shape from the host yet";
  o.SetShape(Shape(2, 2, 0, 0));
  EXPECT_TRUE(Shown(o));
  o.SetCaptured(true);
  // A position that arrives during capture is not shown but must be kept: after the release the
  // overlay stands at 50, not at 5.
  o.SetPosition(50, 50);
  EXPECT_FALSE(Shown(o));
  o.SetCaptured(false);
  EXPECT_TRUE(Shown(o));
  EXPECT_EQ(xaml::as<xaml::TranslateTransform>(o.Element()->RenderTransform())->X(), 50);
  CursorImage hidden;
  o.SetShape(hidden);
  EXPECT_FALSE(Shown(o)) << "the host hid its cursor";
  o.SetShape(Shape(2, 2, 0, 0));
  EXPECT_TRUE(Shown(o));
  // A 4 x 4 shape needs 64 bytes and gets 8, so it must be hidden rather than read past its end.
  o.SetShape(Shape(4, 4, 0, 0, std::vector<uint8_t>(8, 255)));
  EXPECT_FALSE(Shown(o)) << "fewer pixels than the size says";
  o.SetShape(Shape(2, 2, 0, 0));
  o.SetActive(false);
  EXPECT_FALSE(Shown(o));
  o.SetActive(true);
  o.ClearShape();
  EXPECT_FALSE(Shown(o));
}

TEST(HideSystemCursor, MakesOneTransparentCursorAndRetriesAfterAFailure) {
  cur::Reset_();
  auto a = xaml::make<xaml::Grid>();
  auto b = xaml::make<xaml::Grid>();
  // The refusal comes first, so a failed attempt must leave room for a later one.
  cur::RefuseCreateCursor_(true);
  HideSystemCursor(a);
  // The cursor is made once per process and outlives Reset_, so an earlier use in the same run
  // leaves nothing to create here and the rest cannot be checked.
  if (a->ProtectedCursor()) {
    // This process made it before: it is kept, and nothing new is made.
    EXPECT_TRUE(cur::CreatedCursors_().empty());
    cur::Reset_();
    return;
  }
  cur::RefuseCreateCursor_(false);
  HideSystemCursor(a);
  HideSystemCursor(b);
  ASSERT_TRUE(a->ProtectedCursor());
  EXPECT_EQ(a->ProtectedCursor(), b->ProtectedCursor());
  const auto made = cur::CreatedCursors_();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].width, 32);
  // 32 x 32 pixels at one bit each are 128 bytes. An AND mask of ones with an XOR mask of zeros
  // leaves the screen as it is, which makes the cursor transparent.
  EXPECT_EQ(made[0].andMask, std::vector<uint8_t>(128, 0xFF));
  EXPECT_EQ(made[0].xorMask, std::vector<uint8_t>(128, 0x00));
  EXPECT_EQ(a->ProtectedCursor()->Handle(), made[0].handle);
  cur::Reset_();
}

}  // namespace
