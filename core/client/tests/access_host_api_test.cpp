#include "access_fixture.h"
#include "core/client/host_api.h"
#include "core/client/host_reply.h"

using namespace access_test;
using pelora::client::parseServerInfo;
using pelora::linux_client::audio::SurroundMode;

namespace {
std::string root(const std::string& attrs, const std::string& children) {
  return "<?xml version=\"1.0\"?><root " + attrs + ">" + children + "</root>";
}
}  // namespace

TEST(AccessHostReply, StatusAndChildren) {
  auto r = pelora::client::parseHostReply(root(R"(status_code="200" status_message="OK")", "<a>1</a><a>2</a><b/>"));
  EXPECT_TRUE(r.accepted());
  EXPECT_EQ(r.statusMessage, "OK");
  EXPECT_EQ(pelora::client::replyChildren(r, "a").size(), 2u);
  EXPECT_EQ(pelora::client::replyChildText(r, "a"), "1");
  EXPECT_EQ(pelora::client::replyChildText(r, "b"), "");
  EXPECT_EQ(pelora::client::replyChildText(r, "c"), "");

  auto noCode = pelora::client::parseHostReply("<root/>");
  EXPECT_TRUE(noCode.valid);
  EXPECT_EQ(noCode.statusCode, -1);
  for (const char* bad : {"", "not xml", "<other status_code=\"200\"/>", "<root"}) {
    auto b = pelora::client::parseHostReply(bad);
    EXPECT_FALSE(b.valid) << bad;
    EXPECT_EQ(b.statusCode, -1) << bad;
    EXPECT_TRUE(pelora::client::replyChildren(b, "root").empty());
  }
}

TEST(AccessHostApi, ServerInfoFieldsAndDefaults) {
  auto refused = parseServerInfo(root(R"(status_code="401")", "<hostname>h</hostname><HttpsPort>1</HttpsPort>"));
  EXPECT_FALSE(refused.valid);
  EXPECT_EQ(refused.hostname, "");
  EXPECT_EQ(refused.httpsPort, 47984);

  struct Case {
    std::string children;
    bool paired;
    uint16_t https;
    uint16_t files;
  } cases[] = {
      {"<PairStatus>1</PairStatus>", true, 47984, 0},
      {"<PairStatus>true</PairStatus>", false, 47984, 0},
      {"<PairStatus>01</PairStatus>", false, 47984, 0},
      {"<HttpsPort>70000</HttpsPort>", false, 4464, 0},
      {"<HttpsPort></HttpsPort><FilesPort> 8443x</FilesPort>", false, 47984, 8443},
      {"<HttpsPort>abc</HttpsPort>", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto info = parseServerInfo(root(R"(status_code="200")", c.children));
    EXPECT_TRUE(info.valid) << c.children;
    EXPECT_EQ(info.paired, c.paired) << c.children;
    EXPECT_EQ(info.httpsPort, c.https) << c.children;
    EXPECT_EQ(info.filesPort, c.files) << c.children;
  }
  auto full = parseServerInfo(root(R"(status_code="200")",
                                   "<GfeVersion>3.1</GfeVersion><ServerCodecModeSupport>18446744073709551615"
                                   "</ServerCodecModeSupport><MaxLumaPixelsHEVC>-5</MaxLumaPixelsHEVC>"
                                   "<DisplayMode><Width>1</Width><Height>x</Height></DisplayMode>"
                                   "<x><DisplayMode><Width>9</Width></DisplayMode></x>"));
  EXPECT_EQ(full.gfeVersion, "3.1");
  EXPECT_EQ(full.serverCodecModeSupport, UINT64_MAX);
  EXPECT_EQ(full.maxLumaPixelsHevc, -5);
  ASSERT_EQ(full.displayModes.size(), 1u);  // only direct children of root
  EXPECT_EQ(full.displayModes[0].width, 1);
  EXPECT_EQ(full.displayModes[0].height, 0);
}

TEST(AccessHostApi, AppListDropsAppsWithoutId) {
  auto apps = pelora::linux_client::parseAppList(
      root(R"(status_code="200")",
           "<App><AppTitle>No id</AppTitle></App><App><ID></ID></App>"
           "<App><ID>5</ID><AppTitle>Two</AppTitle><IsHdrSupported>2</IsHdrSupported></App>"
           "<App><ID>6</ID><IsHdrSupported>1</IsHdrSupported></App>"));
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].id, "5");
  EXPECT_FALSE(apps[0].hdrSupported);
  EXPECT_TRUE(apps[1].hdrSupported);
  EXPECT_TRUE(pelora::linux_client::parseAppList(root(R"(status_code="500")", "<App><ID>1</ID></App>")).empty());
}

TEST(AccessHostApi, ResolutionAndSurround) {
  struct Case {
    const char* text;
    int w, h;
  } cases[] = {{"", 1920, 1080},        {"1280", 1920, 1080},       {"0x720", 1920, 1080},
               {"1280x-1", 1920, 1080}, {"2560x1440p", 2560, 1440}, {" 1280x 720", 1280, 720}};
  for (const auto& c : cases) {
    auto r = pelora::linux_client::parseResolution(c.text);
    EXPECT_EQ(r.width, c.w) << c.text;
    EXPECT_EQ(r.height, c.h) << c.text;
  }
  EXPECT_EQ(pelora::linux_client::surroundChannels(SurroundMode::Stereo), std::make_pair(2u, 0x3u));
  EXPECT_EQ(pelora::linux_client::surroundChannels(SurroundMode::Surround51), std::make_pair(6u, 0x3Fu));
  EXPECT_EQ(pelora::linux_client::surroundChannels(SurroundMode::Surround71), std::make_pair(8u, 0x63Fu));
  EXPECT_EQ(pelora::linux_client::surroundChannels(static_cast<SurroundMode>(9)), std::make_pair(2u, 0x3u));
}

// --- launch against the test host ---------------------------------------------

class AccessLaunch : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    t_ = transport();
    pairAndStore(*t_);
  }
  pelora::linux_client::LaunchResult launch(int32_t bitrate = 0, bool reflow = false,
                                            SurroundMode surround = SurroundMode::Stereo) {
    return pelora::linux_client::launchApp(t_.get(), "127.0.0.1", ports(), 1, {1920, 1080}, surround, reflow, bitrate);
  }
  pelora::client::HostPorts ports() const {
    pelora::client::HostPorts p;
    p.httpPort = host_.httpPort();
    p.httpsPort = host_.httpsPort();
    return p;
  }
  std::unique_ptr<AsioHostTransport> t_;
};

TEST_F(AccessLaunch, QueryCarriesTheStreamSettings) {
  auto r = launch(12000, true, SurroundMode::Surround51);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.config.bitrateKbps, 12000u);
  auto reqs = host_.state().requestsTo("/launch");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_TRUE(q.tls);
  EXPECT_EQ(q.param("appid"), "1");
  EXPECT_EQ(q.param("mode"), "1920x1080x60");
  EXPECT_EQ(q.param("additionalStates"), "1");
  EXPECT_EQ(q.param("sops"), "1");
  EXPECT_EQ(q.param("rikey"), pelora::client::util::HexEncode(r.config.key));
  EXPECT_EQ(q.param("rikeyid"), std::to_string(static_cast<int32_t>(r.config.keyId)));
  EXPECT_EQ(q.param("localAudioPlayMode"), "0");
  EXPECT_EQ(q.param("surroundAudioInfo"), std::to_string((0x3Fu << 16) | 6u));
  EXPECT_EQ(q.param("remoteControllersBitmap"), "0");
  EXPECT_EQ(q.param("gcmap"), "0");
  EXPECT_EQ(q.param("corever"), "1");
  EXPECT_EQ(q.param("reflow"), "1");
  EXPECT_EQ(q.query.back().first, "reflow");

  auto plain = launch();
  ASSERT_TRUE(plain.ok);
  EXPECT_FALSE(host_.state().requestsTo("/launch").back().has("reflow"));
  EXPECT_NE(plain.config.key, r.config.key);
}

TEST_F(AccessLaunch, KeyIdIsDrawnApartFromTheKey) {
  // Counting bytes make the draw visible: the key id must not be the key's head.
  uint8_t next = 0;
  auto counting = [&](int32_t n) {
    pelora::client::crypto::Bytes b(static_cast<size_t>(n));
    for (auto& x : b) x = next++;
    return b;
  };
  auto r =
      pelora::linux_client::launchApp(t_.get(), "127.0.0.1", ports(), 1, {}, SurroundMode::Stereo, false, 0, counting);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.config.key, (pelora::client::crypto::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(r.config.keyId, 0x10111213u);
  EXPECT_EQ(host_.state().session()->keyId, 0x10111213u);

  // A key id with the top bit set travels as a negative number and comes back whole.
  auto high = [&](int32_t n) { return pelora::client::crypto::Bytes(static_cast<size_t>(n), 0xF0); };
  auto h = pelora::linux_client::launchApp(t_.get(), "127.0.0.1", ports(), 1, {}, SurroundMode::Stereo, false, 0, high);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(host_.state().requestsTo("/launch").back().param("rikeyid"), "-252645136");
  EXPECT_EQ(h.config.keyId, 0xF0F0F0F0u);
  EXPECT_EQ(host_.state().session()->keyId, 0xF0F0F0F0u);
}

TEST_F(AccessLaunch, NoRandomBytesMeansNoLaunchRequest) {
  for (int failing : {1, 2}) {
    int calls = 0;
    auto random = [&](int32_t n) {
      return ++calls == failing ? pelora::client::crypto::Bytes{} : pelora::client::crypto::randomBytes(n);
    };
    auto r =
        pelora::linux_client::launchApp(t_.get(), "127.0.0.1", ports(), 1, {}, SurroundMode::Stereo, false, 0, random);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "launch: no random bytes for the session key");
    EXPECT_TRUE(r.config.key.empty());
  }
  EXPECT_TRUE(host_.state().requestsTo("/launch").empty());
}

TEST_F(AccessLaunch, ReplyVariants) {
  auto r = launch();
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.config.encryptedRtsp);
  EXPECT_EQ(r.config.bitrateKbps, 25000u);

  setHost([](sh::HostData& d) { d.encryptedRtsp = true; });
  auto enc = launch(-3);
  ASSERT_TRUE(enc.ok);
  EXPECT_TRUE(enc.config.encryptedRtsp);
  EXPECT_EQ(enc.config.bitrateKbps, 25000u);

  setHost([](sh::HostData& d) { d.requestFaults["/launch"] = sh::RequestFault::NoSessionUrl; });
  auto none = launch();
  EXPECT_FALSE(none.ok);
  const std::string prefix = "launch without sessionUrl0: ";
  ASSERT_EQ(none.error.rfind(prefix, 0), 0u);
  EXPECT_NE(none.error.find("<gamesession>0</gamesession></root>"), std::string::npos);
  EXPECT_EQ(none.error.substr(none.error.size() - 7), "</root>");

  setHost([](sh::HostData& d) { d.requestFaults["/launch"] = sh::RequestFault::Drop; });
  auto dropped = launch();
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.error, "launch: transport/TLS error");
}

TEST_F(AccessLaunch, ServerInfoFailuresGiveDefaults) {
  pelora::linux_client::HostClient client(t_.get());
  for (auto fault :
       {sh::RequestFault::ErrorStatus, sh::RequestFault::NotXml, sh::RequestFault::EmptyBody, sh::RequestFault::Drop}) {
    setHost([&](sh::HostData& d) {
      d.requestFaults["/serverinfo"] = fault;
      d.requestFaults["/applist"] = fault;
    });
    auto info = client.serverInfo(true);
    EXPECT_FALSE(info.valid) << static_cast<int>(fault);
    EXPECT_EQ(info.httpsPort, 47984);
    EXPECT_TRUE(client.appList().empty());
  }
}
