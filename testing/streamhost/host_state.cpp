/*
 * Implements the blocking hand-over of the pairing PIN and the locked readers of the shared
 * record. submitPin stores a PIN and wakes takePin, which consumes it; stop() raises a flag that
 * releases both takePin and waitForStop. One condition variable serves all these waits, so every
 * change is followed by notify_all and each waiter tests its own condition.
 */
#include "testing/streamhost/host_state.h"

#include "testing/streamhost/host_crypto.h"

namespace pelora::testing::streamhost {

// The first match wins when a key is repeated. An absent key and an empty value both give an empty
// string; has() tells them apart.
std::string RecordedRequest::param(const std::string& key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return {};
}

bool RecordedRequest::has(const std::string& key) const {
  for (const auto& [k, v] : query)
    if (k == key) return true;
  return false;
}

void HostState::submitPin(const std::string& pin) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.pendingPin = pin;
  }
  cv_.notify_all();
}

std::optional<std::string> HostState::takePin() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++pinWaiters_;
  // Wakes waitForPinRequest, which waits for this count on the same condition variable.
  cv_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + data_.pinTimeout;
  cv_.wait_until(lock, deadline, [&] { return stopped_ || data_.pendingPin.has_value(); });
  --pinWaiters_;
  std::optional<std::string> pin;
  // A stop wins over a pending PIN. Otherwise the swap empties pendingPin, so one PIN serves one
  // call; after a time-out both sides are empty.
  if (!stopped_) pin.swap(data_.pendingPin);
  return pin;
}

bool HostState::waitForPinRequest(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return pinWaiters_ > 0; });
}

void HostState::waitForStop() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return stopped_; });
}

void HostState::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> HostState::requests() const {
  return with([](const HostData& d) { return d.requests; });
}

std::vector<RecordedRequest> HostState::requestsTo(const std::string& path) const {
  // The mutex is not recursive, so this callback must not call another HostState method.
  return with([&](const HostData& d) {
    std::vector<RecordedRequest> out;
    for (const auto& r : d.requests)
      if (r.path == path) out.push_back(r);
    return out;
  });
}

int HostState::unpairCount() const {
  return with([](const HostData& d) { return d.unpairCount; });
}

bool HostState::isPaired(const std::string& certPem) const {
  return with([&](const HostData& d) {
    for (const auto& c : d.pairedClients)
      if (hostcrypto::sameCertificate(c, certPem)) return true;
    return false;
  });
}

std::optional<LaunchedSession> HostState::session() const {
  return with([](const HostData& d) { return d.session; });
}

}  // namespace pelora::testing::streamhost
