// The test streaming host's state: what the client did (recorded requests,
// paired client certificates, the launched session with its key and ports)
// and the switches that make it fail on purpose. Everything sits in one
// record behind one mutex; tests and later host parts (RTSP, control) read
// and change it through with().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelora::testing::streamhost {

// One failure per pairing phase, in the order the phases run.
enum class PairFault {
  None,
  GetServerCertDrop,     // phase 1: close the connection without an answer
  GetServerCertReject,   // phase 1: paired 0
  GetServerCertNoCert,   // phase 1: paired 1 but no "plaincert" (another pairing is under way)
  GetServerCertBadCert,  // phase 1: "plaincert" that is not a certificate
  NoPin,                 // phase 1: the PIN never reaches the host; it gives up and answers paired 0
  ClientChallengeDrop,   // phase 2
  ClientChallengeReject,
  ClientChallengeShort,     // phase 2: a challenge response of 32 bytes instead of 48
  WrongPin,                 // the host derives its key from another PIN
  ServerChallengeRespDrop,  // phase 3
  ServerChallengeRespReject,
  ServerChallengeRespShort,       // phase 3: a pairing secret of 15 bytes
  ServerChallengeRespForeignKey,  // phase 3: secret signed with a key that is not the certificate's
  ClientPairingSecretDrop,        // phase 4
  ClientPairingSecretReject,
  PairChallengeDrop,    // phase 5 (TLS): close the connection
  PairChallengeReject,  // phase 5: paired 0
};

// How one request path misbehaves.
enum class RequestFault {
  None,
  Drop,           // close the connection without an answer
  NeverAnswer,    // read the request and stay silent until the client leaves or the host stops
  ErrorStatus,    // XML status_code 401 (HTTP 200)
  HttpNotFound,   // HTTP status 404 with the normal XML body
  NotXml,         // a body that is not XML
  EmptyBody,      // Content-Length: 0
  TruncatedBody,  // announces more bytes than it sends, then closes
  NoSessionUrl,   // launch: a 200 reply without "sessionUrl0"
};

// How replies are framed on the wire.
enum class ReplyFraming { ContentLength, ContentLengthUpperCase, Chunked, UntilClose };

struct HostAppEntry {
  int id = 0;
  std::string title;
  bool hdr = false;
};

// What a successful "/launch" handed over; the RTSP and control side of the
// host reads the key, key id and ports from here.
struct LaunchedSession {
  int appId = 0;
  int width = 0;
  int height = 0;
  int fps = 0;
  std::vector<uint8_t> key;  // "rikey"
  uint32_t keyId = 0;        // "rikeyid" as given (a signed decimal on the wire)
  uint32_t surroundAudioInfo = 0;
  bool reflow = false;
  std::string sessionUrl;  // what the host answered in "sessionUrl0"
};

struct RecordedRequest {
  bool tls = false;
  std::string target;                                      // raw, as received
  std::string path;                                        // before '?'
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string clientCertPem;                               // TLS client certificate, when shown

  std::string param(const std::string& key) const;
  bool has(const std::string& key) const;
};

// The host's half of a pairing under way.
struct PairingSession {
  int phase = 0;  // the last phase that succeeded (0: none)
  std::string pin;
  std::vector<uint8_t> key;
  std::string clientCertPem;
  std::vector<uint8_t> clientCertSignature;
  std::vector<uint8_t> clientChallenge;
  std::vector<uint8_t> serverChallenge;
  std::vector<uint8_t> serverSecret;
  std::vector<uint8_t> clientAnswer;  // phase 3's hash, checked once the client's secret arrives
};

struct HostData {
  // switches
  PairFault pairFault = PairFault::None;
  std::map<std::string, RequestFault> requestFaults;  // by path ("/serverinfo", "/pair", ...)
  ReplyFraming framing = ReplyFraming::ContentLength;
  bool encryptedRtsp = false;  // answer "rtspenc://" instead of "rtsp://"
  std::chrono::milliseconds pinTimeout{30'000};

  // description
  std::string hostname = "pelora-test-host";
  std::string uniqueId = "0123456789ABCDEF";
  uint16_t rtspPort = 48010;
  uint16_t filesPort = 0;
  std::vector<HostAppEntry> apps = {{1, "Desktop", false}};

  // what happened
  std::vector<RecordedRequest> requests;
  std::vector<std::string> pairedClients;  // PEM certificates
  std::optional<PairingSession> pairing;
  std::optional<std::string> pendingPin;  // delivered by the service, taken by phase 1
  std::optional<LaunchedSession> session;
  int unpairCount = 0;
  int cancelCount = 0;
};

class HostState {
 public:
  template <typename F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(data_);
  }
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(data_);
  }

  // The service's side: hand the PIN the client made to the host.
  void submitPin(const std::string& pin);
  // Phase 1 waits for the PIN; empty after the host's PIN time-out or stop().
  std::optional<std::string> takePin();
  // A request is waiting in takePin (so a test can deliver the PIN late).
  bool waitForPinRequest(std::chrono::milliseconds timeout);

  // Blocks a "never answer" request until the host stops.
  void waitForStop();
  void stop();

  // Convenience readers.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  int unpairCount() const;
  bool isPaired(const std::string& certPem) const;
  std::optional<LaunchedSession> session() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  HostData data_;
  bool stopped_ = false;
  int pinWaiters_ = 0;
};

}  // namespace pelora::testing::streamhost
