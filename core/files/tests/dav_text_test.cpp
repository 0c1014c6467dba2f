// Path encoding, href and date reading, Content-Range values, and the checks
// that keep server-sent names and paths inside the share.
#include <gtest/gtest.h>

#include "core/files/dav_paths.h"
#include "core/files/dav_xml.h"

namespace pelora::client::files {
namespace {

// Checks the text helpers as plain functions, with no server or client: encoding a path for a
// request, reducing an href to a decoded path, reading header values, and building the XML request
// bodies. Most of the cases are malformed input, and they fix how each reader signals refusal: 0
// for a date, an empty optional for a range, false for a name or path.
TEST(DavText, EncodePathKeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(encodePath("/Docs/a-b.c_d~e/Z9"), "/Docs/a-b.c_d~e/Z9");
  EXPECT_EQ(encodePath("/My File"), "/My%20File");
  EXPECT_EQ(encodePath("/100%"), "/100%25");
  EXPECT_EQ(encodePath("/\xC3\xBC"), "/%C3%BC");
  EXPECT_EQ(encodePath("/a?b#c+d"), "/a%3Fb%23c%2Bd");
  // The length is given as 2 so that the string is exactly the slash and the control byte.
  EXPECT_EQ(encodePath(std::string("/\x01", 2)), "/%01");
}

TEST(DavText, HrefPathDecodeAndStrip) {
  EXPECT_EQ(hrefPath("https://10.1.2.3:8443/Docs/My%20File.txt"), "/Docs/My%20File.txt");
  EXPECT_EQ(hrefPath("https://host"), "/");
  EXPECT_EQ(hrefPath("/plain/path/"), "/plain/path/");
  // An escaped slash becomes a real one, so a path has to be checked after decoding. Escapes that
  // are malformed or cut off, "%zz" and "%4", stay as they are.
  EXPECT_EQ(decodeHref("/a%20b%2fc%zz%4"), "/a b/c%zz%4");
  EXPECT_EQ(decodeHref("/a+b"), "/a+b");
  EXPECT_EQ(stripTrailingSlashes("/"), "/");
  EXPECT_EQ(stripTrailingSlashes("/a//"), "/a");
  // The root keeps one slash, so the result is never empty.
  EXPECT_EQ(stripTrailingSlashes("//"), "/");
}

TEST(DavText, HttpDates) {
  EXPECT_EQ(parseHttpDate("Tue, 15 Nov 1994 08:12:31 GMT"), 784887151);
  // The epoch itself reads as 0, the same value as an unreadable date, so a caller cannot tell the
  // two apart.
  EXPECT_EQ(parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(parseHttpDate("1994-11-15T08:12:31Z"), 0);
  EXPECT_EQ(parseHttpDate("Tue, 15 Nov 1969 08:12:31 GMT"), 0);
  EXPECT_EQ(parseHttpDate("Tue, 15 Foo 1994 08:12:31 GMT"), 0);
  EXPECT_EQ(parseHttpDate(""), 0);
}

TEST(DavText, ContentRange) {
  struct Case {
    const char* value;
    bool reads;
    uint64_t first, last;
    std::optional<uint64_t> total;
  };
  // The unit is matched exactly, case and single space included, and a range may not run
  // backwards. The twenty-digit number is above 18446744073709551615, the largest 64-bit value,
  // and is refused rather than wrapped. A total of "*" reads as no total.
  const Case cases[] = {
      {"bytes 4096-12287/100000", true, 4096, 12287, 100000},
      {"bytes 0-0/1", true, 0, 0, 1},
      {"bytes 5-9/*", true, 5, 9, std::nullopt},
      {"bytes 9-5/100", false, 0, 0, std::nullopt},
      {"Bytes 0-1/2", false, 0, 0, std::nullopt},
      {"bytes  0-1/2", false, 0, 0, std::nullopt},
      {"bytes 0-1", false, 0, 0, std::nullopt},
      {"bytes -1/2", false, 0, 0, std::nullopt},
      {"bytes 99999999999999999999-1/2", false, 0, 0, std::nullopt},
      {"bytes */100", false, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto range = parseContentRange(c.value);
    ASSERT_EQ(range.has_value(), c.reads);
    // The shorter reader must accept and refuse the same values as the full one.
    EXPECT_EQ(parseContentRangeStart(c.value).has_value(), c.reads);
    if (!range) continue;
    EXPECT_EQ(range->first, c.first);
    EXPECT_EQ(range->last, c.last);
    EXPECT_EQ(range->total, c.total);
  }
}

TEST(DavText, NameAndPathRejectionTable) {
  struct Case {
    std::string text;
    bool safeName;
    bool safePath;
  };
  // No text passes as both: a name may not contain a slash and a path must start with one. Only
  // the exact segments "." and ".." are refused, so "..." and ".hidden" pass as names. Strings
  // with a zero byte are given their length, as they would otherwise end before it.
  const Case cases[] = {
      {"report.txt", true, false},
      {"My File (2).txt", true, false},
      {"\xC3\xBC"
       "ber",
       true, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"...", true, false},
      {".hidden", true, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {"..\\..\\evil", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\x01", false, false},
      {"tab\there", false, false},
      {"line\nbreak", false, false},
      {"del\x7f", false, false},
      {"/", false, true},
      {"/Docs", false, true},
      {"/Docs/Sub/file.txt", false, true},
      {"/Docs/..", false, false},
      {"/Docs/../etc", false, false},
      {"/./Docs", false, false},
      {"/Docs//Sub", false, false},
      {"//Docs", false, false},
      {"/Docs/", false, false},
      {"Docs/Sub", false, false},
      {"/a\\..\\b", false, false},
      {std::string("/a\0/b", 5), false, false},
  };
  for (const Case& c : cases) {
    // Prints control and zero bytes as escapes, so the trace of a failed case stays readable.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(isSafeName(c.text), c.safeName);
    EXPECT_EQ(isSafePath(c.text), c.safePath);
  }
}

TEST(DavText, XmlEscapeAndChangesBody) {
  EXPECT_EQ(xmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(changesRequestBody("t&\"x", 25),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><H:changes xmlns:H=\"urn:pelora:files\" "
            "since=\"t&amp;&quot;x\" wait=\"25\"/>");
  // A negative wait is sent as 0.
  EXPECT_EQ(changesRequestBody("", -3),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><H:changes xmlns:H=\"urn:pelora:files\" "
            "since=\"\" wait=\"0\"/>");
  // Pins the length of the fixed body, so an edit that adds or drops a character shows up here.
  EXPECT_EQ(std::string(kPropfindBody).size(), 90u);
}

}  // namespace
}  // namespace pelora::client::files
