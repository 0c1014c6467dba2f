// The host side of PIN pairing ("/pair" with its five phrases) and of "/unpair".
#pragma once

#include <string>

#include "testing/streamhost/host_crypto.h"
#include "testing/streamhost/host_state.h"

namespace pelora::testing::streamhost {

// What the HTTP layer does with a request.
struct HostAnswer {
  enum class Action { Answer, Drop, NeverAnswer };
  Action action = Action::Answer;
  int httpStatus = 200;
  std::string body;
};

// Runs one "/pair" request against the state. tlsClientCertPem is the
// certificate the client showed on a TLS connection (empty over plain HTTP).
HostAnswer handlePair(HostState& state, const RecordedRequest& request, const hostcrypto::CertAndKey& hostIdentity);
HostAnswer handleUnpair(HostState& state);

}  // namespace pelora::testing::streamhost
