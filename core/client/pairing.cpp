/*
 * Pairs this client with a host through five requests, each sent from the reply handler of the one
 * before it. A key derived from a random salt and the PIN encrypts the challenges, and each side
 * commits to a secret by hash before revealing it. The members carry values from one phase to the
 * next, so the phases only work in their given order. A failed check ends the chain through fail,
 * and done_ lets just one outcome reach the caller. A separate per-host lock lets callers take
 * turns.
 */
#include "core/client/pairing.h"

#include <cstdio>
#include <map>
#include <memory>

#include "core/client/host_reply.h"
#include "core/client/host_transport.h"
#include "core/client/identity.h"
#include "core/client/util.h"

namespace pelora::client {

namespace {

// The reply must be accepted and also carry "paired" equal to "1"; an accepted reply without it
// counts as a rejection.
bool confirmed(const std::string& body) {
  const HostReply reply = parseHostReply(body);
  return reply.accepted() && replyChildText(reply, "paired") == "1";
}

crypto::Bytes textBytes(const std::string& s) { return crypto::Bytes(s.begin(), s.end()); }

// Copies the half-open range from..to without checking bounds, so callers test the size first.
crypto::Bytes slice(const crypto::Bytes& b, size_t from, size_t to) {
  return crypto::Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

std::string pinFromBytes(const crypto::Bytes& two) {
  if (two.size() != 2) return {};
  // Bytes 0x30 and 0x39 make 12345, which gives "2345"; bytes 0 and 7 give "0007", since the
  // padding keeps the PIN at four digits.
  const unsigned n = (unsigned{two[0]} * 256u + unsigned{two[1]}) % 10000u;
  char text[8];
  std::snprintf(text, sizeof text, "%04u", n);
  return text;
}

std::unique_lock<std::mutex> holdPairingTurn(const std::string& host) {
  // One per host, never freed: a pairing thread may still hold one at exit.
  static auto* turnsMutex = new std::mutex;
  static auto* turns = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::mutex* turn = nullptr;
  {
    // This lock covers only the map lookup. Waiting for a turn happens after it is released, so a
    // long pairing with one host does not hold up callers for another.
    std::lock_guard lock(*turnsMutex);
    auto& slot = (*turns)[host];
    if (!slot) slot = std::make_unique<std::mutex>();
    turn = slot.get();
  }
  // Blocks until the current holder's lock is destroyed or released. The map is never erased from
  // and holds pointers, so the mutex stays at the same address. A thread must not ask again for a
  // turn it already holds.
  return std::unique_lock(*turn);
}

PairingManager::PairingManager(IHostTransport* transport, const ClientIdentity* identity, PairingCallbacks callbacks,
                               crypto::RandomSource random)
    : transport_(transport), identity_(identity), callbacks_(std::move(callbacks)), random_(std::move(random)) {}

// Puts the fields common to the pairing requests in front of the phase's own pairs. The handlers
// capture this, so the manager must outlive the requests.
void PairingManager::pair(const std::string& phrase, std::vector<std::pair<std::string, std::string>> pairs, bool tls,
                          const std::function<void(bool, const std::string&)>& handler) {
  IHostTransport::Query query = {{"devicename", "Pelora"}, {"updateState", "1"}, {"phrase", phrase}};
  for (auto& p : pairs) query.push_back(std::move(p));
  transport_->get("/pair", query, tls, handler);
}

void PairingManager::start() {
  // This case cannot go through fail, which uses transport_ to send "/unpair".
  if (!transport_ || !identity_) {
    // Nothing to pair with; report it like any other failure.
    if (!done_) {
      done_ = true;
      if (callbacks_.onFailed) callbacks_.onFailed("Host is unreachable.");
    }
    return;
  }
  // An empty random source yields no bytes, which the length checks below turn into a failure. The
  // source is asked for 16 and 2 bytes here, then 16 in each of two later phases.
  auto draw = [this](int32_t n) { return random_ ? random_(n) : crypto::Bytes{}; };
  salt_ = draw(16);
  // A PIN is never made up of anything but fresh random bytes: a fixed
  // fallback would let anyone guess it.
  const std::string pin = pinFromBytes(draw(2));
  if (salt_.size() != 16) return fail("Failed to generate salt.");
  if (pin.size() != 4) return fail("Failed to generate PIN.");
  const crypto::Bytes hash = crypto::sha256(crypto::concatBytes({salt_, textBytes(pin)}));
  if (hash.size() < 16) return fail("Key derivation failed.");
  // The AES key is the first 16 of the 32 bytes of SHA-256 over the salt followed by the PIN
  // digits as text. The host gets the salt in the first request and needs the PIN to derive the
  // same key.
  key_ = slice(hash, 0, 16);
  if (callbacks_.onPin) callbacks_.onPin(pin);
  phaseGetServerCert();
}

void PairingManager::phaseGetServerCert() {
  pair("getservercert",
       {{"salt", util::HexEncode(salt_)}, {"clientcert", util::HexEncode(textBytes(identity_->certPem))}}, false,
       [this](bool ok, const std::string& body) {
         if (!ok) return fail("Host is unreachable.");
         if (!confirmed(body)) return fail("Host rejected pairing.");
         const std::string plain = replyChildText(parseHostReply(body), "plaincert");
         // An accepted reply without a certificate is reported as a pairing already under way.
         if (plain.empty()) return fail("Host is already pairing.");
         const crypto::Bytes certBytes = util::HexDecode(plain);
         hostCert_.assign(certBytes.begin(), certBytes.end());
         // The signature value is kept for the hash check in phaseServerChallengeResp; an empty
         // one also shows that the certificate is unusable.
         hostCertSignature_ = crypto::certSignature(hostCert_);
         if (hostCertSignature_.empty()) return fail("Invalid host certificate.");
         // The transport gets the certificate before the last phase, the one request made with tls
         // set.
         transport_->setServerCert(hostCert_);
         phaseClientChallenge();
       });
}

void PairingManager::phaseClientChallenge() {
  clientChallenge_ = random_ ? random_(16) : crypto::Bytes{};
  const crypto::Bytes encrypted =
      clientChallenge_.size() == 16 ? crypto::aesEcbEncrypt(clientChallenge_, key_) : crypto::Bytes{};
  if (encrypted.empty()) return fail("Challenge encryption failed.");
  pair("clientchallenge", {{"clientchallenge", util::HexEncode(encrypted)}}, false,
       [this](bool ok, const std::string& body) {
         if (!ok) return fail("Host is unreachable.");
         if (!confirmed(body)) return fail("Host rejected clientchallenge.");
         const crypto::Bytes decrypted =
             crypto::aesEcbDecrypt(util::HexDecode(replyChildText(parseHostReply(body), "challengeresponse")), key_);
         // The decrypted reply holds a 32-byte hash, checked once the host reveals its secret, and
         // then the host's 16-byte challenge.
         if (decrypted.size() < 48) return fail("Short challenge-response.");
         serverResponse_ = slice(decrypted, 0, 32);
         serverChallenge_ = slice(decrypted, 32, 48);
         phaseServerChallengeResp();
       });
}

void PairingManager::phaseServerChallengeResp() {
  clientSecret_ = random_ ? random_(16) : crypto::Bytes{};
  crypto::Bytes encrypted;
  if (clientSecret_.size() == 16) {
    // This hash commits the client to clientSecret_, which is revealed only in the next phase. It
    // also binds the host's challenge and this client's certificate signature.
    const crypto::Bytes answer =
        crypto::sha256(crypto::concatBytes({serverChallenge_, identity_->certSignature, clientSecret_}));
    encrypted = crypto::aesEcbEncrypt(answer, key_);
  }
  if (encrypted.empty()) return fail("Response encryption failed.");
  pair("serverchallengeresp", {{"serverchallengeresp", util::HexEncode(encrypted)}}, false,
       [this](bool ok, const std::string& body) {
         if (!ok) return fail("Host is unreachable.");
         if (!confirmed(body)) return fail("Host rejected serverchallengeresp.");
         const crypto::Bytes secret = util::HexDecode(replyChildText(parseHostReply(body), "pairingsecret"));
         if (secret.size() < 16) return fail("Short pairing-secret.");
         const crypto::Bytes serverSecret = slice(secret, 0, 16);
         const crypto::Bytes serverSignature = slice(secret, 16, secret.size());
         // The signature shows that the secret was signed with the private key of the certificate
         // received in the first phase.
         if (!crypto::rsaSha256Verify(serverSecret, serverSignature, hostCert_))
           return fail("Host authenticity check failed (MITM).");
         const crypto::Bytes expected =
             crypto::sha256(crypto::concatBytes({clientChallenge_, hostCertSignature_, serverSecret}));
         // The host sent this hash encrypted before revealing its secret. A host that used another
         // PIN has another key, so its decrypted hash does not match the one computed here.
         if (expected != serverResponse_) return fail("Incorrect PIN.");
         phaseClientPairingSecret();
       });
}

// Runs only after the host has passed both checks, so the client's secret is not sent to a host
// that failed them. The signature lets the host tie the secret to the certificate sent in the
// first phase.
void PairingManager::phaseClientPairingSecret() {
  const crypto::Bytes signature = crypto::rsaSha256Sign(clientSecret_, identity_->keyPem);
  if (signature.empty()) return fail("Secret signing failed.");
  pair("clientpairingsecret",
       {{"clientpairingsecret", util::HexEncode(crypto::concatBytes({clientSecret_, signature}))}}, false,
       [this](bool ok, const std::string& body) {
         if (!ok) return fail("Host is unreachable.");
         if (!confirmed(body)) return fail("Host rejected clientpairingsecret.");
         phasePairChallenge();
       });
}

void PairingManager::phasePairChallenge() {
  pair("pairchallenge", {}, true, [this](bool ok, const std::string& body) {
    if (!ok) return fail("Secure connection to host failed.");
    if (!confirmed(body)) return fail("Final pairing check failed.");
    // Setting done_ before the callback means a later fail neither reports a second outcome nor
    // sends "/unpair" for a finished pairing.
    if (done_) return;
    done_ = true;
    if (callbacks_.onPaired) callbacks_.onPaired(hostCert_);
  });
}

// Only the first failure counts. The reply to "/unpair" is ignored, so the caller gets the
// original message whatever the host answers. Nothing resets done_, so each attempt needs a new
// manager.
void PairingManager::fail(const std::string& message) {
  if (done_) return;
  done_ = true;
  transport_->get("/unpair", {}, false, [](bool, const std::string&) {});
  if (callbacks_.onFailed) callbacks_.onFailed(message);
}

}  // namespace pelora::client
