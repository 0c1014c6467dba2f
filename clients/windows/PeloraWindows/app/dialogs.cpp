/*
 * Builds the text lines and frames of dialogs, and shows them one at a time per XamlRoot.
 * ShowDialogAsync suspends on a TurnAwaiter while a dialog is open or others wait; a change of the
 * root's open dialog leads through WakeNext to the first waiter, which resumes and shows itself.
 * The queues live in one static map without a lock, so all of this belongs on the UI thread. The
 * App methods build their dialogs with NewDialog, which sets the root that the queue is found by.
 */
#include "PeloraWindows/app/dialogs.h"

#include <cmath>
#include <deque>
#include <map>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/text_blocks.h"
#include "platform/debug.h"
#include "platform/strings.h"

namespace pelora::ui {

using xaml::make;
using xaml::Ref;

Ref<xaml::TextBlock> DialogError() {
  auto t = Text(std::wstring(), 13, Danger(), xaml::FontWeights::Normal);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  t->Visibility(xaml::Visibility::Collapsed);
  return t;
}

Ref<xaml::TextBlock> DialogNote(const std::wstring& text) {
  auto t = Text(text, 13, MutedText(), xaml::FontWeights::Normal);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  return t;
}

Ref<xaml::TextBlock> DialogTitle(const std::wstring& text, const Ref<xaml::UIElement>& content, Color color) {
  auto t = Text(text, 20, color, xaml::FontWeights::SemiBold);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  t->HorizontalAlignment(xaml::HorizontalAlignment::Left);
  // An unset Width is NaN in XAML, so the finite test applies the limit only when the content has
  // a width of its own.
  if (auto fe = xaml::as<xaml::FrameworkElement>(content); fe && std::isfinite(fe->Width())) t->MaxWidth(fe->Width());
  return t;
}

Ref<xaml::TextBlock> DialogFinePrint(const std::string& utf8) {
  auto t = Text(pelora::platform::to_wide(utf8), 11, MutedText(), xaml::FontWeights::Normal);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  return t;
}

// ---- one dialog after the other ---------------------------------------------------

namespace {

// The waiting dialogs of one root, in order. UI thread only.
struct RootQueue {
  // Weak, so the map does not keep a closed window's root alive; QueueOf also uses it to tell
  // whether an entry still belongs to the root at that address.
  xaml::Weak<xaml::XamlRoot> root;
  std::deque<std::coroutine_handle<>> waiters;
  bool hooked = false;
};
std::map<const xaml::XamlRoot*, RootQueue>& Queues() {
  static std::map<const xaml::XamlRoot*, RootQueue> q;
  return q;
}
RootQueue& QueueOf(const Ref<xaml::XamlRoot>& root) {
  auto& q = Queues()[root.get()];
  if (q.root.lock() != root) q = RootQueue{root, {}, false};  // a new root at an old address
  return q;
}

// Lets the next waiting dialog take its turn, after what runs now has finished.
void WakeNext(const Ref<xaml::XamlRoot>& root) {
  auto& q = QueueOf(root);
  // Also runs when a dialog has just opened, and then does nothing. One waiter is woken per call;
  // the rest stay until the next change of the open dialog.
  if (root->OpenDialog() || q.waiters.empty()) return;
  auto h = q.waiters.front();
  // Taken off before it resumes, so until then a new dialog may find the line empty and open
  // first. The loop in ShowDialogAsync covers that case.
  q.waiters.pop_front();
  auto queue = pelora::platform::DispatcherQueue::GetForCurrentThread();
  // Without a queue, or when it refuses the task, the waiter resumes right here; its handle has
  // already left the deque and nothing else would resume it.
  if (!queue || !queue.TryEnqueue([h] { h.resume(); })) h.resume();
}

void Hook(const Ref<xaml::XamlRoot>& root) {
  auto& q = QueueOf(root);
  // One subscription per root serves all its waiters, since WakeNext finds the next one by itself.
  if (q.hooked) return;
  q.hooked = true;
  root->OpenDialogChanged([](const Ref<xaml::XamlRoot>& r) { WakeNext(r); });
}

struct TurnAwaiter {
  Ref<xaml::XamlRoot> root;
  bool front = false;
  // A newcomer also waits when others are already in line, even if no dialog is open, which keeps
  // the order. With front set the dialog has had its turn, so only an open dialog holds it back.
  bool await_ready() const { return !root->OpenDialog() && (front || QueueOf(root).waiters.empty()); }
  void await_suspend(std::coroutine_handle<> h) const {
    Hook(root);
    auto& q = QueueOf(root);
    if (front)
      q.waiters.push_front(h);
    else
      q.waiters.push_back(h);
  }
  void await_resume() const {}
};

}  // namespace

pelora::platform::IAsyncOperation<xaml::ContentDialogResult> ShowDialogAsync(Ref<xaml::ContentDialog> dialog) {
  auto root = dialog->XamlRoot();
  // A dialog without a root has no queue to wait in and goes straight to ShowAsync.
  if (root) {
    // Named awaiters: GCC 12 destroys aggregate temporaries of a co_await
    // expression twice, which would drop a reference to the root.
    TurnAwaiter turn{root, false};
    co_await turn;
    // Someone may have opened a dialog directly meanwhile: wait again, first in line.
    TurnAwaiter again{root, true};
    while (root->OpenDialog()) co_await again;
  }
  pelora::platform::IAsyncOperation<xaml::ContentDialogResult> op{nullptr};
  try {
    op = dialog->ShowAsync();
  } catch (...) {
    // A dialog that failed to open may never cause a change of the open dialog, so the turn is
    // passed on here; otherwise those behind it could wait forever.
    if (root) WakeNext(root);
    throw;
  }
  // The same hand-on for a failure reported through the operation instead of thrown. The await
  // below still gives the outcome to the caller.
  if (op.Status() == pelora::platform::AsyncStatus::Error && root) WakeNext(root);
  co_return co_await op;
}

// Looking up a root that has no entry yet creates an empty one.
size_t QueuedDialogs(const Ref<xaml::XamlRoot>& root) { return root ? QueueOf(root).waiters.size() : 0; }

}  // namespace pelora::ui

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {
Ref<xaml::ContentDialog> NewDialog(const Ref<xaml::Grid>& rootGrid) {
  auto d = make<xaml::ContentDialog>();
  if (rootGrid) d->XamlRoot(rootGrid->XamlRoot());
  // The theme is fixed when the dialog is built; a later change of g_light does not reach it.
  d->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
  return d;
}
}  // namespace

Ref<xaml::ContentDialog> App::MakeDialog(const std::wstring& title, const Ref<xaml::UIElement>& content,
                                         const std::wstring& primaryText) {
  auto d = NewDialog(RootGrid);
  d->Title(DialogTitle(title, content));
  d->Content(DialogScroller(content, 0));
  d->PrimaryButtonText(primaryText);
  d->CloseButtonText(L"Cancel");
  d->DefaultButton(xaml::ContentDialogButton::Primary);
  StyleAccentButton(d);
  return d;
}

Ref<xaml::ScrollViewer> App::DialogScroller(const Ref<xaml::UIElement>& content, double inset) {
  auto sv = make<xaml::ScrollViewer>();
  sv->HorizontalScrollBarVisibility(xaml::ScrollBarVisibility::Disabled);
  sv->VerticalScrollBarVisibility(xaml::ScrollBarVisibility::Auto);
  sv->Content(content);
  sv->MaxHeight(DialogMaxHeight(inset));
  return sv;
}

double App::DialogMaxHeight(double inset) const {
  double a = 596 - inset;
  double b = a;
  if (RootGrid)
    if (auto root = RootGrid->XamlRoot()) b = root->Size().Height - 200 - inset;
  // The cap is 596 or the window height less 200, whichever is smaller, but at least 200. With no
  // inset, a height of 700 gives 500, 1000 gives 596, and 300 gives 200 rather than 100. Without a
  // root it is 596.
  return std::max(std::min(a, b), 200.0);
}

// The texts are taken by value because the coroutine can outlive the caller's strings while it
// waits for its turn.
fire_and_forget App::ShowError(std::wstring title, std::wstring message) {
  auto self = get_strong();
  try {
    auto d = NewDialog(RootGrid);
    d->Title(xaml::box_value(std::move(title)));
    d->Content(xaml::box_value(std::move(message)));
    d->CloseButtonText(L"OK");
    co_await ShowDialogAsync(d);
  } catch (...) {
    // Nothing reports the result: a dialog that could not show is dropped.
    pelora::platform::log_current_exception(L"error dialog");
  }
}

void App::ShowInfo(const std::wstring& title, const std::wstring& text) {
  auto d = NewDialog(RootGrid);
  d->Title(xaml::box_value(title));
  d->Content(xaml::box_value(text));
  d->CloseButtonText(L"OK");
  auto op = ShowDialogAsync(d);
  (void)op;  // not awaited: the dialog stays up on its own
}

}  // namespace PeloraWindows::implementation
