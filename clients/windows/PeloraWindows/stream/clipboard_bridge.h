// Plain text between the local clipboard and the streaming host's while a
// stream runs: host text is written to the local clipboard, local text is
// sent to the host when it changed, and the local text can be typed on the
// host. The bridge remembers the last text that crossed in either direction,
// so a text never bounces back. UI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelora::stream {

// UTF-16 and UTF-8 forms of a text; a malformed sequence becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

class ClipboardSync {
 public:
  // `streamWindow` is the stream window's native handle: the clipboard is
  // opened with it as owner, without which the platform refuses the write.
  explicit ClipboardSync(uint64_t streamWindow);

  // Host to local: writes the text to the local clipboard unless it is empty
  // or is the last text seen. Remembered even when the clipboard could not be
  // written, so it is not sent back.
  void SetText(const std::string& text);
  // Local to host: the local clipboard's text when it is not empty and not
  // the last text seen. Not yet remembered: see NoteSent.
  std::optional<std::string> TakeChangedText();
  // The host took the text: it becomes the last text seen.
  void NoteSent(const std::string& text);
  // Takes the changed text and hands it to `send`; remembers it only when
  // `send` says the control stream accepted it, so a refused text goes again
  // at the next push. True when a text was sent and accepted.
  bool PushChangedText(const std::function<bool(const std::string&)>& send);

  const std::string& LastTextSeen() const { return last_; }

 private:
  uint64_t window_;
  std::string last_;
};

// The local clipboard's text for typing on the host (through the
// data-transfer face); nothing when it holds no text, the text is empty, or
// another program holds the clipboard. Never raises.
std::optional<std::string> ClipboardTextToType();

}  // namespace pelora::stream
