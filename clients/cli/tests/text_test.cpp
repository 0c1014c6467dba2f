/*
 * Checks the CLI's small text helpers: quoting, UTF-8 repair, URLs, encodings, time parsing, table
 * layout, money and the wording used for applications. Several tests walk a table of inputs and
 * wanted results, so a new case is one more row and the loop after it stays as it is. The tests
 * share no state and need no server. Where ASSERT_FALSE wraps a call that should succeed, as with
 * randomURLSafe, the result is false when nothing went wrong.
 */
#include "cli/text.h"

#include <string_view>

#include <gtest/gtest.h>

#include "cli/clock.h"
#include "cli/crypto.h"
#include "cli/money.h"
#include "cli/table.h"
#include "cli/url.h"

namespace pelora::cli {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Help", "\"Help\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9 — ok", "\"caf\xc3\xa9 — ok\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Padding counts characters and cutting counts bytes. The é takes two bytes, so a limit of 2 on
// "aé" would split it and leaves "a", while 3 keeps both. Padding never shortens: "long" at width
// 2 stays whole.
TEST(Text, TrimPadCut) {
  EXPECT_EQ(trimSpace("  \t x y \r\n"), "x y");
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(padRight("—", 3), "—  ");                  // the dash counts as one
  EXPECT_EQ(padRight("long", 2), "long");
  EXPECT_EQ(cutUtf8("aé", 2), "a");  // never half a character
  EXPECT_EQ(cutUtf8("aé", 3), "aé");
  EXPECT_EQ(sanitizeUtf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(sanitizeUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate is invalid
}

// Every byte that starts no valid sequence becomes one U+FFFD; everything else is kept as it was.
TEST(Text, SanitizeUtf8) {
  // The row with 0xff, a and 0xfe is written as split literals because a hex escape takes in every
  // hex digit after it, and a is one.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays one
      {"\xff", "\xef\xbf\xbd"},
      {"\xff"
       "a\xfe",
       "\xef\xbf\xbd"
       "a"
       "\xef\xbf\xbd"},
      {"ab\xc3", "ab\xef\xbf\xbd"},                                              // cut short at the end
      {"\xc3(\xc3\xa9", "\xef\xbf\xbd(\xc3\xa9"},                                // a lead byte without its follower
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // each byte of a broken sequence
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // an overlong form
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeUtf8(c.in), c.want) << c.in;
}

// Spaces become + in a query but %20 in a path. The form comes out sorted by key, whatever order
// it was given in.
TEST(Url, EscapingAndQueries) {
  EXPECT_EQ(queryEscape("openid email profile"), "openid+email+profile");
  EXPECT_EQ(queryEscape("http://localhost:8765/callback"), "http%3A%2F%2Flocalhost%3A8765%2Fcallback");
  EXPECT_EQ(pathEscape("a b/c?d"), "a%20b%2Fc%3Fd");
  EXPECT_EQ(pathEscape("x+y@z:=$&"), "x+y@z:=$&");
  EXPECT_EQ(encodeForm({{"z", "1"}, {"a", "b c"}, {"m", "&"}}), "a=b+c&m=%26&z=1");
  // Values are decoded after the split, so %2B gives a real plus while a bare + gives a space. For
  // a repeated key the first value is returned, and an empty value is still present, unlike a
  // missing key.
  Form q = parseQuery("state=a%2Bb&code=&x=1+2&state=second");
  EXPECT_EQ(formValue(q, "state").value(), "a+b");
  EXPECT_EQ(formValue(q, "code").value(), "");
  EXPECT_EQ(formValue(q, "x").value(), "1 2");
  EXPECT_FALSE(formValue(q, "missing"));
  EXPECT_FALSE(queryUnescape("%4"));
  // Loopback is the whole 127 range, but a host name that merely starts with such an address is
  // not.
  EXPECT_TRUE(isLoopbackHost("127.9.0.1"));
  EXPECT_FALSE(isLoopbackHost("127.0.0.1.example.com"));
  // Scheme and host are lowered to compare equal however they were typed; the path and query stay
  // together.
  auto u = parseUrl("HTTPS://Api.Example.com:8443/v1/x?y=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "api.example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->pathAndQuery, "/v1/x?y=1");
}

TEST(Crypto, Base64UrlAndRandom) {
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64UrlDecode("-_8").value(), "\xfb\xff");
  EXPECT_FALSE(base64UrlDecode("-_8="));  // padding is refused
  // The size asked for is in random bytes, not characters. Unpadded base64 carries 6 bits a
  // character: 64 bytes are 512 bits, so 86 characters, and 32 bytes are 256 bits, so 43.
  std::string s;
  ASSERT_FALSE(randomURLSafe(64, s));
  EXPECT_EQ(s.size(), 86u);
  ASSERT_FALSE(randomURLSafe(32, s));
  EXPECT_EQ(s.size(), 43u);
  // The PKCE example pair of RFC 7636.
  EXPECT_EQ(base64UrlEncode(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::string id = newUUIDv4();
  // Index 14 holds the UUID's version digit. Index 19 holds the variant, whose top two bits are
  // 10, leaving only 8, 9, a or b.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

// The clock holds the years 1678 to 2262; a time the service sends outside them is refused, never
// wrapped into another time (an expiry in year 761 read as one in the future).
TEST(Clock, ReadsRFC3339TimesTheClockCanHold) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unixSeconds;
  };
  // The offset is subtracted and the fraction kept out of the seconds: 12:00:00.5+01:00 is
  // 11:00:00.5 UTC. The last day that fits whole is 2262-04-10, so the 11th passes at midnight and
  // the 12th is refused. A space in place of the T is refused too.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},           {"2025-03-01T12:00:00.5+01:00", true, 1740826800},
      {"1678-01-01T00:00:00Z", true, -9214560000}, {"2262-04-11T00:00:00Z", true, 9223286400},
      {"0761-03-15T12:00:00Z", false, 0},          {"9999-12-31T23:59:59Z", false, 0},
      {"2262-04-12T00:00:00Z", false, 0},          {"2025-03-01 12:00:00Z", false, 0},
  };
  for (const auto& c : cases) {
    SystemTime t;
    ASSERT_EQ(parseRFC3339(c.text, t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), c.unixSeconds)
          << c.text;
    }
  }
}

// A column is as wide as its longest cell plus two spaces. "alpha—" is 6 characters though 8
// bytes, so NAME gets four spaces to reach 8. The empty last cell still leaves the padding after
// "paused".
TEST(Table, AlignsColumnsByCharacters) {
  std::string out = TableWriter::format("NAME\tSTATUS\tNOTE\nalpha—\trunning\tfine\nb\tpaused\t\n");
  EXPECT_EQ(out,
            "NAME    STATUS   NOTE\n"
            "alpha—  running  fine\n"
            "b       paused   \n");
  // A line without tabs ends a block: the next block has widths of its own.
  EXPECT_EQ(TableWriter::format("a\tb\n--\nlonger\tc\n"), "a  b\n--\nlonger  c\n");
}

// money takes whole cents, moneyFine fractions of a cent: 12.34567 cents is $0.1234567, shown to
// four decimals as $0.1235, and trailing zeros go only down to two decimals. hourlyRate takes
// dollars and rounded cents; 0.045 beside 5 keeps the half cent. diskSize turns to TB only at
// whole multiples of 1024.
TEST(Money, Texts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {money(905), "$9.05"},
      {money(5), "$0.05"},
      {money(100), "$1.00"},
      {money(250), "$2.50"},
      {money(0), "$0.00"},
      {money(99), "$0.99"},
      {money(100000), "$1000.00"},
      {money(-905), "-$9.05"},
      {moneyFine(2.5), "$0.025"},
      {moneyFine(10), "$0.10"},
      {moneyFine(12.34567), "$0.1235"},
      {moneyFine(0.004), "$0.00"},
      {moneyFine(12.5), "$0.125"},
      {moneyFine(7.5), "$0.075"},
      {moneyFine(8), "$0.08"},
      {hourlyRate(0.045, 5), "$0.045"},
      {hourlyRate(1.23, 123), "$1.23"},
      {hourlyRate(0.1, 10), "$0.10"},
      {hourlyRate(0, 0), "$0.00"},
      {hourlyRate(0.09, 9), "$0.090"},
      {diskSize(1024), "1 TB"},
      {diskSize(2048), "2 TB"},
      {diskSize(1536), "1536 GB"},
      {diskSize(0), "0 GB"},
      {diskSize(3072), "3 TB"},
      {diskSize(1023), "1023 GB"},
      {diskSize(2560), "2560 GB"},
      {diskColumn(1500), "1500 GB used"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A type local to this test works here because the one-argument hourlyRate is a template that
  // reads these two fields by name.
  struct Size {
    double hourly_usd;
    int64_t hourly_cents;
  } cell{0.045, 5};
  EXPECT_EQ(hourlyRate(cell), "$0.045");
}

}  // namespace
}  // namespace pelora::cli

#include "cli/app_words.h"

namespace pelora::cli {
namespace {

// Stands in for the catalogue in the templates below, which need only name(); an unknown id comes
// back as its own name.
struct FakeCatalog {
  std::string name(const std::string& id) const { return id == "comfyui" ? "ComfyUI" : id; }
};

// A request id is "cli-" and 16 hex digits, 20 characters in all. An unknown verb falls back to
// the words for installing.
TEST(AppWords, Texts) {
  std::string id = newAppRequestID();
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(id.rfind("cli-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(appVerbWords("remove").noun, "removal");
  EXPECT_EQ(appVerbWords("update").past, "updated");
  EXPECT_EQ(appVerbWords("anything").participle, "Installing");
  EXPECT_EQ(appIsAre(1) + appItThem(2), "isthem");
  EXPECT_EQ(joinAppNames({}), "");
  EXPECT_EQ(joinAppNames({"a"}), "a");
  EXPECT_EQ(joinAppNames({"a", "b", "c"}), "a, b and c");
  // These sizes use powers of 1000, unlike diskSize. The unit is chosen before rounding, so
  // 999999999 bytes read as 1000 MB and not 1 GB. Zero means the size is not known.
  struct Case {
    int64_t bytes;
    const char* want;
  } sizes[] = {{0, "an unknown amount"}, {999999, "under 1 MB"}, {1500000, "2 MB"},      {1499999, "1 MB"},
               {999999999, "1000 MB"},   {1000000000, "1 GB"},   {1550000000, "1.6 GB"}, {2000000000, "2 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(appDownloadSize(c.bytes), c.want) << c.bytes;
  FakeCatalog cat;
  EXPECT_EQ(appPlanLine<FakeCatalog>({"comfyui", "jupyter"}, &cat), "ComfyUI, then jupyter");
  // Without a catalogue the ids themselves serve as names.
  EXPECT_EQ(appNames<FakeCatalog>({"comfyui"}, nullptr), std::vector<std::string>{"comfyui"});
}

}  // namespace
}  // namespace pelora::cli
