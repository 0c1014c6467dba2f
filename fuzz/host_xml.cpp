// The streaming host's XML replies: the common envelope, server information, the application list,
// a launch reply (through a transport that answers with the input) and a resolution text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/client/host_api.h"
#include "core/client/host_reply.h"
#include "core/client/host_transport.h"

namespace {

using namespace pelora::client;
using namespace pelora::linux_client;

class AnsweringTransport : public IHostTransport {
 public:
  explicit AnsweringTransport(const std::string& body) : body_(body) {}
  void get(const std::string&, const Query&, bool, Callback callback) override { callback(!body_.empty(), body_); }
  void setServerCert(const std::string&) override {}

 private:
  const std::string& body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const HostReply reply = parseHostReply(body);
  (void)replyChildren(reply, "App");
  (void)replyChildText(reply, "sessionUrl0");
  (void)parseServerInfo(body);
  (void)parseAppList(body);
  (void)parseResolution(body);

  AnsweringTransport transport(body);
  const auto fixedRandom = [](int32_t n) { return crypto::Bytes(static_cast<size_t>(n), 0x5a); };
  (void)launchApp(&transport, "127.0.0.1", HostPorts{}, 1, LaunchResolution{}, audio::SurroundMode::Stereo, false,
                  10000, fixedRandom);
  return 0;
}
