// The host's half of PIN pairing.
//
// What the client sends, and so what the host checks, phase by phase (every
// request carries "uniqueid", "uuid", "devicename" and "updateState" first):
//
//  1. "getservercert" (plain): "salt" = 16 bytes as hex, "clientcert" = the
//     client's certificate PEM as hex.
//     - salt decodes to exactly 16 bytes; clientcert decodes to a certificate
//       that has a signature value;
//     - no other client is waiting for its PIN (else: paired 1 without
//       "plaincert"); a pairing abandoned after phase 1 gives way;
//     - the PIN arrives through the service within the PIN time-out (else
//       paired 0).
//     key = first 16 bytes of SHA-256(salt || the PIN's four ASCII digits).
//     Answer: paired 1, "plaincert" = the host certificate PEM as hex.
//  2. "clientchallenge" (plain): 16 bytes, AES-128-ECB under key, as hex.
//     - phase 1 succeeded; the value decodes to exactly 16 bytes.
//     The host draws serverSecret and serverChallenge (16 bytes each) and
//     answers "challengeresponse" = ECB(SHA-256(clientChallenge ||
//     hostCertSignature || serverSecret) || serverChallenge) = 48 bytes.
//  3. "serverchallengeresp" (plain): ECB(SHA-256(serverChallenge ||
//     clientCertSignature || clientSecret)) = 32 bytes, as hex.
//     - phase 2 succeeded; the value decodes to exactly 32 bytes.
//     The hash cannot be checked before the client's secret is known, so the
//     host keeps it and answers "pairingsecret" = serverSecret || RSA-SHA-256
//     signature of serverSecret with the host's key.
//  4. "clientpairingsecret" (plain): clientSecret (16 bytes) || RSA-SHA-256
//     signature of clientSecret with the client's key, as hex.
//     - phase 3 succeeded; at least 17 bytes;
//     - the signature verifies with the certificate of phase 1;
//     - SHA-256(serverChallenge || clientCertSignature || clientSecret)
//       equals the hash of phase 3 (a client with another PIN fails here).
//     On success the client certificate becomes a paired client.
//  5. "pairchallenge" (TLS): no further pairs.
//     - phase 4 succeeded; the TLS client certificate is the one of phase 1.
//     Answer paired 1; the pairing is complete.
//
// Any failed check answers paired 0 and forgets the pairing under way; a
// phrase out of order does the same. "/unpair" forgets every paired client
// (they all share the client's fixed unique id) and any pairing under way.
#include "testing/streamhost/host_pairing.h"

#include "testing/streamhost/host_xml.h"

namespace pelora::testing::streamhost {

namespace hc = hostcrypto;

namespace {

HostAnswer answer(const std::string& children) {
  return HostAnswer{HostAnswer::Action::Answer, 200, xmlRoot(200, children)};
}
HostAnswer paired(bool yes, const std::string& more = {}) {
  return answer(xmlElement("paired", yes ? "1" : "0") + more);
}
HostAnswer drop() { return HostAnswer{HostAnswer::Action::Drop, 0, {}}; }

const hc::CertAndKey& foreignIdentity() {
  static const hc::CertAndKey id = hc::makeSelfSigned("not the host");
  return id;
}

// Ends the pairing under way and answers paired 0.
HostAnswer refuse(HostState& state) {
  state.with([](HostData& d) { d.pairing.reset(); });
  return paired(false);
}

HostAnswer getServerCert(HostState& state, const RecordedRequest& req, const hc::CertAndKey& host, PairFault fault) {
  if (fault == PairFault::GetServerCertDrop) return drop();
  if (fault == PairFault::GetServerCertReject) return paired(false);
  if (fault == PairFault::GetServerCertNoCert) return paired(true);

  const hc::Bytes salt = hc::unhex(req.param("salt"));
  const hc::Bytes certBytes = hc::unhex(req.param("clientcert"));
  const std::string clientCert(certBytes.begin(), certBytes.end());
  const hc::Bytes clientSig = hc::signatureOf(clientCert);
  if (salt.size() != 16 || clientSig.empty()) return paired(false);

  // Another client waiting for its PIN makes this one wait its turn; a
  // pairing that got further and was abandoned gives way to a new one.
  const bool busy = state.with([](HostData& d) {
    if (d.pairing && d.pairing->phase == 0) return true;
    d.pairing.emplace();
    return false;
  });
  if (busy) return paired(true);  // no certificate: "already pairing"

  std::optional<std::string> pin;
  if (fault != PairFault::NoPin) pin = state.takePin();
  if (!pin || pin->size() != 4) return refuse(state);
  std::string used = *pin;
  if (fault == PairFault::WrongPin) used[3] = used[3] == '9' ? '0' : static_cast<char>(used[3] + 1);
  const hc::Bytes pinBytes = hc::bytesOf(used);
  hc::Bytes key = hc::sha256(hc::cat({&salt, &pinBytes}));
  key.resize(16);

  state.with([&](HostData& d) {
    if (!d.pairing) d.pairing.emplace();
    d.pairing->phase = 1;
    d.pairing->pin = *pin;
    d.pairing->key = key;
    d.pairing->clientCertPem = clientCert;
    d.pairing->clientCertSignature = clientSig;
  });
  const std::string plain = fault == PairFault::GetServerCertBadCert ? "this is not a certificate" : host.certPem;
  return paired(true, xmlElement("plaincert", hc::hex(hc::bytesOf(plain))));
}

HostAnswer clientChallenge(HostState& state, const RecordedRequest& req, const hc::CertAndKey& host, PairFault fault) {
  if (fault == PairFault::ClientChallengeDrop) return drop();
  if (fault == PairFault::ClientChallengeReject) return refuse(state);
  auto session = state.with([](HostData& d) { return d.pairing; });
  if (!session || session->phase != 1) return refuse(state);
  const hc::Bytes challenge = hc::ecb(hc::unhex(req.param("clientchallenge")), session->key, false);
  if (challenge.size() != 16) return refuse(state);

  const hc::Bytes serverSecret = hc::random(16), serverChallenge = hc::random(16);
  const hc::Bytes hostSig = hc::signatureOf(host.certPem);
  const hc::Bytes response = hc::sha256(hc::cat({&challenge, &hostSig, &serverSecret}));
  hc::Bytes plain = hc::cat({&response, &serverChallenge});
  if (fault == PairFault::ClientChallengeShort) plain.resize(32);
  const hc::Bytes encrypted = hc::ecb(plain, session->key, true);
  state.with([&](HostData& d) {
    d.pairing->phase = 2;
    d.pairing->clientChallenge = challenge;
    d.pairing->serverSecret = serverSecret;
    d.pairing->serverChallenge = serverChallenge;
  });
  return paired(true, xmlElement("challengeresponse", hc::hex(encrypted)));
}

HostAnswer serverChallengeResp(HostState& state, const RecordedRequest& req, const hc::CertAndKey& host,
                               PairFault fault) {
  if (fault == PairFault::ServerChallengeRespDrop) return drop();
  if (fault == PairFault::ServerChallengeRespReject) return refuse(state);
  auto session = state.with([](HostData& d) { return d.pairing; });
  if (!session || session->phase != 2) return refuse(state);
  const hc::Bytes hash = hc::ecb(hc::unhex(req.param("serverchallengeresp")), session->key, false);
  if (hash.size() != 32) return refuse(state);
  state.with([&](HostData& d) {
    d.pairing->phase = 3;
    d.pairing->clientAnswer = hash;
  });
  hc::Bytes secret = session->serverSecret;
  const std::string& signer =
      fault == PairFault::ServerChallengeRespForeignKey ? foreignIdentity().keyPem : host.keyPem;
  const hc::Bytes signature = hc::sign(secret, signer);
  hc::Bytes out = hc::cat({&secret, &signature});
  if (fault == PairFault::ServerChallengeRespShort) out.resize(15);
  return paired(true, xmlElement("pairingsecret", hc::hex(out)));
}

HostAnswer clientPairingSecret(HostState& state, const RecordedRequest& req, PairFault fault) {
  if (fault == PairFault::ClientPairingSecretDrop) return drop();
  if (fault == PairFault::ClientPairingSecretReject) return refuse(state);
  auto session = state.with([](HostData& d) { return d.pairing; });
  if (!session || session->phase != 3) return refuse(state);
  const hc::Bytes value = hc::unhex(req.param("clientpairingsecret"));
  if (value.size() < 17) return refuse(state);
  const hc::Bytes clientSecret(value.begin(), value.begin() + 16);
  const hc::Bytes signature(value.begin() + 16, value.end());
  if (!hc::verify(clientSecret, signature, session->clientCertPem)) return refuse(state);
  const hc::Bytes expected =
      hc::sha256(hc::cat({&session->serverChallenge, &session->clientCertSignature, &clientSecret}));
  if (expected != session->clientAnswer) return refuse(state);
  state.with([&](HostData& d) {
    d.pairing->phase = 4;
    d.pairedClients.push_back(session->clientCertPem);
  });
  return paired(true);
}

HostAnswer pairChallenge(HostState& state, const RecordedRequest& req, PairFault fault) {
  if (fault == PairFault::PairChallengeDrop) return drop();
  if (fault == PairFault::PairChallengeReject) return refuse(state);
  auto session = state.with([](HostData& d) { return d.pairing; });
  if (!req.tls || !session || session->phase != 4 || !hc::sameCertificate(req.clientCertPem, session->clientCertPem))
    return refuse(state);
  state.with([](HostData& d) { d.pairing.reset(); });
  return paired(true);
}

}  // namespace

HostAnswer handlePair(HostState& state, const RecordedRequest& req, const hc::CertAndKey& host) {
  const PairFault fault = state.with([](HostData& d) { return d.pairFault; });
  if (req.param("uniqueid").empty()) return paired(false);
  const std::string phrase = req.param("phrase");
  if (phrase == "getservercert") return getServerCert(state, req, host, fault);
  if (phrase == "clientchallenge") return clientChallenge(state, req, host, fault);
  if (phrase == "serverchallengeresp") return serverChallengeResp(state, req, host, fault);
  if (phrase == "clientpairingsecret") return clientPairingSecret(state, req, fault);
  if (phrase == "pairchallenge") return pairChallenge(state, req, fault);
  return refuse(state);
}

HostAnswer handleUnpair(HostState& state) {
  state.with([](HostData& d) {
    ++d.unpairCount;
    d.pairedClients.clear();
    d.pairing.reset();
  });
  return answer({});
}

}  // namespace pelora::testing::streamhost
