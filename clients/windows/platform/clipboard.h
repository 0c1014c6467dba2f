// The clipboard, as the program's own process-wide store (headless: no other
// program shares it). Text only, which is all the program moves through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pelora::platform {

class DataPackage {
 public:
  void SetText(std::wstring text) { text_ = std::move(text); }
  std::optional<std::wstring> Text() const { return text_; }

 private:
  std::optional<std::wstring> text_;
};

class Clipboard {
 public:
  // Replaces the content; ContentChanged handlers run on the calling thread.
  static void SetContent(const DataPackage& content);
  // The text on the clipboard, or nothing when it holds none.
  static std::optional<std::wstring> GetText();
  static void Clear();
  static int64_t ContentChanged(std::function<void()> handler);
  static void ContentChanged(int64_t token);
};

}  // namespace pelora::platform
