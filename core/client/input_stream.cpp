/*
 * Turns keyboard, mouse, text and gamepad events into binary packets and passes them to one
 * callback. Each event method builds a payload field by field with the append helpers, wraps it
 * with encodePacket and calls send with the channel for that kind of device. Byte order differs by
 * event: mouse and scroll payloads are big-endian, while key and controller payloads are
 * little-endian. The class keeps no state besides the callback, so packets leave in the order the
 * methods are called.
 */
#include "core/client/input_stream.h"

namespace pelora::client::input {

void appendBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void appendBe32(std::vector<uint8_t>& out, uint32_t v) {
  appendBe16(out, static_cast<uint16_t>(v >> 16));
  appendBe16(out, static_cast<uint16_t>(v));
}
// The low byte goes first, so 0x1234 is stored as 34 12, where appendBe16 stores 12 34.
void appendLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void appendLe32(std::vector<uint8_t>& out, uint32_t v) {
  appendLe16(out, static_cast<uint16_t>(v));
  appendLe16(out, static_cast<uint16_t>(v >> 16));
}

// The length field counts the four type bytes and the payload but not itself. A key event with its
// 5-byte payload gets length 9 and takes 13 bytes in all.
std::vector<uint8_t> encodePacket(uint32_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  out.reserve(kPacketHeader + payload.size());
  appendBe32(out, static_cast<uint32_t>(payload.size() + 4));
  appendLe32(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Reads the type back from bytes 4 to 7, after the length, in the little-endian order encodePacket
// wrote it.
uint32_t packetType(const std::vector<uint8_t>& p) {
  if (p.size() < kPacketHeader) return 0;
  return static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 | static_cast<uint32_t>(p[6]) << 16 |
         static_cast<uint32_t>(p[7]) << 24;
}

std::vector<std::string> splitUtf8(const std::string& text, size_t maxBytes) {
  std::vector<std::string> parts;
  // With a limit of zero the position would never advance and the loop would not end.
  if (maxBytes == 0) return parts;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = std::min(text.size(), pos + maxBytes);
    if (end < text.size()) {
      // Step back over continuation bytes so the cut falls before a lead byte.
      size_t cut = end;
      while (cut > pos && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
      // For "aé" (61 C3 A9) and a limit of 2, the cut moves back from A9 to C3, giving "a" and
      // then "é". If stepping back reaches the start of the piece, the full-size cut stays,
      // because an empty piece would stall the loop.
      if (cut > pos) end = cut;
    }
    parts.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

// A missing callback drops the packet silently. Packets from encodePacket are never empty, since
// they hold at least the header.
void InputStream::send(const std::vector<uint8_t>& packet, uint8_t channel) {
  if (send_ && !packet.empty()) send_(packet, channel);
}

// Key down and key up share this payload and differ only in the packet type. The key code is
// little-endian between a leading zero byte and the modifiers.
void InputStream::key(uint32_t type, uint16_t keyCode, uint8_t modifiers) {
  std::vector<uint8_t> p{0};
  appendLe16(p, keyCode);
  p.push_back(modifiers);
  p.push_back(0);
  send(encodePacket(type, p), kKeyboardChannel);
}

void InputStream::sendKeyDown(uint16_t keyCode, uint8_t modifiers) { key(kKeyDown, keyCode, modifiers); }
void InputStream::sendKeyUp(uint16_t keyCode, uint8_t modifiers) { key(kKeyUp, keyCode, modifiers); }

void InputStream::sendMousePosition(uint16_t x, uint16_t y, uint16_t referenceWidth, uint16_t referenceHeight) {
  std::vector<uint8_t> p;
  appendBe16(p, x);
  appendBe16(p, y);
  appendBe16(p, 0);
  appendBe16(p, referenceWidth);
  appendBe16(p, referenceHeight);
  send(encodePacket(kMousePosition, p), kMouseChannel);
}

// The casts keep the two's complement bits, so a move of -1 goes out as FF FF.
void InputStream::sendMouseMove(int16_t dx, int16_t dy) {
  std::vector<uint8_t> p;
  appendBe16(p, static_cast<uint16_t>(dx));
  appendBe16(p, static_cast<uint16_t>(dy));
  send(encodePacket(kMouseMove, p), kMouseChannel);
}

void InputStream::sendMouseButton(uint8_t button, bool down) {
  send(encodePacket(down ? kMouseButtonDown : kMouseButtonUp, {button}), kMouseChannel);
}

// The amount is written twice, making a 4-byte payload; sendHScroll does the same under its own
// type.
void InputStream::sendScroll(int16_t amount) {
  std::vector<uint8_t> p;
  appendBe16(p, static_cast<uint16_t>(amount));
  appendBe16(p, static_cast<uint16_t>(amount));
  send(encodePacket(kScroll, p), kMouseChannel);
}

void InputStream::sendHScroll(int16_t amount) {
  std::vector<uint8_t> p;
  appendBe16(p, static_cast<uint16_t>(amount));
  appendBe16(p, static_cast<uint16_t>(amount));
  send(encodePacket(kHScroll, p), kMouseChannel);
}

void InputStream::sendControllerState(uint8_t controller, uint16_t activeMask, uint32_t buttons, uint8_t leftTrigger,
                                      uint8_t rightTrigger, int16_t leftX, int16_t leftY, int16_t rightX,
                                      int16_t rightY) {
  std::vector<uint8_t> p{controller, 0};
  appendLe16(p, activeMask);
  // The 32 button bits travel in two halves: the low 16 here and the high 16 at the very end,
  // after the sticks. For 0x00011000 this line writes 00 10 and the last append writes 01 00.
  appendLe16(p, static_cast<uint16_t>(buttons));
  p.push_back(leftTrigger);
  p.push_back(rightTrigger);
  appendLe16(p, static_cast<uint16_t>(leftX));
  appendLe16(p, static_cast<uint16_t>(leftY));
  appendLe16(p, static_cast<uint16_t>(rightX));
  appendLe16(p, static_cast<uint16_t>(rightY));
  appendLe16(p, static_cast<uint16_t>(buttons >> 16));
  // The low four bits of the controller number pick the channel, so controller 3 uses 0x13. The
  // mask keeps the result within 0x10 to 0x1F, while the payload still carries the full number.
  send(encodePacket(kControllerState, p), static_cast<uint8_t>(kControllerChannelBase | (controller & 15)));
}

void InputStream::sendControllerArrival(uint8_t controller, uint8_t type, uint16_t capabilities,
                                        uint32_t supportedButtons) {
  std::vector<uint8_t> p{controller, type};
  appendLe16(p, capabilities);
  // Here the button bits go out as one little-endian word, unlike the split halves in
  // sendControllerState.
  appendLe32(p, supportedButtons);
  send(encodePacket(kControllerArrival, p), static_cast<uint8_t>(kControllerChannelBase | (controller & 15)));
}

// Pieces go out in text order on one channel, so joining their payloads gives back the original
// bytes.
void InputStream::sendText(const std::string& text) {
  // One packet holds at most kMaxTextPerPacket bytes: the control message
  // around it counts its length in 16 bits, and a longer text would wrap it.
  for (const auto& part : splitUtf8(text, kMaxTextPerPacket))
    send(encodePacket(kText, std::vector<uint8_t>(part.begin(), part.end())), kTextChannel);
}

}  // namespace pelora::client::input
