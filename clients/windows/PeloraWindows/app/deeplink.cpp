/*
 * Carries a link from the main instance's activation handler to the UI queue, where the deep-link
 * handler and then the observer run. The queue and handler are published together as one immutable
 * Delivery, so Deliver takes a matching pair under g_mu and posts without holding the lock. A
 * plain second start yields empty text, which is still delivered.
 */
#include "PeloraWindows/app/deeplink.h"

#include <cwctype>
#include <memory>
#include <mutex>

#include "platform/debug.h"

namespace pelora::deeplink {

namespace {
struct Delivery {
  platform::DispatcherQueue queue{nullptr};
  std::function<void(const std::wstring&)> handler;
};
std::mutex g_mu;
std::shared_ptr<const Delivery> g_delivery;
std::function<void(const std::wstring&)> g_observer;  // guarded by g_mu

// The scheme constant is lower case, so only the text is folded. With the 10-character
// "net.pelora", index 10 must be the colon: "NET.Pelora:x" passes, while "net.pelora" alone fails
// the size test that keeps the index in range.
bool is_scheme_link(const std::wstring& text) {
  const std::wstring scheme = kScheme;
  if (text.size() <= scheme.size() || text[scheme.size()] != L':') return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (static_cast<wchar_t>(std::towlower(text[i])) != scheme[i]) return false;
  return true;
}
}  // namespace

void OnActivated(const platform::AppActivationArguments& args) { Deliver(ProtocolUri(args)); }

std::wstring ProtocolUri(const platform::AppActivationArguments& args) {
  if (args.arguments.size() == 1 && is_scheme_link(args.arguments.front())) return args.arguments.front();
  return {};
}

void Deliver(std::wstring link) {
  std::shared_ptr<const Delivery> d;
  {
    std::lock_guard lk(g_mu);
    d = g_delivery;
  }
  if (!d || !d->queue || !d->handler) return;  // before the launch has set them: dropped
  (void)d->queue.TryEnqueue([handler = d->handler, link = std::move(link)] {
    try {
      handler(link);
    } catch (...) {
      // The observer below still hears of the link.
      platform::log_current_exception(L"[deeplink] the handler failed");
    }
    std::function<void(const std::wstring&)> observer;
    {
      // Read when the task runs, not when it was posted, and called after the lock is released, so
      // an observer may itself replace the observer without deadlocking.
      std::lock_guard lk(g_mu);
      observer = g_observer;
    }
    if (observer) observer(link);
  });
}

void SetDelivery(platform::DispatcherQueue queue, std::function<void(const std::wstring&)> handler) {
  auto d = std::make_shared<Delivery>();
  d->queue = std::move(queue);
  d->handler = std::move(handler);
  std::lock_guard lk(g_mu);
  g_delivery = std::move(d);
}

void SetDeliveredObserver(std::function<void(const std::wstring&)> observer) {
  std::lock_guard lk(g_mu);
  g_observer = std::move(observer);
}

void ResetForTesting() {
  std::lock_guard lk(g_mu);
  g_delivery.reset();
  g_observer = nullptr;
}

}  // namespace pelora::deeplink
