// A test streaming host on loopback and a client identity in a temporary
// per-user folder (LOCALAPPDATA points at it) for the host-access tests.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/client/host_transport.h"
#include "core/client/identity.h"
#include "core/client/pairing.h"
#include "core/client/util.h"
#include "testing/streamhost/host_http.h"

namespace access_test {

namespace fs = std::filesystem;
namespace sh = pelora::testing::streamhost;
using pelora::client::ClientIdentity;
using pelora::client::HostTransportLimits;
using pelora::linux_client::AsioHostTransport;

inline fs::path makeTempFolder() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("pelora-access-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

struct PairOutcome {
  std::string pin;
  std::optional<std::string> pairedCert;
  std::optional<std::string> failure;
  int pinCalls = 0;
  int pairedCalls = 0;
  int failedCalls = 0;
};

class AccessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempFolder();
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    host_.start();
    identity_ = ClientIdentity::loadOrCreate(pelora::client::util::AppDataDir());
    ASSERT_TRUE(identity_);
  }
  void TearDown() override {
    host_.stop();
    ::unsetenv("LOCALAPPDATA");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path dataDir() const { return pelora::client::util::AppDataDir(); }

  std::unique_ptr<AsioHostTransport> transport(HostTransportLimits limits = {}) {
    return std::make_unique<AsioHostTransport>("127.0.0.1", host_.httpPort(), host_.httpsPort(), identity_.get(),
                                               limits);
  }

  // Runs one pairing; the PIN travels to the host as the service would carry it.
  PairOutcome pair(AsioHostTransport& t,
                   pelora::client::crypto::RandomSource random = pelora::client::crypto::randomBytes) {
    PairOutcome out;
    pelora::client::PairingCallbacks cb;
    cb.onPin = [&](const std::string& pin) {
      ++out.pinCalls;
      out.pin = pin;
      host_.state().submitPin(pin);
    };
    cb.onPaired = [&](const std::string& cert) {
      ++out.pairedCalls;
      out.pairedCert = cert;
    };
    cb.onFailed = [&](const std::string& message) {
      ++out.failedCalls;
      out.failure = message;
    };
    pelora::client::PairingManager manager(&t, identity_.get(), std::move(cb), std::move(random));
    manager.start();
    return out;
  }

  // Pairs and stores the host as the connect flow does.
  void pairAndStore(AsioHostTransport& t) {
    PairOutcome out = pair(t);
    ASSERT_TRUE(out.pairedCert) << out.failure.value_or("");
    pelora::client::PairedHostStore store(dataDir());
    ASSERT_TRUE(store.upsert({"127.0.0.1", "Pelora host", *out.pairedCert}));
  }

  template <typename F>
  void setHost(F&& f) {
    host_.state().with([&](sh::HostData& d) {
      f(d);
      return 0;
    });
  }

  fs::path root_;
  sh::StreamHost host_;
  std::unique_ptr<ClientIdentity> identity_;
};

// Fetches a path and returns (ok, body).
inline std::pair<bool, std::string> fetch(pelora::client::IHostTransport& t, const std::string& path, bool tls,
                                          const pelora::client::IHostTransport::Query& q = {}) {
  std::pair<bool, std::string> r{false, "unset"};
  int calls = 0;
  t.get(path, q, tls, [&](bool ok, const std::string& body) {
    ++calls;
    r = {ok, body};
  });
  EXPECT_EQ(calls, 1);
  return r;
}

}  // namespace access_test
