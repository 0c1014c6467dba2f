// pelora-fake-idp: the loopback fake of the identity provider.
//
//   pelora-fake-idp serve [--fixture PATH] [--port N] [--client-id ID]
//                         [--domain-file PATH] [--cert-file PATH]
//       Serves over TLS until SIGINT or SIGTERM. Prints "domain 127.0.0.1:N";
//       --domain-file writes that domain and --cert-file the certificate
//       (each through a temporary file and a rename).
//   pelora-fake-idp browse [--callback-over-ipv6] URL
//       The scripted browser: loads the authorize address and follows the
//       redirect to the loopback callback (with --callback-over-ipv6, to
//       localhost over IPv6 only). Trusts PELORA_TEST_CA_FILE.
//       Set BROWSER="pelora-fake-idp browse" for `pelora login`.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "testing/fake_idp/fake_idp.h"
#include "testing/kit/tool.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: pelora-fake-idp serve [--fixture PATH] [--port N] [--client-id ID] [--domain-file PATH] "
               "[--cert-file PATH]\n"
               "       pelora-fake-idp browse [--callback-over-ipv6] URL\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "browse") {
    const bool ipv6 = argc == 4 && std::string(argv[2]) == "--callback-over-ipv6";
    if (argc != 3 && !ipv6) return Usage();
    const char* ca = std::getenv("PELORA_TEST_CA_FILE");
    auto r = pelora::testing::Browse(argv[argc - 1], ca ? ca : "", ipv6);
    if (!r.error.empty()) {
      std::fprintf(stderr, "pelora-fake-idp browse: %s\n", r.error.c_str());
      return 1;
    }
    std::fprintf(stderr, "pelora-fake-idp browse: callback answered %d\n", r.callback_status);
    return 0;
  }
  if (mode != "serve") return Usage();

  pelora::testing::FakeIdpOptions options;
  std::string fixture, domain_file, cert_file;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--fixture")
      fixture = value;
    else if (arg == "--port")
      options.port = static_cast<uint16_t>(std::stoi(value));
    else if (arg == "--client-id")
      options.client_id = value;
    else if (arg == "--domain-file")
      domain_file = value;
    else if (arg == "--cert-file")
      cert_file = value;
    else
      return Usage();
  }
  if (!fixture.empty()) options.users = pelora::testing::LoadIdpUsers(fixture);
  if (options.users.empty()) options.users = {{"user-ada", "ada@example.com", "token-ada"}};

  pelora::testing::CatchStopSignals();
  try {
    pelora::testing::FakeIdp idp(options);
    idp.Start();
    if (!cert_file.empty()) pelora::testing::WriteFileAtomically(cert_file, idp.CertificatePem());
    if (!domain_file.empty()) pelora::testing::WriteFileAtomically(domain_file, idp.Domain() + "\n");
    std::cout << "domain " << idp.Domain() << std::endl;
    pelora::testing::WaitForStopSignal();
    idp.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelora-fake-idp: %s\n", e.what());
    return 1;
  }
  return 0;
}
