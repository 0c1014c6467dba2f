#include "platform/ui/ui_settings.h"

#include <algorithm>
#include <thread>

namespace pelora::platform::xaml {

namespace {
std::mutex g_mu;
// Never destroyed: a settings object may go with the last reference a pool
// thread holds, after the program's statics are gone.
std::vector<UISettings*>& Live() {
  static auto* v = new std::vector<UISettings*>;
  return *v;
}
}  // namespace

UISettings::UISettings() {
  std::lock_guard lk(g_mu);
  Live().push_back(this);
}
UISettings::~UISettings() {
  std::lock_guard lk(g_mu);
  std::erase(Live(), this);
}

event_token UISettings::ColorValuesChanged(Handler h) {
  std::lock_guard lk(mu_);
  event_token t{++next_};
  handlers_.emplace_back(t.value, std::move(h));
  return t;
}
void UISettings::ColorValuesChanged(event_token t) {
  std::lock_guard lk(mu_);
  std::erase_if(handlers_, [&](auto& p) { return p.first == t.value; });
}

void UISettings::Raise() {
  std::vector<std::pair<int64_t, Handler>> copy;
  {
    std::lock_guard lk(mu_);
    copy = handlers_;
  }
  auto me = std::static_pointer_cast<UISettings>(shared_from_this());
  for (auto& [id, h] : copy) h(me);
}

void UISettings::NotifyColorValuesChanged() {
  std::vector<Ref<UISettings>> targets;
  {
    std::lock_guard lk(g_mu);
    for (auto* s : Live()) {
      try {
        targets.push_back(std::static_pointer_cast<UISettings>(s->shared_from_this()));
      } catch (const std::bad_weak_ptr&) {
        // Being destroyed: it gets no event.
      }
    }
  }
  std::thread([targets] {
    for (auto& t : targets) t->Raise();
  }).join();
}

}  // namespace pelora::platform::xaml
