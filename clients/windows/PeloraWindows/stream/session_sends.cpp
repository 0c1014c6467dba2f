/*
 * Passes keyboard, mouse and controller input straight on to the streaming session, with the
 * arguments unchanged and nothing queued. SendsOf wraps a session in a Sends object, which callers
 * see only as the SessionSends interface. A null session gives a null pointer instead of an object
 * that does nothing, so callers have to test it before sending.
 */
#include "PeloraWindows/stream/session_sends.h"

#include "core/client/session.h"

namespace pelora::stream::input {

namespace {
class Sends final : public SessionSends {
 public:
  explicit Sends(pelora::client::StreamSession* s) : s_(s) {}
  void sendKey(uint16_t keyCode, bool down, uint8_t modifiers) override { s_->sendKey(keyCode, down, modifiers); }
  void sendMouseButton(uint8_t button, bool down) override { s_->sendMouseButton(button, down); }
  void sendMousePosition(int x, int y, int w, int h) override { s_->sendMousePosition(x, y, w, h); }
  void sendMouseMove(int dx, int dy) override { s_->sendMouseMove(dx, dy); }
  void sendScroll(int amount) override { s_->sendScroll(amount); }
  void sendHScroll(int amount) override { s_->sendHScroll(amount); }
  void sendControllerArrival(uint8_t c, uint8_t type, uint16_t caps, uint32_t buttons) override {
    s_->sendControllerArrival(c, type, caps, buttons);
  }
  void sendControllerState(uint8_t c, uint16_t mask, uint32_t buttons, uint8_t lt, uint8_t rt, int lx, int ly, int rx,
                           int ry) override {
    s_->sendControllerState(c, mask, buttons, lt, rt, lx, ly, rx, ry);
  }

 private:
  // Borrowed: nothing here deletes it, so the session must outlive this object.
  pelora::client::StreamSession* s_;
};
}  // namespace

std::unique_ptr<SessionSends> SendsOf(pelora::client::StreamSession* session) {
  if (!session) return nullptr;
  return std::make_unique<Sends>(session);
}

}  // namespace pelora::stream::input
