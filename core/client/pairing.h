// PIN pairing with a streaming host: each side learns the other's certificate
// and both prove they know the same four-digit PIN, which this client makes up
// and hands to its caller for delivery to the host through the service.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/client/crypto.h"

namespace pelora::client {

class IHostTransport;
struct ClientIdentity;

struct PairingCallbacks {
  std::function<void(const std::string&)> onPin;     // the PIN, once, before the first request
  std::function<void(const std::string&)> onPaired;  // the host certificate (PEM), on success
  std::function<void(const std::string&)> onFailed;  // a failure message, on the first failure
};

// The PIN made of two random bytes: (b0 * 256 + b1) mod 10000 as four digits;
// empty unless exactly two bytes are given.
std::string pinFromBytes(const crypto::Bytes& two);

// The host keeps one PIN and one pairing under way at a time. Callers in this
// process that pair with the same host take turns: each holds its turn across
// its look at the paired-host store, the pairing and the store's write, so
// the second finds the first one's pairing instead of spoiling it.
std::unique_lock<std::mutex> holdPairingTurn(const std::string& host);

class PairingManager {
 public:
  PairingManager(IHostTransport* transport, const ClientIdentity* identity, PairingCallbacks callbacks,
                 crypto::RandomSource random = crypto::randomBytes);

  // Runs the whole exchange on the calling thread; exactly one of onPaired
  // and onFailed has been called when it returns. Every failure also asks
  // the host to forget this client ("/unpair").
  void start();

 private:
  void phaseGetServerCert();
  void phaseClientChallenge();
  void phaseServerChallengeResp();
  void phaseClientPairingSecret();
  void phasePairChallenge();
  void fail(const std::string& message);
  void pair(const std::string& phrase, std::vector<std::pair<std::string, std::string>> pairs, bool tls,
            const std::function<void(bool, const std::string&)>& handler);

  IHostTransport* transport_;
  const ClientIdentity* identity_;
  PairingCallbacks callbacks_;
  crypto::RandomSource random_;
  crypto::Bytes salt_;
  crypto::Bytes key_;
  crypto::Bytes clientChallenge_;
  crypto::Bytes serverChallenge_;
  crypto::Bytes serverResponse_;
  crypto::Bytes clientSecret_;
  std::string hostCert_;
  crypto::Bytes hostCertSignature_;
  bool done_ = false;
};

}  // namespace pelora::client
