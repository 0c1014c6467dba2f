/*
 * Turns a host's XML replies into plain structs and builds the request that starts a streaming
 * session. Each reply goes through parseHostReply first; the field readers then work on the parsed
 * tree with number readers that stop at the first non-digit and do not throw. Requests go through
 * a transport that hands its result to a callback, and the callbacks here write to locals of the
 * calling function, so the transport must run them before get returns. Failures come back as
 * default-constructed values, empty lists or an error string.
 */
#include "core/client/host_api.h"

#include <cctype>

#include "core/client/host_reply.h"
#include "core/client/host_transport.h"
#include "core/client/util.h"

namespace pelora::client {

namespace {

// Decimal with optional leading white space; stops at the first non-digit;
// no digits give 0. Wraps like an unsigned 64-bit number would.
uint64_t readUnsigned(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  uint64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  return v;
}

// Like readUnsigned, but takes a minus sign and saturates instead of wrapping.
int64_t readSigned(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Checked before each digit is added, so v * 10 + 9 still fits in INT64_MAX and the negation
    // at the end cannot overflow. The limit is 922337203685477579: one more digit after a larger v
    // returns the extreme at once, whatever that digit is.
    if (v > (static_cast<uint64_t>(INT64_MAX) - 9) / 10) return negative ? INT64_MIN : INT64_MAX;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Clamps rather than truncates: "5000000000" gives 2147483647, not the low 32 bits.
int32_t readInt32(const std::string& text) {
  const int64_t v = readSigned(text);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A missing child gives an empty string, because pugixml's null handles can be queried; the number
// readers then turn that into 0.
std::string childText(const pugi::xml_node& node, const char* name) { return node.child(name).text().as_string(); }

}  // namespace

// The reply stays invalid when the XML does not parse or has no <root> element.
HostReply parseHostReply(const std::string& body) {
  HostReply reply;
  auto doc = std::make_shared<pugi::xml_document>();
  const pugi::xml_parse_result parsed = doc->load_buffer(body.data(), body.size());
  if (!parsed) return reply;
  pugi::xml_node root = doc->child("root");
  if (!root) return reply;
  // Nodes are only handles into the document, so the reply keeps the document alive next to its
  // root. Moving the shared pointer leaves the document where it is, and `root` stays good.
  reply.document = std::move(doc);
  reply.root = root;
  reply.valid = true;
  pugi::xml_attribute code = root.attribute("status_code");
  // A root without a status_code gets -1, which keeps it distinct from a code of 0.
  reply.statusCode = code ? readInt32(code.value()) : -1;
  reply.statusMessage = root.attribute("status_message").value();
  return reply;
}

// Direct children of the root with this name, in document order. The nodes point into the reply's
// document, so they must not be used after the last owner of that document is gone.
std::vector<pugi::xml_node> replyChildren(const HostReply& reply, const std::string& name) {
  std::vector<pugi::xml_node> out;
  if (!reply.valid) return out;
  for (pugi::xml_node n = reply.root.child(name.c_str()); n; n = n.next_sibling(name.c_str())) out.push_back(n);
  return out;
}

std::string replyChildText(const HostReply& reply, const std::string& name) {
  if (!reply.valid) return {};
  return reply.root.child(name.c_str()).text().as_string();
}

HostInfo parseServerInfo(const std::string& body) {
  HostInfo info;
  const HostReply reply = parseHostReply(body);
  if (!reply.accepted()) return info;
  info.valid = true;
  info.hostname = replyChildText(reply, "hostname");
  info.uniqueId = replyChildText(reply, "uniqueid");
  info.mac = replyChildText(reply, "mac");
  info.appVersion = replyChildText(reply, "appversion");
  info.gfeVersion = replyChildText(reply, "GfeVersion");
  info.gpuType = replyChildText(reply, "gputype");
  info.state = replyChildText(reply, "state");
  info.currentApp = replyChildText(reply, "currentapp");
  info.paired = replyChildText(reply, "PairStatus") == "1";
  // An absent or empty port element leaves the default that HostInfo was constructed with, rather
  // than overwriting it with 0.
  if (auto t = replyChildText(reply, "HttpsPort"); !t.empty()) info.httpsPort = static_cast<uint16_t>(readUnsigned(t));
  if (auto t = replyChildText(reply, "FilesPort"); !t.empty()) info.filesPort = static_cast<uint16_t>(readUnsigned(t));
  info.serverCodecModeSupport = readUnsigned(replyChildText(reply, "ServerCodecModeSupport"));
  info.maxLumaPixelsHevc = readSigned(replyChildText(reply, "MaxLumaPixelsHEVC"));
  for (const auto& mode : replyChildren(reply, "DisplayMode")) {
    info.displayModes.push_back(HostDisplayMode{readInt32(childText(mode, "Width")),
                                                readInt32(childText(mode, "Height")),
                                                readInt32(childText(mode, "RefreshRate"))});
  }
  return info;
}

}  // namespace pelora::client

namespace pelora::linux_client {

using pelora::client::IHostTransport;

std::vector<HostApp> parseAppList(const std::string& body) {
  std::vector<HostApp> apps;
  const auto reply = pelora::client::parseHostReply(body);
  if (!reply.accepted()) return apps;
  for (const auto& node : pelora::client::replyChildren(reply, "App")) {
    HostApp app;
    app.id = pelora::client::childText(node, "ID");
    app.title = pelora::client::childText(node, "AppTitle");
    app.hdrSupported = pelora::client::readInt32(pelora::client::childText(node, "IsHdrSupported")) == 1;
    // An entry without an ID is dropped; one without a title is kept.
    if (!app.id.empty()) apps.push_back(std::move(app));
  }
  return apps;
}

pelora::client::HostInfo HostClient::serverInfo(bool tls) {
  pelora::client::HostInfo info;
  if (!transport_) return info;
  // `info` is captured by reference, and a failed request leaves it as constructed.
  transport_->get("/serverinfo", {}, tls, [&](bool ok, const std::string& body) {
    if (ok) info = pelora::client::parseServerInfo(body);
  });
  return info;
}

std::vector<HostApp> HostClient::appList() {
  std::vector<HostApp> apps;
  if (!transport_) return apps;
  transport_->get("/applist", {}, true, [&](bool ok, const std::string& body) {
    if (ok) apps = parseAppList(body);
  });
  return apps;
}

// Channel count and speaker mask; the mask has one bit set per channel (0x63F has eight). Other
// modes fall back to stereo.
std::pair<uint32_t, uint32_t> surroundChannels(audio::SurroundMode mode) {
  switch (mode) {
    case audio::SurroundMode::Surround51:
      return {6, 0x3F};
    case audio::SurroundMode::Surround71:
      return {8, 0x63F};
    default:
      return {2, 0x3};
  }
}

// Reads "1920x1080" as 1920 and 1080. Text after the height's digits is ignored, so "1280x720x60"
// gives 1280 by 720, while "1920x" reads a height of 0 and returns the default.
LaunchResolution parseResolution(const std::string& text) {
  const LaunchResolution fallback;
  const size_t x = text.find('x');
  if (text.empty() || x == std::string::npos) return fallback;
  const int32_t w = pelora::client::readInt32(text.substr(0, x));
  const int32_t h = pelora::client::readInt32(text.substr(x + 1));
  if (w >= 1 && h >= 1) return LaunchResolution{w, h};
  return fallback;
}

LaunchResult launchApp(IHostTransport* transport, const std::string& host, const pelora::client::HostPorts& ports,
                       int32_t appId, const LaunchResolution& resolution, audio::SurroundMode surround, bool reflow,
                       int32_t bitrateKbps) {
  return launchApp(transport, host, ports, appId, resolution, surround, reflow, bitrateKbps,
                   pelora::client::crypto::randomBytes);
}

// Does the work for both overloads; the random source is a parameter so that a caller can supply
// its own. It is asked for 16 bytes, then for 4.
LaunchResult launchApp(IHostTransport* transport, const std::string& host, const pelora::client::HostPorts& ports,
                       int32_t appId, const LaunchResolution& resolution, audio::SurroundMode surround, bool reflow,
                       int32_t bitrateKbps, const pelora::client::crypto::RandomSource& random) {
  LaunchResult result;
  // The key id travels in the clear inside the launch address, so it is
  // drawn on its own rather than taken from the key.
  const auto key = random ? random(16) : pelora::client::crypto::Bytes{};
  const auto keyIdBytes = random ? random(4) : pelora::client::crypto::Bytes{};
  // An empty source or a short draw ends here, before the id bytes are indexed and before any
  // request is sent.
  if (key.size() != 16 || keyIdBytes.size() != 4) {
    result.error = "launch: no random bytes for the session key";
    return result;
  }
  if (!transport) {
    result.error = "launch: transport/TLS error";
    return result;
  }
  // First byte highest. The query sends the same 32 bits as a signed number: FF FF FF FE goes out
  // as "-2", while the config keeps 4294967294.
  const uint32_t keyId = (uint32_t{keyIdBytes[0]} << 24) | (uint32_t{keyIdBytes[1]} << 16) |
                         (uint32_t{keyIdBytes[2]} << 8) | uint32_t{keyIdBytes[3]};
  const auto [channels, mask] = surroundChannels(surround);

  // surroundAudioInfo holds the mask in the upper 16 bits and the count in the lower: 5.1 gives
  // 0x3F0006, sent as 4128774.
  IHostTransport::Query query = {
      {"appid", std::to_string(appId)},
      {"mode", std::to_string(resolution.width) + "x" + std::to_string(resolution.height) + "x60"},
      {"additionalStates", "1"},
      {"sops", "1"},
      {"rikey", pelora::client::util::HexEncode(key)},
      {"rikeyid", std::to_string(static_cast<int32_t>(keyId))},
      {"localAudioPlayMode", "0"},
      {"surroundAudioInfo", std::to_string((mask << 16) | channels)},
      {"remoteControllersBitmap", "0"},
      {"gcmap", "0"},
      {"corever", "1"},
  };
  if (reflow) query.emplace_back("reflow", "1");

  bool ok = false;
  std::string body;
  transport->get("/launch", query, true, [&](bool k, const std::string& b) {
    ok = k;
    body = b;
  });
  const auto reply = pelora::client::parseHostReply(body);
  const std::string sessionUrl = pelora::client::replyChildText(reply, "sessionUrl0");
  // Tested before the URL, since a failed request would otherwise be reported as a reply without
  // sessionUrl0.
  if (!ok) {
    result.error = "launch: transport/TLS error";
    return result;
  }
  // The presence of the URL decides success, not the status code; the body goes into the error so
  // the host's own message is visible.
  if (sessionUrl.empty()) {
    result.error = "launch without sessionUrl0: " + body;
    return result;
  }
  auto& c = result.config;
  c.host = host;
  c.ports = ports;
  c.key = key;
  c.keyId = keyId;
  c.videoFormat = 1;
  c.width = static_cast<uint32_t>(resolution.width);
  c.height = static_cast<uint32_t>(resolution.height);
  // Must agree with the "x60" in the mode requested above.
  c.fps = 60;
  c.bitrateKbps = bitrateKbps > 0 ? static_cast<uint32_t>(bitrateKbps) : 25000;
  // A prefix test: rfind from position 0 can only match at the start.
  c.encryptedRtsp = sessionUrl.rfind("rtspenc://", 0) == 0;
  result.ok = true;
  return result;
}

}  // namespace pelora::linux_client
