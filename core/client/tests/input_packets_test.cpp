// Input packets: the host's byte layout of each event and its channel, and
// texts split so that no packet's 16-bit length fields wrap.
#include <gtest/gtest.h>

#include "core/client/control_stream.h"
#include "core/client/input_stream.h"

namespace {

using namespace pelora::client::input;
using Bytes = std::vector<uint8_t>;

struct Sent {
  Bytes packet;
  uint8_t channel;
};

// The callback captures this, so a Capture must stay where it was built: a copy's stream would
// still append to the original's list.
struct Capture {
  std::vector<Sent> sent;
  InputStream stream{[this](const Bytes& p, uint8_t ch) { sent.push_back({p, ch}); }};
};

TEST(InputPackets, LayoutAndChannelOfEachEvent) {
  struct Case {
    const char* name;
    std::function<void(InputStream&)> send;
    Bytes packet;
    uint8_t channel;
  };
  // Each packet opens with a big-endian length that leaves out its own four bytes: a key packet of
  // 13 bytes says 9. Byte order then varies by event: key code 0x1234 goes out as 34 12, but
  // scroll -120 as FF 88, written twice. Controller buttons 0x00021000 are split, with the low
  // half (00 10) before the triggers and the high half (02 00) at the very end. Controller 0 uses
  // channel 0x10 and controller 17 uses 0x11, not 0x21.
  const std::vector<Case> cases = {
      {"key down", [](InputStream& s) { s.sendKeyDown(0x41, 0); }, {0, 0, 0, 9, 3, 0, 0, 0, 0, 0x41, 0, 0, 0}, 2},
      {"key up with modifiers",
       [](InputStream& s) { s.sendKeyUp(0x1234, 5); },
       {0, 0, 0, 9, 4, 0, 0, 0, 0, 0x34, 0x12, 5, 0},
       2},
      {"button released", [](InputStream& s) { s.sendMouseButton(1, false); }, {0, 0, 0, 5, 9, 0, 0, 0, 1}, 3},
      {"button pressed", [](InputStream& s) { s.sendMouseButton(2, true); }, {0, 0, 0, 5, 8, 0, 0, 0, 2}, 3},
      {"scroll -120", [](InputStream& s) { s.sendScroll(-120); }, {0, 0, 0, 8, 10, 0, 0, 0, 0xFF, 0x88, 0xFF, 0x88}, 3},
      {"horizontal scroll", [](InputStream& s) { s.sendHScroll(1); }, {0, 0, 0, 8, 1, 0, 0, 0x55, 0, 1, 0, 1}, 3},
      {"relative move", [](InputStream& s) { s.sendMouseMove(-1, 2); }, {0, 0, 0, 8, 7, 0, 0, 0, 0xFF, 0xFF, 0, 2}, 3},
      {"absolute position",
       [](InputStream& s) { s.sendMousePosition(1, 2, 1920, 1080); },
       {0, 0, 0, 14, 5, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0x07, 0x80, 0x04, 0x38},
       3},
      {"controller arrival",
       [](InputStream& s) { s.sendControllerArrival(0, 1, 3, 0xFFFF); },
       {0, 0, 0, 12, 4, 0, 0, 0x55, 0, 1, 3, 0, 0xFF, 0xFF, 0, 0},
       0x10},
      {"controller state",
       [](InputStream& s) { s.sendControllerState(17, 1, 0x00021000, 7, 8, -2, 3, 4, 5); },
       {0, 0, 0, 22, 12, 0, 0, 0, 17, 0, 1, 0, 0x00, 0x10, 7, 8, 0xFE, 0xFF, 3, 0, 4, 0, 5, 0, 2, 0},
       0x11},
      {"text", [](InputStream& s) { s.sendText("ab"); }, {0, 0, 0, 6, 23, 0, 0, 0, 'a', 'b'}, 6},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so the count below covers this event alone.
    Capture cap;
    c.send(cap.stream);
    ASSERT_EQ(cap.sent.size(), 1u) << c.name;
    EXPECT_EQ(cap.sent[0].packet, c.packet) << c.name;
    EXPECT_EQ(cap.sent[0].channel, c.channel) << c.name;
  }
}

TEST(InputPackets, EmptyTextSendsNothingAndAThousandBytesGoInOnePacket) {
  Capture cap;
  cap.stream.sendText("");
  EXPECT_TRUE(cap.sent.empty());
  cap.stream.sendText(std::string(1000, 'x'));
  ASSERT_EQ(cap.sent.size(), 1u);
  EXPECT_EQ(cap.sent[0].packet.size(), 1008u);
  // 1000 text bytes plus the 4-byte type make 1004, or 0x03EC; the length field itself is not
  // counted.
  EXPECT_EQ((Bytes{cap.sent[0].packet.begin(), cap.sent[0].packet.begin() + 4}), (Bytes{0, 0, 0x03, 0xEC}));
}

TEST(InputPackets, ALongTextIsSplitBetweenCharactersAndNoLengthWraps) {
  // 70 000 bytes of two-byte characters: one packet would overflow the
  // control message's 16-bit payload length.
  std::string text;
  for (int i = 0; i < 35000; ++i) text += "\xC3\xA9";
  Capture cap;
  cap.stream.sendText(text);
  ASSERT_EQ(cap.sent.size(), 2u);
  std::string joined;
  for (const auto& s : cap.sent) {
    ASSERT_LE(s.packet.size(), kMaxPacket);
    // A packet travels as the payload of one control message, so it has to fit that limit as well.
    ASSERT_LE(s.packet.size(), pelora::client::control::kMaxPayload);
    const uint32_t length =
        static_cast<uint32_t>(s.packet[0]) << 24 | s.packet[1] << 16 | s.packet[2] << 8 | s.packet[3];
    EXPECT_EQ(length, s.packet.size() - 4);
    const std::string part(s.packet.begin() + 8, s.packet.end());
    // UTF-8 continuation bytes have the top bits 10, so a piece that begins with one was cut
    // inside a character.
    EXPECT_NE(static_cast<uint8_t>(part[0]) & 0xC0, 0x80) << "a piece starts inside a character";
    joined += part;
  }
  EXPECT_EQ(joined, text);
}

TEST(InputPackets, SplitUtf8KeepsCharactersWhole) {
  // With a limit of 4, "ab" plus the three-byte character would be 5 bytes, so the cut falls
  // before it. That character and "c" then fill the next piece exactly, leaving "d". The literal
  // is broken after \xAC because "c" would otherwise be read as another hex digit.
  EXPECT_EQ(splitUtf8("ab\xE2\x82\xAC"
                      "cd",
                      4),
            (std::vector<std::string>{"ab",
                                      "\xE2\x82\xAC"
                                      "c",
                                      "d"}));
  // A text exactly at the limit stays whole.
  EXPECT_EQ(splitUtf8("abc", 3), (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(splitUtf8("", 3).empty());
}

}  // namespace
