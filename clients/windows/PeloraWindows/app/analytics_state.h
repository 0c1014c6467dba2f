// The one usage-analytics state of the process and its identity: the session
// id, the program version, the on/off switch (kept as the "analytics-off"
// marker file) and the install id ("analytics-id"). The event queue, its
// flush timer and the sending build on the same state.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatcher.h"

namespace pelora::auth {
class AuthSession;
}

namespace pelora::analytics {

// One event parameter: a text, or (is_number) a bare integer.
struct Param {
  std::wstring key;
  std::wstring text;
  int64_t number = 0;
  bool is_number = false;

  Param(std::wstring k, int64_t n) : key(std::move(k)), number(n), is_number(true) {}
  Param(std::wstring k, std::wstring t) : key(std::move(k)), text(std::move(t)) {}
};

struct Event {
  std::wstring name;
  std::vector<Param> params;
  int64_t at_ms = 0;  // Unix milliseconds when queued
};

struct AnalyticsState {
  std::wstring session_id;  // Unix seconds at creation, decimal
  std::wstring version;     // the program's version, or "dev"
  std::atomic<bool> enabled{true};
  std::mutex install_id_lock;  // guards install_id
  std::wstring install_id;     // empty until first needed
  std::mutex queue_lock;       // guards queue
  std::deque<Event> queue;     // oldest first
  auth::AuthSession* token_source = nullptr;
  platform::DispatcherQueue ui_queue{nullptr};
  platform::DispatcherQueueTimer flush_timer{nullptr};
  std::atomic<bool> flush_pending{false};
  std::atomic<bool> off_unstored{false};  // an "off" whose marker could not be written
};

// The state, created on first use (thread-safe) and never destroyed.
AnalyticsState& State();
// Where the program's version comes from when the state is created; without
// a source (or with an empty text) the version is "dev". Set it at start-up.
void SetVersionSource(std::function<std::string()> source);

// The analytics folder: the per-user data folder.
std::filesystem::path DataDir();
// The install id from "analytics-id", or a new one written there. Empty
// when no id could be made.
std::wstring InstallId();
bool Enabled();
// The one way to change the choice. On deletes the marker; off writes it and
// clears the queue. The choice holds for this run either way; the result says
// whether it was also stored (false: the marker could not be written or
// removed). A stored "off" that failed is written again at quit, so a failed
// write never turns analytics back on at the next start unnoticed.
bool SetEnabled(bool on);

}  // namespace pelora::analytics
