/*
 * Moves recorded events from a bounded in-memory queue to the service as JSON batches. Track
 * appends under the queue lock and, once enough events wait, asks Flush to post FlushNow to the UI
 * queue; the repeating timer calls FlushNow directly. FlushNow gets a token from the attached
 * getter before it empties the queue, while FlushAsync and FlushOnQuit use the stored token and
 * empty the queue straight away. The three routes meet in Send, which posts batch by batch on a
 * background thread. Attaching must come first for timed and threshold flushes, because both need
 * the UI queue.
 */
#include "PeloraWindows/app/analytics.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/auth/token_store.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/files.h"

namespace pelora::analytics {

namespace {

std::mutex g_tokens_mu;
TokenGetter g_tokens;
std::atomic<int> g_quit_sends{0};
std::atomic<int> g_sends{0};

// Returns a copy so that the getter is called outside the lock and survives a replacement by
// AttachTokenGetter.
TokenGetter tokens() {
  std::lock_guard lk(g_tokens_mu);
  return g_tokens;
}

// Must run on the thread whose dispatcher queue is to carry the flushes. A thread without a queue
// gets no timer, and a second attachment keeps the existing timer instead of starting another.
void attach_here() {
  auto& s = State();
  s.ui_queue = platform::DispatcherQueue::GetForCurrentThread();
  if (s.ui_queue && !s.flush_timer) {
    s.flush_timer = s.ui_queue.CreateTimer();
    s.flush_timer.Interval(kFlushInterval);
    s.flush_timer.IsRepeating(true);
    s.flush_timer.Tick([] { FlushNow(); });
    s.flush_timer.Start();
  }
}

bool store_off_marker() { return platform::TryWriteFileAtomic(DataDir() / "analytics-off", "", 0600); }

}  // namespace

void Track(std::wstring name, std::vector<Param> params) {
  auto& s = State();
  if (!s.enabled.load()) return;
  size_t length = 0;
  {
    std::lock_guard lk(s.queue_lock);
    s.queue.push_back(Event{std::move(name), std::move(params), platform::current_clock()->unix_millis()});
    while (s.queue.size() > kMaxQueue) s.queue.pop_front();
    length = s.queue.size();
  }
  // Tested after the lock is released. Events past the 20th ask again while the queue stays long,
  // and flush_pending folds those requests into one.
  if (length >= kFlushAt && s.ui_queue) Flush();
}

// The getter keeps the bare pointer, so the session must outlive the attachment. A null session
// yields an empty token, which leaves events queued.
void Attach(auth::AuthSession* session) {
  State().token_source = session;
  AttachTokenGetter([session]() -> platform::IAsyncOperation<std::wstring> {
    if (session == nullptr) co_return std::wstring{};
    co_return co_await session->GetAccessTokenAsync();
  });
}

void AttachTokenGetter(TokenGetter getter) {
  {
    std::lock_guard lk(g_tokens_mu);
    g_tokens = std::move(getter);
  }
  attach_here();
}

void Flush() {
  auto& s = State();
  if (!s.ui_queue) return;
  // The exchange lets one caller through until FlushNow clears the flag. If the queue refuses the
  // work, the flag is put back here, or no later Flush would post anything.
  if (s.flush_pending.exchange(true)) return;
  if (!s.ui_queue.TryEnqueue([] { FlushNow(); })) s.flush_pending = false;
}

platform::fire_and_forget FlushNow() {
  auto& s = State();
  // Cleared before any work, so events recorded during the token wait or the send can request
  // another flush.
  s.flush_pending = false;
  // This copy lives in the coroutine frame and so keeps the getter's captures alive across the
  // await below.
  auto getter = tokens();
  if (!getter || !s.enabled.load()) co_return;
  {
    std::lock_guard lk(s.queue_lock);
    // Checked before asking for a token, so an idle timer tick causes no token refresh.
    if (s.queue.empty()) co_return;
  }
  std::wstring token;
  try {
    token = co_await getter();
  } catch (const std::exception&) {
    co_return;  // no token now: the events wait for the next flush
  }
  if (token.empty()) co_return;
  // Taken only once a token is in hand. Another flush may have emptied the queue during the await,
  // hence the second emptiness check.
  auto batches = TakeQueue();
  if (batches.empty()) co_return;
  co_await Send(std::move(token), std::move(batches));
}

platform::IAsyncAction FlushAsync() {
  // Taken before the first suspension, so a sign-out that follows at once
  // cannot take the token away from this flush.
  std::wstring token = CurrentToken();
  // The queue is emptied before the token is checked, so without a token these events are gone,
  // unlike in FlushNow.
  auto batches = TakeQueue();
  if (token.empty() || batches.empty() || !Enabled()) co_return;
  co_await Send(std::move(token), std::move(batches));
}

void FlushOnQuit(std::chrono::steady_clock::duration bound) {
  // Retries an off choice that SetEnabled could not store. This comes before the Enabled check,
  // which returns early in exactly that case.
  if (State().off_unstored.load() && !Enabled() && store_off_marker()) State().off_unstored = false;
  if (!Enabled()) return;
  std::wstring token = CurrentToken();
  auto batches = TakeQueue();
  if (token.empty() || batches.empty()) return;
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared by both threads because the sender may outlast the bounded wait and still needs the
  // mutex and condition variable after this function has returned.
  auto done = std::make_shared<Done>();
  // Raised before the thread starts, so a test cannot read zero between its creation and its first
  // step.
  ++g_quit_sends;
  std::thread([token = std::move(token), batches = std::move(batches), done]() mutable {
    // An exception leaving a thread function would terminate the process, so everything is caught
    // and logged here.
    try {
      Send(std::move(token), std::move(batches)).get();
    } catch (...) {
      platform::log_current_exception(L"analytics: sending at quit failed");
    }
    std::lock_guard lk(done->mu);
    done->done = true;
    done->cv.notify_all();
    --g_quit_sends;
  }).detach();
  std::unique_lock lk(done->mu);
  // The predicate covers a sender that finishes before the wait begins, as well as spurious
  // wake-ups.
  done->cv.wait_for(lk, bound, [&] { return done->done; });
}

// Token and batches are taken by value so that the coroutine frame owns them after the switch to a
// background thread. The Running guard lowers the count however the body ends.
platform::IAsyncAction Send(std::wstring token, std::vector<Batch> batches) {
  struct Running {
    Running() { ++g_sends; }
    ~Running() { --g_sends; }
  } running;
  co_await platform::resume_background();
  const std::wstring base = orchestrator::DefaultApiBase();
  for (const auto& batch : batches) {
    try {
      auto op = orchestrator::PostEventsAsync(base, token, EventsBody(batch));
      (void)co_await op;  // best effort: the status is not examined
    } catch (const std::exception&) {
      // This batch is lost; the next one is still sent.
    }
  }
}

// Splits the queue in order, opening a new batch when the last is full: 60 events become batches
// of 25, 25 and 10. An empty queue gives no batches, never an empty one.
std::vector<Batch> TakeQueue() {
  auto& s = State();
  std::vector<Batch> out;
  std::lock_guard lk(s.queue_lock);
  for (auto& e : s.queue) {
    if (out.empty() || out.back().size() == kBatchSize) out.emplace_back();
    out.back().push_back(std::move(e));
  }
  s.queue.clear();
  return out;
}

// Empty when nothing is stored, the access token is blank or it counts as expired. It does not
// suspend, which lets FlushAsync and FlushOnQuit call it up front.
std::wstring CurrentToken() {
  auto stored = auth::LoadTokens();
  if (!stored || stored->access.empty() || auth::IsTokenExpired(*stored)) return {};
  return stored->access;
}

void JsonEscape(std::wstring& out, std::wstring_view text) {
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  out.push_back(L'"');
  for (wchar_t c : text) {
    switch (c) {
      case L'\t':
        out += L"\\t";
        break;
      case L'\n':
        out += L"\\n";
        break;
      case L'\r':
        out += L"\\r";
        break;
      case L'"':
        out += L"\\\"";
        break;
      case L'\\':
        out += L"\\\\";
        break;
      default:
        if (static_cast<uint32_t>(c) < 0x20) {
          out += L"\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back(L'"');
}

// One event open with the number n = 3 at 1000 gives
// {"events":[{"name":"open","params":{"n":3},"at_ms":1000}]}. Numbers are written without quotes;
// names, keys and texts go through JsonEscape.
std::wstring EventsBody(const Batch& batch) {
  std::wstring b = L"{\"events\":[";
  bool first_event = true;
  for (const auto& e : batch) {
    if (!first_event) b.push_back(L',');
    first_event = false;
    b += L"{\"name\":";
    JsonEscape(b, e.name);
    b += L",\"params\":{";
    bool first_param = true;
    for (const auto& p : e.params) {
      if (!first_param) b.push_back(L',');
      first_param = false;
      JsonEscape(b, p.key);
      b.push_back(L':');
      if (p.is_number) {
        b += std::to_wstring(p.number);
      } else {
        JsonEscape(b, p.text);
      }
    }
    b += L"},\"at_ms\":";
    b += std::to_wstring(e.at_ms);
    b.push_back(L'}');
  }
  b += L"]}";
  return b;
}

int QuitSendsRunningForTesting() { return g_quit_sends.load(); }
int SendsRunningForTesting() { return g_sends.load(); }

void ResetForTesting() {
  auto& s = State();
  if (s.flush_timer) s.flush_timer.Stop();
  // Dropping the timer lets the next attachment create one on its own thread, since attach_here
  // skips creation while one exists. The enabled switch is left as it was.
  s.flush_timer = nullptr;
  s.ui_queue = nullptr;
  s.token_source = nullptr;
  s.flush_pending = false;
  {
    std::lock_guard lk(g_tokens_mu);
    g_tokens = nullptr;
  }
  s.off_unstored = false;
  std::lock_guard lk(s.queue_lock);
  s.queue.clear();
}

}  // namespace pelora::analytics
