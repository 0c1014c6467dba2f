// The system's UI settings: raises ColorValuesChanged when the system's app
// theme or colours change. The event comes on a thread of its own (not the UI
// thread), as on the platform; handlers post to the UI queue.
#pragma once

#include <functional>
#include <mutex>

#include "platform/ui/core.h"

namespace pelora::platform::xaml {

class UISettings final : public Object {
 public:
  UISettings();
  ~UISettings() override;
  std::wstring TypeName() const override { return L"UISettings"; }
  using Handler = std::function<void(const Ref<UISettings>&)>;
  event_token ColorValuesChanged(Handler h);
  void ColorValuesChanged(event_token t);

  // The host (or a test) reports a change of the system colours: every live
  // UISettings raises its event, on a new thread; the call waits for the
  // handlers to finish so tests need no sleeps.
  static void NotifyColorValuesChanged();

 private:
  void Raise();
  std::mutex mu_;
  int64_t next_ = 0;
  std::vector<std::pair<int64_t, Handler>> handlers_;
};

}  // namespace pelora::platform::xaml
