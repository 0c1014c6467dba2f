// Ranged GET into a sink and PUT from a source against the scripted server:
// range checks, short replies, resumption with If-Range, and the PUT retry.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files/tests/dav_fixture.h"

namespace pelora::client::files {
namespace {

using namespace testsupport;
using tw::DavHeaderList;
using tw::DavReply;
using tw::DavRequestRecord;

// Checks which bytes getRange() hands to its sink and put() takes from its source, and what status
// and text the call then returns, while the scripted server sends wrong, short, endless or broken
// replies. A failed transfer gives status 0 and a text, and bytes delivered before the failure
// stay delivered, so the tests check both sides. Resumption depends on the connection: tests that
// want it first send an MKCOL, so that the GET runs on a connection already used. The handlers
// tell first and repeated requests apart by their Range, their If-Range or their place on the
// connection. The texts here are compared word for word with the client's.
constexpr const char* kWrongRange = "the host answered a different range than the one asked for";
// For a resumed reply with the right range but another ETag; a resumption answered with a 200
// gives kWrongRange instead.
constexpr const char* kChanged = "the file changed on the host while it was being read";
constexpr const char* kShort = "the host ended the reply before the end of the range asked for";

std::string pattern(size_t size, int seed = 0) {
  std::string s(size, '\0');
  // The i / 977 term keeps the bytes from simply repeating every 256, so data taken from a wrong
  // offset is noticed: byte 0 is 0, while byte 1024 is 1. The whole sequence repeats after 977 *
  // 256 = 250112 bytes. The seed shifts every byte by the same amount, which gives a different
  // file of the same size.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return s;
}

struct Collected {
  std::string bytes;
  int calls = 0;
  // The sink points at this object, which must stay in place until the transfer is over.
  DavSink sink() {
    return [this](const char* data, uint64_t size) {
      bytes.append(data, size);
      ++calls;
      return true;
    };
  }
};

// The last position is inclusive, as in the header: 4096 to 12287 covers 8192 bytes.
std::string contentRange(uint64_t first, uint64_t last, const std::string& total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total;
}

// Starts without a handler, so a test has to install one before its first call or the server
// answers 404.
class DavTransfer : public ScriptedPeer {};

TEST_F(DavTransfer, WholeFileAndPlainRanges) {
  const std::string file = pattern(100000);
  onRequest([&](const DavRequestRecord& r) {
    const std::string range = r.header("Range");
    if (range.empty()) return DavReply::answer(200, file, {{"ETag", "\"v1\""}});
    if (range == "bytes=4096-12287")
      return DavReply::answer(206, file.substr(4096, 8192), {{"Content-Range", contentRange(4096, 12287, "100000")}});
    if (range == "bytes=0-99") return DavReply::answer(200, file);  // ignores a range at 0
    return DavReply::answer(200, file);                             // ignores any other range
  });
  DavClient client(config());

  Collected whole;
  TDavResult all = client.getRange("/f.bin", 0, kDavToEnd, whole.sink());
  EXPECT_EQ(all.status, 200);
  EXPECT_TRUE(all.text.empty());
  EXPECT_TRUE(whole.bytes == file);
  // Reading from 0 to the end is sent as a plain GET, which is why the answer is a 200 and not a
  // 206.
  EXPECT_FALSE(server->requests().back().hasHeader("Range"));

  Collected part;
  TDavResult ranged = client.getRange("/f.bin", 4096, 8192, part.sink());
  EXPECT_EQ(ranged.status, 206);
  EXPECT_TRUE(part.bytes == file.substr(4096, 8192));
  // The last position is the offset plus the length less one: 4096 + 8192 - 1 = 12287.
  EXPECT_EQ(server->requests().back().header("Range"), "bytes=4096-12287");

  Collected ignoredAtZero;
  EXPECT_EQ(client.getRange("/f.bin", 0, 100, ignoredAtZero.sink()).status, 200);
  EXPECT_TRUE(ignoredAtZero.bytes == file.substr(0, 100))
      << "a 200 to a range at 0 hands over the range asked for, no more";

  Collected ignoredElsewhere;
  // A 200 body starts at byte 0, so for offset 4096 its first bytes would be the wrong ones; the
  // call fails before the sink sees any.
  TDavResult wrong = client.getRange("/f.bin", 4096, 100, ignoredElsewhere.sink());
  EXPECT_EQ(wrong.status, 0);
  EXPECT_EQ(wrong.text, kWrongRange);
  EXPECT_TRUE(ignoredElsewhere.bytes.empty());
}

// A host that sends a file a piece at a time: its first piece reaches the
// sink by itself, without waiting for the pieces after it.
TEST_F(DavTransfer, TheFirstPieceGoesOnAsItArrives) {
  constexpr size_t kPiece = 64 * 1024, kPieces = 4;
  const std::string piece = pattern(kPiece);
  onRequest([&](const DavRequestRecord&) {
    // The Content-Length announces all four pieces, 262144 bytes, so the client knows from the
    // start that more is to come and could be tempted to wait for it.
    DavReply reply = DavReply::stream(200, piece, 20, {{"Content-Length", std::to_string(kPiece * kPieces)}});
    reply.streamRepeats = kPieces;
    return reply;
  });
  DavClient client(config());
  std::vector<uint64_t> sizes;
  std::string got;
  TDavResult r = client.getRange("/f.bin", 0, kDavToEnd, [&](const char* data, uint64_t n) {
    sizes.push_back(n);
    got.append(data, n);
    return true;
  });
  EXPECT_EQ(r.status, 200) << r.text;
  // Then pieces as large as all before them: the second piece too goes on
  // by itself.
  ASSERT_GE(sizes.size(), 2u);
  // A client that filled a larger buffer first would hand over more than one piece here.
  EXPECT_LE(sizes[0], kPiece);
  EXPECT_LE(sizes[0] + sizes[1], 2 * kPiece);
  EXPECT_EQ(got.size(), kPiece * kPieces);
  // The pieces are compared only when the total is right, since compare() throws when its start
  // lies past the end of the string.
  for (size_t i = 0; i < kPieces && got.size() == kPiece * kPieces; ++i)
    EXPECT_TRUE(got.compare(i * kPiece, kPiece, piece) == 0) << i;
}

TEST_F(DavTransfer, OpenRangeFromAnOffset) {
  const std::string file = pattern(5000);
  onRequest([&](const DavRequestRecord&) {
    return DavReply::answer(206, file.substr(1000), {{"Content-Range", contentRange(1000, 4999, "5000")}});
  });
  DavClient client(config());
  Collected got;
  EXPECT_EQ(client.getRange("/f", 1000, kDavToEnd, got.sink()).status, 206);
  // With no end asked for, the last position is left out; the reply's 4999 of 5000 then shows that
  // the file was read to its end.
  EXPECT_EQ(server->requests().back().header("Range"), "bytes=1000-");
  EXPECT_TRUE(got.bytes == file.substr(1000));
}

// A reply that ends before the range asked for is not a finished transfer:
// the bytes that came are handed over, and the call fails for the rest.
TEST_F(DavTransfer, ShortRepliesFailTheRemainder) {
  const std::string file = pattern(100000);
  struct Case {
    const char* what;
    uint64_t offset, length;
    DavReply reply;
    size_t delivered;
    int status;
    const char* text;
  };
  auto noLength = [](DavReply r) {
    // Without a Content-Length the body ends when the connection closes, so a missing tail can
    // only be noticed at the end.
    r.contentLength = false;
    return r;
  };
  // A reply that contradicts itself or the request is refused before any byte is delivered. One
  // that is consistent but too short delivers what it has and then fails. The smaller file is the
  // exception: "0-4999/5000" reaches the end of the file, so 5000 of 10000 bytes is a complete
  // answer. The two replies announcing 0-9999 of 100000 differ in their Content-Length: with 5000
  // announced the mismatch shows at once, without one 4000 bytes have already gone out.
  const Case cases[] = {
      {"206 whose range ends early", 0, 10000,
       DavReply::answer(206, file.substr(0, 5000), {{"Content-Range", contentRange(0, 4999, "100000")}}), 5000, 0,
       kShort},
      {"open 206 that ends before the file does", 100, kDavToEnd,
       DavReply::answer(206, file.substr(100, 100), {{"Content-Range", contentRange(100, 199, "100000")}}), 100, 0,
       kShort},
      {"close-delimited 206 cut short", 0, 10000,
       noLength(DavReply::answer(206, file.substr(0, 4000), {{"Content-Range", contentRange(0, 9999, "100000")}})),
       4000, 0, kShort},
      {"206 at the end of a smaller file", 0, 10000,
       DavReply::answer(206, file.substr(0, 5000), {{"Content-Range", contentRange(0, 4999, "5000")}}), 5000, 206, ""},
      {"206 whose length disagrees with its range", 0, 10000,
       DavReply::answer(206, file.substr(0, 5000), {{"Content-Range", contentRange(0, 9999, "100000")}}), 0, 0,
       kWrongRange},
      {"206 past the end of the file", 0, 10000,
       DavReply::answer(206, file.substr(0, 10000), {{"Content-Range", contentRange(0, 9999, "5000")}}), 0, 0,
       kWrongRange},
      {"206 longer than asked", 0, 100,
       DavReply::answer(206, file.substr(0, 200), {{"Content-Range", contentRange(0, 199, "100000")}}), 0, 0,
       kWrongRange},
      {"206 without a Content-Range", 0, 100, DavReply::answer(206, file.substr(0, 100)), 0, 0, kWrongRange},
      {"206 starting elsewhere", 50, 100,
       DavReply::answer(206, file.substr(0, 100), {{"Content-Range", contentRange(0, 99, "100000")}}), 0, 0,
       kWrongRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DavReply reply = c.reply;
    onRequest([reply](const DavRequestRecord&) { return reply; });
    // A new client for each case, so that no connection is carried over from the one before.
    DavClient client(config());
    Collected got;
    TDavResult result = client.getRange("/f", c.offset, c.length, got.sink());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(got.bytes.size(), c.delivered);
    EXPECT_TRUE(got.bytes == file.substr(c.offset, c.delivered));
  }
}

TEST_F(DavTransfer, ABodyCutOffOnAFreshConnectionFails) {
  const std::string file = pattern(300000);
  // The reply has a strong ETag that a resumption could use, so the single GET below is due to the
  // connection being fresh.
  onRequest([&](const DavRequestRecord&) { return DavReply::closeMidBody(200, file, 100000, {{"ETag", "\"v1\""}}); });
  DavClient client(config());
  Collected got;
  TDavResult result = client.getRange("/f", 0, kDavToEnd, got.sink());
  // The 200 had already arrived, but the result reports the failed transfer and not the reply's
  // status.
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.text.empty());
  EXPECT_TRUE(got.bytes == file.substr(0, 100000)) << got.bytes.size();
  EXPECT_EQ(requestsOf("GET").size(), 1u);
}

// A pooled connection that breaks mid-body resumes where it stopped, guarded
// by If-Range with the first reply's validator.
TEST_F(DavTransfer, ResumesABrokenTransferOnAPooledConnection) {
  const uint64_t size = 10u << 20;
  const std::string file = pattern(size, 3);
  struct Case {
    const char* what;
    DavHeaderList validators;
    std::string expectedIfRange;
  };
  // If-Range needs a strong validator. The strong ETag is preferred to the date, and a weak one,
  // marked W/, is passed over for the Last-Modified date.
  const Case cases[] = {
      {"strong ETag", {{"ETag", "\"abc\""}, {"Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"}}, "\"abc\""},
      {"weak ETag and a date",
       {{"ETag", "W/\"abc\""}, {"Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"}},
       "Tue, 15 Nov 1994 08:12:31 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DavHeaderList validators = c.validators;
    onRequest([&, validators](const DavRequestRecord& r) {
      if (r.method == "MKCOL") return DavReply::answer(201);
      DavHeaderList headers = validators;
      // The first GET asks for the full range and is cut off after 1 MiB; a request with any other
      // range is taken for the resumption and gets the rest from there.
      if (r.header("Range") == "bytes=0-" + std::to_string(size - 1)) {
        headers.emplace_back("Content-Range", contentRange(0, size - 1, std::to_string(size)));
        return DavReply::closeMidBody(206, file, 1u << 20, headers);
      }
      const uint64_t from = 1u << 20;
      headers.emplace_back("Content-Range", contentRange(from, size - 1, std::to_string(size)));
      return DavReply::answer(206, file.substr(from), headers);
    });
    DavClient client(config());
    // Leaves a used connection in the pool for the GET. On a fresh one the break would end the
    // call instead of being resumed.
    ASSERT_EQ(client.mkcol("/warm").status, 201);
    Collected got;
    TDavResult result = client.getRange("/big", 0, size, got.sink());
    EXPECT_EQ(result.status, 206);
    EXPECT_TRUE(result.text.empty()) << result.text;
    EXPECT_TRUE(got.bytes == file) << "got " << got.bytes.size() << " bytes";
    auto gets = requestsOf("GET");
    ASSERT_EQ(gets.size(), 2u);
    // 1048576 is the 1 MiB already delivered: the resumption asks for the first byte still
    // missing, and keeps the end of the original range.
    EXPECT_EQ(gets[1].header("Range"), "bytes=1048576-" + std::to_string(size - 1));
    EXPECT_EQ(gets[1].header("If-Range"), c.expectedIfRange);
    server->stop();
    // A new server starts with an empty list of requests, which the count of two GETs relies on.
    // Its port may differ, so the next case builds its client from a new config().
    server = std::make_unique<tw::ScriptedDavServer>([this](const DavRequestRecord& r) { return handle(r); },
                                                     identity.certPem);
  }
}

// A caller that gives the memory each piece goes into gets its bytes there,
// at their place in the file, across a resumption too; a piece it gives no
// memory for comes in the client's own buffer.
TEST_F(DavTransfer, PiecesGoStraightIntoTheMemoryThePlaceGives) {
  // The break at 1 MiB lies in the part with memory given, before the stretch from 2097152 to
  // 2397152 for which the caller gives none. The test thus passes through both a resumption and a
  // change of buffer.
  const uint64_t size = 3u << 20, broken = 1u << 20, ownFrom = 2u << 20, ownTo = ownFrom + 300000;
  constexpr size_t kRoom = 100000;  // not a divisor of anything the client reads by
  const std::string file = pattern(size, 5);
  onRequest([&](const DavRequestRecord& r) {
    if (r.method == "MKCOL") return DavReply::answer(201);
    DavHeaderList headers{{"ETag", "\"abc\""}};
    if (r.header("Range") == "bytes=0-" + std::to_string(size - 1)) {
      headers.emplace_back("Content-Range", contentRange(0, size - 1, std::to_string(size)));
      return DavReply::closeMidBody(206, file, broken, headers);
    }
    headers.emplace_back("Content-Range", contentRange(broken, size - 1, std::to_string(size)));
    return DavReply::answer(206, file.substr(broken), headers);
  });
  DavClient client(config());
  ASSERT_EQ(client.mkcol("/warm").status, 201);  // a pooled connection, which a break resumes
  std::string memory(size, '\0');
  // Gets a position in the file and the room the client would like, which it may lower. A null
  // return means that the client has to use its own buffer for this piece.
  auto place = [&](uint64_t at, size_t* room) -> char* {
    if (at >= ownFrom && at < ownTo) return nullptr;
    *room = std::min(*room, kRoom);
    // The position counts from the start of the file, also after the resumption, so it can be used
    // directly as an index.
    return memory.data() + at;
  };
  uint64_t at = 0;
  int own = 0;
  TDavResult result = client.getRange(
      "/big", 0, size,
      [&](const char* data, uint64_t n) {
        // The address tells the two ways apart: a piece at its own place in memory has already
        // been written there, and any other has to be copied.
        if (data == memory.data() + at) {
          EXPECT_LE(n, kRoom) << at;
        } else {
          EXPECT_TRUE(at >= ownFrom && at < ownTo) << "a piece outside the memory given at " << at;
          std::memcpy(memory.data() + at, data, n);
          ++own;
        }
        at += n;
        return true;
      },
      "", place);
  EXPECT_EQ(result.status, 206) << result.text;
  EXPECT_EQ(at, size);
  // Without this the test would also pass if the client never fell back to its own buffer.
  EXPECT_GT(own, 0);
  // Holds only if the pieces written in place and the copied ones leave no gap and no overlap,
  // before and after the break.
  EXPECT_TRUE(memory == file);
  ASSERT_EQ(requestsOf("GET").size(), 2u);
  EXPECT_EQ(requestsOf("GET")[1].header("Range"), "bytes=" + std::to_string(broken) + "-" + std::to_string(size - 1));
}

TEST_F(DavTransfer, AResumptionThatFindsAnotherFileFails) {
  const std::string file = pattern(400000);
  struct Case {
    const char* what;
    DavReply second;
    const char* text;
  };
  // A 200 to If-Range means that the validator no longer matches, and its body starts at byte 0
  // where byte 100000 is wanted. The 206 has the right range, so only its ETag, "v2" after "v1",
  // shows that the bytes belong to another file.
  const Case cases[] = {
      {"the host answers 200 with the new file", DavReply::answer(200, pattern(500000, 9), {{"ETag", "\"v2\""}}),
       kWrongRange},
      {"the host answers 206 with another ETag",
       DavReply::answer(206, file.substr(100000),
                        {{"ETag", "\"v2\""}, {"Content-Range", contentRange(100000, 399999, "400000")}}),
       kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DavReply second = c.second;
    onRequest([&, second](const DavRequestRecord& r) {
      if (r.method == "MKCOL") return DavReply::answer(201);
      // The first GET carries no If-Range and is cut off; the resumption carries one and gets the
      // second reply.
      if (!r.hasHeader("If-Range")) return DavReply::closeMidBody(200, file, 100000, {{"ETag", "\"v1\""}});
      return second;
    });
    DavClient client(config());
    ASSERT_EQ(client.mkcol("/warm").status, 201);
    Collected got;
    TDavResult result = client.getRange("/f", 0, kDavToEnd, got.sink());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, c.text);
    // The bytes from before the break are not taken back, so it is the failed result that tells
    // the caller not to keep them as a whole file.
    EXPECT_TRUE(got.bytes == file.substr(0, 100000)) << got.bytes.size();
  }
}

TEST_F(DavTransfer, ABreakAfterTheLastByteAskedForIsSuccess) {
  const std::string file = pattern(300000);
  onRequest([&](const DavRequestRecord& r) {
    if (r.method == "MKCOL") return DavReply::answer(201);
    // Ignores the range, sends the whole file and breaks after 200000 bytes.
    return DavReply::closeMidBody(200, file, 200000, {{"ETag", "\"v1\""}});
  });
  DavClient client(config());
  ASSERT_EQ(client.mkcol("/warm").status, 201);
  Collected got;
  // The 150000 bytes wanted come before the break at 200000. Nothing is left to resume, and so the
  // single GET counts as complete although its connection broke.
  TDavResult result = client.getRange("/f", 0, 150000, got.sink());
  EXPECT_EQ(result.status, 200);
  EXPECT_TRUE(result.text.empty());
  EXPECT_EQ(requestsOf("GET").size(), 1u);
}

// A bounded range takes its length and no more, whatever the host sends: a
// 200 with a whole file at offset 0, or one that never ends.
TEST_F(DavTransfer, ABoundedRangeStopsAfterItsLength) {
  const std::string file = pattern(1000000);
  struct Case {
    const char* what;
    DavReply reply;
    uint64_t length;
  };
  // The second reply gives no length and the third announces far more than is wanted, so the
  // client has to stop by its own count in both.
  const Case cases[] = {
      {"a 200 with the whole file", DavReply::answer(200, file), 300000},
      {"a 200 without end", DavReply::stream(200, file.substr(0, 4096), 0), 300000},
      {"a 200 with a length but without end",
       DavReply::stream(200, file.substr(0, 4096), 0, {{"Content-Length", "1000000000000"}}), 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DavReply reply = c.reply;
    onRequest([reply](const DavRequestRecord&) { return reply; });
    DavClient client(config());
    Collected got;
    // On its own thread, so a range that does not stop becomes a failed test and not a hang.
    auto call = runAsync([&] { return client.getRange("/f", 0, c.length, got.sink()); });
    if (!ready(call, std::chrono::seconds(60))) {
      // Ends the connection under the stuck call, so that wait() can return. The call uses locals
      // of this test by reference and must be over before FAIL() leaves it.
      server->stop();
      call.wait();
      FAIL() << "the range did not stop";
    }
    TDavResult result = call.get();
    EXPECT_EQ(result.status, 200);
    EXPECT_TRUE(result.text.empty()) << result.text;
    ASSERT_EQ(got.bytes.size(), c.length);
    // The streams repeat the first 4096 bytes of the file, so past that point only their length
    // can be compared.
    if (c.reply.kind == DavReply::Kind::Answer) {
      EXPECT_TRUE(got.bytes == file.substr(0, c.length));
    }
  }
}

TEST_F(DavTransfer, ErrorStatusesAndTheSink) {
  onRequest([](const DavRequestRecord& r) {
    if (r.target == "/missing") return DavReply::answer(404, "<html>not here</html>");
    return DavReply::answer(200, pattern(600000));
  });
  DavClient client(config());
  Collected none;
  TDavResult missing = client.getRange("/missing", 0, kDavToEnd, none.sink());
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.text.empty());
  // The page sent with an error status is not handed to the sink, where it could be taken for the
  // file's content.
  EXPECT_EQ(none.calls, 0);

  int calls = 0;
  // Returns true for the first piece and false for the second, so the body has to be large enough
  // to arrive in at least two.
  TDavResult aborted = client.getRange("/f", 0, kDavToEnd, [&](const char*, uint64_t) { return ++calls < 2; });
  // The reply's own status is kept when the sink stops the transfer, so a caller has to check the
  // text as well as the status.
  EXPECT_EQ(aborted.status, 200);
  EXPECT_EQ(aborted.text, "aborted by sink");
  EXPECT_EQ(calls, 2);

  auto gets = requestsOf("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].connection, 1) << "the 404 left its connection usable";
}

TEST_F(DavTransfer, PutStreamsExactlyTheGivenSize) {
  const std::string file = pattern(700000, 5);
  onRequest([](const DavRequestRecord&) { return DavReply::answer(201); });
  DavClient client(config());
  size_t pos = 0;
  uint64_t largest = 0;
  TDavResult result = client.put("/Docs/up load.bin", file.size(), [&](char* buffer, uint64_t capacity) {
    largest = std::max(largest, capacity);
    uint64_t n = std::min<uint64_t>(capacity, 100000);  // a source may return less than asked
    // Caps the last piece at what is left; at 100000 bytes a call, the 700000 bytes take at least
    // seven calls.
    n = std::min<uint64_t>(n, file.size() - pos);
    std::memcpy(buffer, file.data() + pos, n);
    pos += n;
    return n;
  });
  EXPECT_EQ(result.status, 201);
  // The source is offered at most 256 KiB at a time, however large the file is.
  EXPECT_LE(largest, 256u * 1024u);
  auto puts = requestsOf("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/Docs/up%20load.bin");
  EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(file.size()));
  EXPECT_FALSE(puts[0].hasHeader("Content-Type"));
  EXPECT_TRUE(puts[0].body == file);

  bool called = false;
  EXPECT_EQ(client
                .put("/empty", 0,
                     [&](char*, uint64_t) -> uint64_t {
                       called = true;
                       return 0;
                     })
                .status,
            201);
  // With a size of 0 there is nothing to ask for, and the request still announces its length as
  // "0".
  EXPECT_FALSE(called);
  EXPECT_EQ(requestsOf("PUT").back().header("Content-Length"), "0");
}

TEST_F(DavTransfer, ASourceThatEndsEarlyFails) {
  onRequest([](const DavRequestRecord&) { return DavReply::answer(201); });
  DavClient client(config());
  uint64_t given = 0;
  // Announces 1000 bytes, gives at most 500 in a call, and returns 0 once 500 have been given. The
  // Content-Length can then no longer be met, so the call fails whatever the server would answer.
  TDavResult result = client.put("/half", 1000, [&](char* buffer, uint64_t capacity) -> uint64_t {
    if (given >= 500) return 0;
    uint64_t n = std::min<uint64_t>(capacity, 500);
    std::memset(buffer, 'x', n);
    given += n;
    return n;
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.text, "source ended early");
}

TEST_F(DavTransfer, PutIsRetriedOnlyBeforeTheSourceWasUsed) {
  onRequest([](const DavRequestRecord& r) {
    // Requests on a connection count from 0: the MKCOL is 0 and the PUT after it is 1, which gets
    // closed. A retry on a new connection has index 0 and is answered 201.
    if (r.indexOnConnection == 1 && r.method == "PUT") return DavReply::closeBeforeReply();
    return DavReply::answer(201);
  });
  {
    DavClient client(config());
    ASSERT_EQ(client.mkcol("/warm").status, 201);
    EXPECT_EQ(client.put("/empty", 0, [](char*, uint64_t) -> uint64_t { return 0; }).status, 201);
    EXPECT_EQ(requestsOf("PUT").size(), 2u) << "nothing had been taken from the source";
  }
  {
    // A second client starts with no connections of its own, so its MKCOL and PUT are again 0 and
    // 1 on theirs.
    DavClient client(config());
    ASSERT_EQ(client.mkcol("/warm").status, 201);
    int calls = 0;
    TDavResult result = client.put("/data", 10, [&](char* buffer, uint64_t) -> uint64_t {
      ++calls;
      std::memset(buffer, 'y', 10);
      return 10;
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.text.empty());
    // The source cannot be rewound, so a second attempt would have to send bytes that are already
    // gone.
    EXPECT_EQ(calls, 1);
    // The server's list covers both blocks: two PUTs from the empty upload and one from this.
    EXPECT_EQ(requestsOf("PUT").size(), 3u) << "the source was used: not sent again";
  }
}

}  // namespace
}  // namespace pelora::client::files
