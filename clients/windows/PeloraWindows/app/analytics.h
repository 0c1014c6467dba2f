// Usage analytics: events recorded from any thread into the one queue of the
// process (analytics_state.h), sent in batches of 25 to the service's
// /v1/events under the signed-in user's token: every 30 seconds, soon after
// 20 events have gathered, on request, and once more at quit (waiting at most
// 2 seconds for it).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "PeloraWindows/app/analytics_state.h"
#include "platform/async.h"

namespace pelora::analytics {

inline constexpr size_t kMaxQueue = 100;
inline constexpr size_t kFlushAt = 20;
inline constexpr size_t kBatchSize = 25;
inline constexpr std::chrono::seconds kFlushInterval{30};
inline constexpr std::chrono::seconds kQuitWait{2};

using Batch = std::vector<Event>;
// Gives the access token to send with (may refresh it); empty: nobody signed in.
using TokenGetter = std::function<platform::IAsyncOperation<std::wstring>()>;

// Queues one event (dropped while analytics are off).
void Track(std::wstring name, std::vector<Param> params = {});
// On the UI thread, once: keeps the session and this thread's queue, and
// starts the 30-second flush timer.
void Attach(auth::AuthSession* session);
// The same with any token source (tests, tools).
void AttachTokenGetter(TokenGetter tokens);
// Posts one FlushNow to the UI queue unless one is already pending.
void Flush();
platform::fire_and_forget FlushNow();
// Takes the queue at once and sends it under the stored token.
platform::IAsyncAction FlushAsync();
// After the UI has ended: sends what is left and waits at most `bound`.
void FlushOnQuit(std::chrono::steady_clock::duration bound = kQuitWait);
platform::IAsyncAction Send(std::wstring token, std::vector<Batch> batches);
std::vector<Batch> TakeQueue();
// The stored access token when it is not due for refresh; never refreshes.
std::wstring CurrentToken();
std::wstring EventsBody(const Batch& batch);
void JsonEscape(std::wstring& out, std::wstring_view text);

// Quit-time senders still running (tests wait for them before they end).
int QuitSendsRunningForTesting();
// Sends of any kind still running: a test that ends while one runs would
// leave its transfer to finish during the process's exit.
int SendsRunningForTesting();
// Tests: forget the attachment (token source, queue, timer) and the queue.
void ResetForTesting();

}  // namespace pelora::analytics
