// A stream view in a window, driven through the test driver, with a
// recording stand-in for the session's input sends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PeloraWindows/stream/session_sends.h"
#include "platform/cursor.h"
#include "platform/keyboard_hook.h"
#include "platform/test_pump.h"
#include "platform/ui/driver.h"
#include "platform/ui/window.h"

namespace pelora::stream::testsupport {

namespace xaml = pelora::platform::xaml;
using pelora::platform::xaml::Ref;

// Every send as one line ("key 27 down 0", "pos 16 32 30720 17280", ...), in
// one list with whatever else a test notes, so their order shows.
struct EventLog {
  // Kept in the order noted since the last Take.
  std::vector<std::string> lines;
  void Note(std::string l) { lines.push_back(std::move(l)); }
  // Hands over the lines noted so far and starts again from empty, so an expectation covers just
  // what happened since the previous call. The clear is needed because a moved-from vector is only
  // promised to be valid, not empty.
  std::vector<std::string> Take() {
    auto out = std::move(lines);
    lines.clear();
    return out;
  }
};

// Writes numbers in decimal and in parameter order, so an expected line can be read off the call:
// sendKey(65, true, 1) gives "key 65 down 1".
class RecordingSends final : public pelora::stream::input::SessionSends {
 public:
  explicit RecordingSends(EventLog& log) : log_(log) {}
  void sendKey(uint16_t key, bool down, uint8_t mods) override {
    log_.Note("key " + std::to_string(key) + (down ? " down " : " up ") + std::to_string(mods));
  }
  void sendMouseButton(uint8_t b, bool down) override {
    log_.Note("button " + std::to_string(b) + (down ? " down" : " up"));
  }
  void sendMousePosition(int x, int y, int w, int h) override {
    log_.Note("pos " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h));
  }
  void sendMouseMove(int dx, int dy) override { log_.Note("move " + std::to_string(dx) + " " + std::to_string(dy)); }
  void sendScroll(int a) override { log_.Note("scroll " + std::to_string(a)); }
  void sendHScroll(int a) override { log_.Note("hscroll " + std::to_string(a)); }
  void sendControllerArrival(uint8_t c, uint8_t t, uint16_t caps, uint32_t buttons) override {
    log_.Note("arrival " + std::to_string(c) + " " + std::to_string(t) + " " + std::to_string(caps) + " " +
              std::to_string(buttons));
  }
  void sendControllerState(uint8_t c, uint16_t mask, uint32_t buttons, uint8_t lt, uint8_t rt, int lx, int ly, int rx,
                           int ry) override {
    log_.Note("state " + std::to_string(c) + " " + std::to_string(mask) + " " + std::to_string(buttons) + " " +
              std::to_string(lt) + " " + std::to_string(rt) + " " + std::to_string(lx) + " " + std::to_string(ly) +
              " " + std::to_string(rx) + " " + std::to_string(ry));
  }

 private:
  // Borrowed: the log must outlive the router that owns this object.
  EventLog& log_;
};

// A window at (100, 50) on the screen whose content is the stream view.
struct StreamView {
  // Keyboard, cursor and pointer state lives outside this object, so it is reset before the window
  // is made and nothing carries over from an earlier test. The layout pass comes last because
  // absolute positions are scaled by the view's size, which must be known before the first move.
  explicit StreamView(int width = 1920, int height = 1080) {
    pelora::platform::keyboard::Reset_();
    pelora::platform::cursor::Reset_();
    xaml::testing::ResetPointer();
    window = xaml::make<xaml::Window>();
    view = xaml::make<xaml::ContentControl>();
    window->Content(view);
    window->AppWindow()->Resize({width, height});
    pelora::platform::cursor::SetWindowClient_(window->NativeHandle(), 100, 50, width, height);
    window->Activate();
    window->XamlRoot()->UpdateLayout();
  }
  ~StreamView() {
    window->Close();
    // Reset again so that a hook or clip a test leaves on does not reach the next one.
    pelora::platform::keyboard::Reset_();
    pelora::platform::cursor::Reset_();
  }
  Ref<xaml::XamlRoot> Root() const { return window->XamlRoot(); }
  // False when the key did not reach the view, as when the keyboard hook swallowed it.
  bool Press(int vk) { return xaml::testing::KeyDown(Root(), vk); }
  bool Release(int vk) { return xaml::testing::KeyUp(Root(), vk); }
  // The held keys are released after key, in the order they were pressed and not in reverse.
  void Chord(std::initializer_list<int> held, int key) {
    for (int k : held) Press(k);
    Press(key);
    Release(key);
    for (int k : held) Release(k);
  }

  // Declared first, so it exists before the window and outlives it.
  pelora::platform::TestPump pump;
  Ref<xaml::Window> window;
  Ref<xaml::ContentControl> view;
};

}  // namespace pelora::stream::testsupport
