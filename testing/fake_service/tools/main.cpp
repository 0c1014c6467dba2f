// pelora-fake-service: runs the loopback fake of the service until it gets
// SIGINT or SIGTERM.
//
//   pelora-fake-service [--fixture PATH] [--tls] [--default-port N] [--eu-port N]
//                       [--port-file PATH] [--cert-file PATH]
//
// It prints "default <base url>" and "eu <base url>" on standard output once
// both hosts listen; --port-file also writes {"default": url, "eu": url} (through
// a temporary file, so a reader never sees half of it) and --cert-file the
// TLS certificate for clients to trust.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "testing/fake_service/fake_service.h"
#include "testing/kit/tool.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: pelora-fake-service [--fixture PATH] [--tls] [--default-port N] [--eu-port N]\n"
               "                           [--port-file PATH] [--cert-file PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pelora::testing::FakeServiceOptions options;
  options.fixture_path = pelora::testing::DefaultFixturePath();
  std::string port_file, cert_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--fixture")
        options.fixture_path = value();
      else if (arg == "--tls")
        options.tls = true;
      else if (arg == "--default-port")
        options.default_port = static_cast<uint16_t>(std::stoi(value()));
      else if (arg == "--eu-port")
        options.eu_port = static_cast<uint16_t>(std::stoi(value()));
      else if (arg == "--port-file")
        port_file = value();
      else if (arg == "--cert-file")
        cert_file = value();
      else if (arg == "--help" || arg == "-h")
        return Usage(), 0;
      else
        return Usage();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pelora-fake-service: %s\n", e.what());
      return Usage();
    }
  }

  pelora::testing::CatchStopSignals();
  try {
    pelora::testing::FakeService service(options);
    service.Start();
    if (!cert_file.empty()) pelora::testing::WriteFileAtomically(cert_file, service.CertificatePem());
    if (!port_file.empty()) {
      pelora::testing::WriteFileAtomically(
          port_file, "{\"default\": \"" + service.DefaultBaseUrl() + "\", \"eu\": \"" + service.EuBaseUrl() + "\"}\n");
    }
    std::cout << "default " << service.DefaultBaseUrl() << "\n"
              << "eu " << service.EuBaseUrl() << std::endl;
    pelora::testing::WaitForStopSignal();
    service.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelora-fake-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
