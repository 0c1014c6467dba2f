// RTSP request and reply texts, the host's description, SETUP replies and
// the client's session description offer.
#include <gtest/gtest.h>

#include "core/client/rtsp.h"

namespace {

using namespace pelora::client;

TEST(RtspMessages, RequestText) {
  RtspRequest r;
  r.method = "ANNOUNCE";
  r.target = "rtsp://h:1";
  r.cseq = 5;
  r.contentType = "application/sdp";
  r.session = "S1";
  r.body = "v=0\r\n";
  // Content-length counts the bytes of the body, 5 for "v=0" with its line end. The second request
  // shows that the session and content headers are left out when their fields are empty.
  EXPECT_EQ(writeRtspRequest(r, "7.1.431.-1"),
            "ANNOUNCE rtsp://h:1 RTSP/1.0\r\nCSeq: 5\r\nX-GS-ClientVersion: 7.1.431.-1\r\nSession: S1\r\n"
            "Content-type: application/sdp\r\nContent-length: 5\r\n\r\nv=0\r\n");
  RtspRequest o;
  o.method = "OPTIONS";
  o.target = "rtsp://h:1";
  o.cseq = 1;
  EXPECT_EQ(writeRtspRequest(o, "v"), "OPTIONS rtsp://h:1 RTSP/1.0\r\nCSeq: 1\r\nX-GS-ClientVersion: v\r\n\r\n");
}

TEST(RtspMessages, ReplyParsing) {
  // Covers the tolerant side of the parser: spaces around name and value are trimmed, lookup
  // ignores case, and the line without a colon is dropped, which leaves 2 headers.
  auto r = parseRtspResponse("RTSP/1.0 200 OK\r\nCSeq: 2\r\n  Transport :  server_port=1  \r\nnoColon\r\n\r\nbody\r\n");
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("transport"), "server_port=1");
  EXPECT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.body, "body\r\n");
  EXPECT_FALSE(parseRtspResponse("").valid);
  EXPECT_FALSE(parseRtspResponse("HTTP/1.1 200 OK\r\n\r\n").valid);
  EXPECT_FALSE(parseRtspResponse("RTSP 200\r\n\r\n").valid);
  // A line break inside a header value is a malformed reply, not part of the value.
  for (const char* bad :
       {"RTSP/1.0 200 OK\r\nSession: abc\rInjected: 1\r\n\r\n", "RTSP/1.0 200 OK\r\nSession: abc\r\r\nCSeq: 1\r\n\r\n",
        "RTSP/1.0 200 OK\r\nSes\rsion: abc\r\n\r\n"}) {
    EXPECT_FALSE(parseRtspResponse(bad).valid) << ::testing::PrintToString(std::string(bad));
  }
  EXPECT_TRUE(parseRtspResponse("RTSP/1.0 200 OK\nSession: abc\n\n").valid);  // bare LF line ends still read
  auto noStatus = parseRtspResponse("RTSP/1.0\r\n");
  // A missing status still counts as valid with status 0, so callers have to check the status as
  // well as the valid flag.
  EXPECT_TRUE(noStatus.valid);
  EXPECT_EQ(noStatus.status, 0);
}

TEST(RtspMessages, DescribeCodecAndEncryption) {
  struct Case {
    const char* name;
    std::string body;
    uint32_t wanted;
    bool ok;
    uint32_t format;
  };
  // In wanted and format, 1 is HEVC and 0 is H264. HEVC is chosen only if it is both wanted and
  // offered. Wanting H264 succeeds even when the body names only H265, while wanting HEVC with
  // neither codec present fails. A sprop-parameter-sets entry counts as an HEVC offer only if a
  // value follows the equals sign directly.
  const std::vector<Case> cases = {
      {"hevc wanted", "a=rtpmap:97 H265/90000\r\n", 1, true, 1},
      {"hevc offered, h264 wanted", "a=rtpmap:97 H265/90000\r\n", 0, true, 0},
      {"hevc by name", "a=rtpmap:97 HEVC/90000\r\n", 1, true, 1},
      {"h264 only", "a=rtpmap:96 H264/90000\r\n", 1, true, 0},
      {"sprop value", "a=fmtp:97 sprop-parameter-sets=AAAA\r\n", 1, true, 1},
      {"sprop at the end", "a=fmtp:97 sprop-parameter-sets=", 1, false, 0},
      {"sprop then space", "a=fmtp:97 sprop-parameter-sets= x\r\n", 1, false, 0},
      {"neither", "m=video 0\r\n", 1, false, 0},
  };
  for (const auto& c : cases) {
    RtspSessionInfo info;
    EXPECT_EQ(readDescribeAnswer(c.body, c.wanted, info), c.ok) << c.name;
    // The format is compared only on success, as a failed read promises nothing about it.
    if (c.ok) {
      EXPECT_EQ(info.videoFormat, c.format) << c.name;
    }
  }
  RtspSessionInfo enc;
  // The spaces around the 5 must not stop it from being read. The requested value comes back as
  // the enabled one and switches audio encryption on.
  ASSERT_TRUE(readDescribeAnswer("a=rtpmap:96 H264/90000\r\na=x-ss-general.encryptionRequested: 5 \r\n", 0, enc));
  EXPECT_EQ(enc.encryptionRequested, 5u);
  EXPECT_TRUE(enc.audioEncrypted);
  EXPECT_EQ(enc.encryptionEnabled, 5u);
  RtspSessionInfo plain;
  ASSERT_TRUE(readDescribeAnswer("a=rtpmap:96 H264/90000\r\n", 0, plain));
  EXPECT_FALSE(plain.audioEncrypted);
  // With no encryption attribute the enabled value is still 1, not 0, although audio stays
  // unencrypted.
  EXPECT_EQ(plain.encryptionEnabled, 1u);
}

TEST(RtspMessages, SdpAttributes) {
  // Number reading takes the leading digits, so "-3abc" gives -3. An empty value, a missing
  // attribute or one too large for the integer, such as 99999999999, gives the caller's default
  // instead.
  const std::string body = "a=x:  12 \r\na=y:-3abc\na=z:\r\na=big:99999999999\r\nb=x:7\r\n";
  EXPECT_EQ(sdpAttribute(body, "x"), "12");
  EXPECT_EQ(sdpAttributeInt(body, "x", 0), 12);
  EXPECT_EQ(sdpAttributeInt(body, "y", 0), -3);
  EXPECT_EQ(sdpAttributeInt(body, "z", 9), 9);
  EXPECT_EQ(sdpAttributeInt(body, "big", 9), 9);
  EXPECT_EQ(sdpAttributeInt(body, "missing", 4), 4);
  // Attribute names are case sensitive, unlike reply header names, and a missing one reads as an
  // empty string.
  EXPECT_EQ(sdpAttribute(body, "X"), "");
}

TEST(RtspMessages, SetupReplies) {
  RtspSessionInfo info;
  uint16_t port = 0;
  auto r = parseRtspResponse(
      "RTSP/1.0 200 OK\r\nTransport: server_port=48000-48001\r\nSession: ABC ;timeout=90\r\n"
      "X-SS-Connect-Data: 1234\r\nX-SS-Ping-Payload: 0011AAbb\r\n\r\n");
  // The true argument marks the first SETUP reply, the one whose session id is stored. The port is
  // the first of the range 48000-48001, and the id ends before the semicolon with its trailing
  // space removed.
  ASSERT_TRUE(readSetupReply(r, true, port, info));
  EXPECT_EQ(port, 48000);
  EXPECT_EQ(info.sessionId, "ABC");
  EXPECT_EQ(info.connectData, 1234u);
  EXPECT_EQ(info.pingPayload, (std::vector<uint8_t>{0x00, 0x11, 0xAA, 0xBB}));

  // A later reply: bad optional headers change nothing; the session id is kept.
  auto later = parseRtspResponse(
      "RTSP/1.0 200 OK\r\ntransport: server_port=70000\r\nsession: OTHER\r\nx-ss-connect-data: x1\r\n"
      "x-ss-ping-payload: abc\r\n\r\n");
  ASSERT_TRUE(readSetupReply(later, false, port, info));
  EXPECT_EQ(port, static_cast<uint16_t>(70000));
  EXPECT_EQ(info.sessionId, "ABC");
  // "x1" is not a number and "abc" has an odd count of hex digits, so both are ignored and the
  // earlier values stay.
  EXPECT_EQ(info.connectData, 1234u);
  EXPECT_EQ(info.pingPayload.size(), 4u);

  // A usable server_port is the one thing a SETUP reply cannot lack. It fails when absent, when it
  // has no digits and when the number overflows.
  for (const char* bad :
       {"RTSP/1.0 200 OK\r\nTransport: unicast\r\n\r\n", "RTSP/1.0 200 OK\r\nTransport: server_port=\r\n\r\n",
        "RTSP/1.0 200 OK\r\nTransport: server_port=99999999999\r\n\r\n"})
    EXPECT_FALSE(readSetupReply(parseRtspResponse(bad), false, port, info)) << bad;
}

TEST(RtspMessages, OfferCarriesTheConfigurationAndNegotiation) {
  SessionConfig c;
  c.width = 1920;
  // An odd height, to show that the offer rounds it up to the even 1082.
  c.height = 1081;
  c.fps = 60;
  c.bitrateKbps = 20000;
  // Bit 1 has the value 2, which is what the client feature flags line below must carry.
  c.clientFeatureBit1 = true;
  RtspSessionInfo info;
  info.videoFormat = 1;
  info.audioEncrypted = true;
  info.encryptionEnabled = 5;
  const std::string v4 = buildSdpOffer(c, info, "10.0.0.1");
  // The opening lines are compared as one block from position 0 because their order is fixed. The
  // attribute lines below are looked up anywhere in the text.
  EXPECT_EQ(v4.rfind("v=0\r\no=android 0 14 IN IP4 10.0.0.1\r\ns=Streaming Client\r\nt=0 0\r\nm=video 47998\r\n", 0),
            0u);
  for (const char* line :
       {"a=x-nv-video[0].clientViewportHt:1082\r\n", "a=x-nv-video[0].clientRefreshRateX100:6000\r\n",
        "a=x-nv-video[0].packetSize:1024\r\n", "a=x-nv-vqos[0].bitStreamFormat:1\r\n",
        "a=x-nv-general.featureFlags:39\r\n", "a=x-ss-general.encryptionEnabled:5\r\n",
        "a=x-ss-client.featureFlags:2\r\n", "a=x-nv-video[0].initialBitrateKbps:20000\r\n"})
    EXPECT_NE(v4.find(line), std::string::npos) << line;
  // The address alone switches the origin line to IP6 and changes the packet size from 1024 to
  // 1184, with the configuration untouched.
  const std::string v6 = buildSdpOffer(c, info, "fe80::1");
  EXPECT_NE(v6.find("IN IP6 fe80::1\r\n"), std::string::npos);
  EXPECT_NE(v6.find("a=x-nv-video[0].packetSize:1184\r\n"), std::string::npos);
  // An IPv6 address needs brackets, as its own colons would otherwise run into the one before the
  // port.
  EXPECT_EQ(rtspUrl("fe80::1", 48010), "rtsp://[fe80::1]:48010");
  EXPECT_EQ(rtspUrl("host", 48010), "rtsp://host:48010");
}

}  // namespace
