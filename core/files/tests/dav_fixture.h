// Shared set-up of the client tests against the scripted loopback server.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "core/files/dav_client.h"
#include "testing/webdav/scripted_server.h"
#include "testing/webdav/test_cert.h"

namespace pelora::client::files::testsupport {

namespace tw = pelora::testing::webdav;

// A manual monotonic clock for the client's watchdog.
struct ManualClock {
  // Atomic because the client may read the time on another thread while the test moves it.
  std::atomic<int64_t> ms{1'000'000};
  DavClock clock() {
    DavClock c;
    // Holds a pointer to this object, so the ManualClock has to outlive every client that was
    // given its clock.
    c.nowMs = [this] { return ms.load(); };
    c.manualWatchdog = true;
    return c;
  }
  void advanceSeconds(int64_t s) { ms += s * 1000; }
};

class ScriptedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    identity = tw::makeTestCert("Pelora");
    server = std::make_unique<tw::ScriptedDavServer>([this](const tw::DavRequestRecord& r) { return handle(r); },
                                                     identity.certPem);
  }
  // The server's callback uses the mutex and the handler, which are declared after the server and
  // so destroyed before it; it must be stopped while they still exist.
  void TearDown() override { server->stop(); }

  tw::DavReply handle(const tw::DavRequestRecord& request) {
    tw::DavHandler h;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Copied under the lock and run outside it, so a handler that blocks, as in a long poll,
      // holds up neither onRequest() nor other requests.
      h = handler;
    }
    return h ? h(request) : tw::DavReply::answer(404);
  }
  void onRequest(tw::DavHandler h) {
    std::lock_guard<std::mutex> lock(mutex);
    // Takes effect for later requests; one already running keeps its own copy.
    handler = std::move(h);
  }

  TDavConfig config() const {
    TDavConfig c;
    c.host = "127.0.0.1";
    c.port = server->port();
    c.clientCertPem = identity.certPem;
    c.clientKeyPem = identity.keyPem;
    c.hostCertPem = server->certPem();
    return c;
  }

  std::vector<tw::DavRequestRecord> requestsOf(const std::string& method) const {
    std::vector<tw::DavRequestRecord> out;
    for (auto& r : server->requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

  tw::TestCert identity;
  std::unique_ptr<tw::ScriptedDavServer> server;
  std::mutex mutex;
  tw::DavHandler handler;
};

// Runs a client call on its own thread.
template <class F>
std::future<TDavResult> runAsync(F f) {
  // The future's destructor waits for the call to end, so a test has to unblock a stuck call
  // before it returns.
  return std::async(std::launch::async, std::move(f));
}

inline bool ready(std::future<TDavResult>& f, std::chrono::milliseconds wait) {
  return f.wait_for(wait) == std::future_status::ready;
}

}  // namespace pelora::client::files::testsupport
