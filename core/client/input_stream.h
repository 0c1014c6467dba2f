// Input packets: keyboard, mouse, scroll, text and gamepad events in the
// host's binary format, handed with their ENet channel to a send callback.
// The stream session wires the callback to the control stream, which sends
// each packet as one control message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelora::client::input {

using SendFn = std::function<void(const std::vector<uint8_t>& packet, uint8_t channel)>;

// Packet types.
inline constexpr uint32_t kKeyDown = 3;
inline constexpr uint32_t kKeyUp = 4;
inline constexpr uint32_t kMousePosition = 5;
inline constexpr uint32_t kMouseMove = 7;
inline constexpr uint32_t kMouseButtonDown = 8;
inline constexpr uint32_t kMouseButtonUp = 9;
inline constexpr uint32_t kScroll = 10;
inline constexpr uint32_t kControllerState = 12;
inline constexpr uint32_t kText = 23;
inline constexpr uint32_t kHScroll = 0x55000001;
inline constexpr uint32_t kControllerArrival = 0x55000004;

// Channels.
inline constexpr uint8_t kKeyboardChannel = 2;
inline constexpr uint8_t kMouseChannel = 3;
inline constexpr uint8_t kTextChannel = 6;
inline constexpr uint8_t kControllerChannelBase = 0x10;

// The packet header: big-endian length (type + payload), little-endian type.
inline constexpr size_t kPacketHeader = 8;
// A control message carries its payload length in 16 bits and its frame
// length (tag + type + length + payload) in 16 bits too, so one input packet
// holds at most this many bytes.
inline constexpr size_t kMaxPacket = 65535 - 16 - 4;
// The longest text one packet carries; longer texts are split.
inline constexpr size_t kMaxTextPerPacket = kMaxPacket - kPacketHeader;

void appendBe16(std::vector<uint8_t>& out, uint16_t v);
void appendBe32(std::vector<uint8_t>& out, uint32_t v);
void appendLe16(std::vector<uint8_t>& out, uint16_t v);
void appendLe32(std::vector<uint8_t>& out, uint32_t v);

std::vector<uint8_t> encodePacket(uint32_t type, const std::vector<uint8_t>& payload);

// The packet's type, or 0 when it is shorter than its header.
uint32_t packetType(const std::vector<uint8_t>& packet);

// Splits UTF-8 text into pieces of at most maxBytes bytes, never inside a
// character (a malformed sequence is split where it must be).
std::vector<std::string> splitUtf8(const std::string& text, size_t maxBytes);

class InputStream {
 public:
  explicit InputStream(SendFn send) : send_(std::move(send)) {}

  void sendKeyDown(uint16_t keyCode, uint8_t modifiers);
  void sendKeyUp(uint16_t keyCode, uint8_t modifiers);
  void sendMousePosition(uint16_t x, uint16_t y, uint16_t referenceWidth, uint16_t referenceHeight);
  void sendMouseMove(int16_t dx, int16_t dy);
  void sendMouseButton(uint8_t button, bool down);
  void sendScroll(int16_t amount);
  void sendHScroll(int16_t amount);
  void sendControllerState(uint8_t controller, uint16_t activeMask, uint32_t buttons, uint8_t leftTrigger,
                           uint8_t rightTrigger, int16_t leftX, int16_t leftY, int16_t rightX, int16_t rightY);
  void sendControllerArrival(uint8_t controller, uint8_t type, uint16_t capabilities, uint32_t supportedButtons);
  // Empty text sends nothing; a text longer than one packet holds goes in
  // several packets, split between characters.
  void sendText(const std::string& text);

  void send(const std::vector<uint8_t>& packet, uint8_t channel);

 private:
  void key(uint32_t type, uint16_t keyCode, uint8_t modifiers);
  SendFn send_;
};

}  // namespace pelora::client::input
