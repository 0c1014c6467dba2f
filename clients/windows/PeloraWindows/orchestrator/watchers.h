#pragma once
// Live-status watchers: one websocket each, on the service's watch feeds.
//
// A watcher only connects, reads and closes: it does not reconnect and has
// no timers. When the connection ends, the single-workspace watcher hands the
// close code to its owner (1008: the user lost access to the workspace); the
// list watcher reports nothing. A new connection is a new Start by the owner.
// Callbacks run on the socket's own thread; owners post their work to the UI
// queue. Start and Stop of one watcher must not run at the same time.
//
// The access token travels in the address's query, as the service requires;
// the address is never logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pelora::platform {
class MessageWebSocket;
}

namespace pelora::orchestrator {

// "https://" -> "wss://", "http://" -> "ws://", anything else unchanged.
std::wstring WatchBase(std::wstring_view base);
// Letters, digits and "-._~" stay; other ASCII becomes %XX; code units of
// 0x80 and above stay as they are.
std::wstring PercentEncodeToken(std::wstring_view token);
// base + "/v1/workstations/watch?access_token=" + token, or with a workspace
// base + "/v1/workstations/" + EscapeId(id) + "/watch?access_token=" + token.
std::wstring WatchUrl(std::wstring_view base, std::wstring_view token);
std::wstring WatchUrl(std::wstring_view base, std::wstring_view workspace_id, std::wstring_view token);

// The message reader of the single-workspace feed: the status and, when the
// message has a "runtime" object, its stage (possibly empty). Nothing for
// text that is not a JSON object, an empty status or "unknown".
struct WatchStatus {
  std::wstring status;
  std::optional<std::wstring> stage;
};
std::optional<WatchStatus> ParseWatchStatus(const std::string& message);

class WorkstationWatcher {
 public:
  using StatusCallback = std::function<void(const std::wstring& status, const std::optional<std::wstring>& stage)>;
  using CloseCallback = std::function<void(uint16_t code)>;

  WorkstationWatcher() = default;
  ~WorkstationWatcher();
  WorkstationWatcher(const WorkstationWatcher&) = delete;
  WorkstationWatcher& operator=(const WorkstationWatcher&) = delete;

  // Replaces any earlier connection; returns once the connection attempt has
  // begun. on_close (may be empty) gets the close code of the peer's close or
  // of a broken connection (1006), never of this watcher's own Stop.
  void Start(const std::wstring& base, const std::wstring& workspace_id, const std::wstring& token,
             StatusCallback on_status, CloseCallback on_close);
  // Closes with 1001 "going away"; messages and closes after it reach no
  // callback (one already being delivered may finish).
  void Stop();

 private:
  std::shared_ptr<pelora::platform::MessageWebSocket> socket_;
  int64_t message_token_ = 0;
  int64_t closed_token_ = 0;
  StatusCallback on_status_;
};

class WorkstationsListWatcher {
 public:
  using MessageCallback = std::function<void(const std::wstring& text)>;

  WorkstationsListWatcher() = default;
  ~WorkstationsListWatcher();
  WorkstationsListWatcher(const WorkstationsListWatcher&) = delete;
  WorkstationsListWatcher& operator=(const WorkstationsListWatcher&) = delete;

  // Each message (a whole workspace-list document) goes to on_message as is.
  void Start(const std::wstring& base, const std::wstring& token, MessageCallback on_message);
  void Stop();

 private:
  std::shared_ptr<pelora::platform::MessageWebSocket> socket_;
  int64_t message_token_ = 0;
  MessageCallback on_message_;
};

// The analytics headers on a socket's opening handshake (no
// "X-Pelora-Client"); a header the socket refuses ends the list.
void ApplySocketHeaders(pelora::platform::MessageWebSocket& socket);

}  // namespace pelora::orchestrator
