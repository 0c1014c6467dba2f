// The clipboard bridge over the platform clipboard: both directions without
// a bounce, refusals, a held clipboard and typing.
#include "PeloraWindows/stream/clipboard_bridge.h"

#include <gtest/gtest.h>

#include "platform/clipboard.h"

using namespace pelora::stream;
using pelora::platform::Clipboard;
using pelora::platform::DataPackage;
namespace w = pelora::platform::win32;

namespace {

constexpr uint64_t kStreamWindow = 0x51;

// Goes past the ClipboardSync objects, so to them it looks like a copy made in another program.
void CopyLocally(const std::wstring& text) {
  DataPackage p;
  p.SetText(text);
  Clipboard::SetContent(p);
}

// The clipboard is shared by the whole process, so it is reset on both sides of a test to keep one
// test's text out of the next.
struct Bridge : ::testing::Test {
  Bridge() { w::ResetClipboard_(); }
  ~Bridge() override { w::ResetClipboard_(); }
  // A control stream that records what it takes and refuses when told.
  std::vector<std::string> sent;
  bool accept = true;
  std::function<bool(const std::string&)> send = [this](const std::string& t) {
    if (!accept) return false;
    sent.push_back(t);
    return true;
  };
  ClipboardSync sync{kStreamWindow};
};

TEST_F(Bridge, HostTextIsWrittenOnceWithTheStreamWindowAsOwnerAndNotSentBack) {
  int changes = 0;
  auto token = Clipboard::ContentChanged([&] { ++changes; });
  sync.SetText("abc");
  sync.SetText("abc");
  // Ends the registration while the captured counter still exists.
  Clipboard::ContentChanged(token);
  EXPECT_EQ(Clipboard::GetText().value(), L"abc");
  EXPECT_EQ(w::ClipboardOwner_(), kStreamWindow);
  EXPECT_EQ(changes, 2) << "one write: the empty and the set";
  // The host's text is still on the clipboard but counts as seen, which is what stops it from
  // bouncing back.
  EXPECT_FALSE(sync.PushChangedText(send));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(w::LiveGlobalBlocks_(), 0u);
}

TEST_F(Bridge, LocalTextGoesOnceAndAgainOnlyWhenItChanges) {
  CopyLocally(L"from here");
  EXPECT_TRUE(sync.PushChangedText(send));
  EXPECT_FALSE(sync.PushChangedText(send));
  CopyLocally(L"newer");
  EXPECT_TRUE(sync.PushChangedText(send));
  EXPECT_EQ(sent, (std::vector<std::string>{"from here", "newer"}));
}

TEST_F(Bridge, ARefusedTextIsSentAgainAtTheNextPush) {
  CopyLocally(L"big");
  accept = false;
  EXPECT_FALSE(sync.PushChangedText(send));
  // A refused text must not be remembered as seen, or the next push would take it for sent and
  // drop it.
  EXPECT_EQ(sync.LastTextSeen(), "");
  accept = true;
  EXPECT_TRUE(sync.PushChangedText(send));
  EXPECT_EQ(sent, (std::vector<std::string>{"big"}));
}

TEST_F(Bridge, TextBeyondTheBasicPlaneSurvivesBothDirections) {
  const std::string text = "emoji \xF0\x9F\x98\x80 and \xF0\x90\x8D\x88";
  sync.SetText(text);
  EXPECT_EQ(Clipboard::GetText().value(), std::wstring(L"emoji \U0001F600 and \U00010348"));
  // A second object is needed: the first one has already seen this text and would not push it.
  ClipboardSync other(kStreamWindow);
  EXPECT_TRUE(other.PushChangedText(send));
  EXPECT_EQ(sent, std::vector<std::string>{text});
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  // A surrogate without its partner has no UTF-8 form, so U+FFFD (EF BF BD) takes its place.
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800"), "a\xEF\xBF\xBD") << "a lone surrogate";
}

TEST_F(Bridge, AHeldClipboardLosesHostTextQuietlyButRemembersIt) {
  w::HoldByAnotherProgram_(true);
  sync.SetText("while held");
  EXPECT_EQ(w::LiveGlobalBlocks_(), 0u) << "the memory was freed";
  EXPECT_EQ(sync.LastTextSeen(), "while held");
  EXPECT_FALSE(sync.PushChangedText(send));
  EXPECT_EQ(ClipboardTextToType(), std::nullopt) << "typing ends quietly too";
  w::HoldByAnotherProgram_(false);
  // The text that met the held clipboard is not written later, once the clipboard is free again.
  EXPECT_FALSE(Clipboard::GetText());
}

TEST_F(Bridge, NothingButTextCrosses) {
  EXPECT_FALSE(sync.PushChangedText(send));
  w::SetOtherFormat_(w::CF_DIB);
  EXPECT_FALSE(sync.PushChangedText(send));
  EXPECT_EQ(ClipboardTextToType(), std::nullopt);
  sync.SetText("");
  EXPECT_TRUE(sent.empty());
}

TEST_F(Bridge, TypingGivesTheSameTextEveryTimeAndLeavesTheLastTextAlone) {
  CopyLocally(L"type me \U0001F600");
  EXPECT_EQ(ClipboardTextToType(), "type me \xF0\x9F\x98\x80");
  EXPECT_EQ(ClipboardTextToType(), "type me \xF0\x9F\x98\x80");
  // Typing goes around the sync object, so the same local text still counts as unseen for a push.
  EXPECT_EQ(sync.LastTextSeen(), "");
}

}  // namespace
