#include "platform/clipboard.h"

#include <map>
#include <mutex>
#include <vector>

namespace pelora::platform {

namespace {
struct Store {
  std::mutex mu;
  DataPackage content;
  std::map<int64_t, std::function<void()>> handlers;
  int64_t next = 1;
};
Store& store() {
  static Store* s = new Store;
  return *s;
}
void changed() {
  std::vector<std::function<void()>> hs;
  {
    std::lock_guard lk(store().mu);
    for (auto& [t, h] : store().handlers) hs.push_back(h);
  }
  for (auto& h : hs) h();
}
}  // namespace

void Clipboard::SetContent(const DataPackage& content) {
  {
    std::lock_guard lk(store().mu);
    store().content = content;
  }
  changed();
}

std::optional<std::wstring> Clipboard::GetText() {
  std::lock_guard lk(store().mu);
  return store().content.Text();
}

void Clipboard::Clear() {
  {
    std::lock_guard lk(store().mu);
    store().content = DataPackage();
  }
  changed();
}

int64_t Clipboard::ContentChanged(std::function<void()> handler) {
  std::lock_guard lk(store().mu);
  int64_t t = store().next++;
  store().handlers.emplace(t, std::move(handler));
  return t;
}

void Clipboard::ContentChanged(int64_t token) {
  std::lock_guard lk(store().mu);
  store().handlers.erase(token);
}

}  // namespace pelora::platform
