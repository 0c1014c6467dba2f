// Reading multistatus listings and change-feed replies, including the
// responses and containers that are left out because they would lead outside
// the share.
#include "core/files/dav_xml.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelora::client::files {
namespace {

// Checks the reader of WebDAV listings and of change-feed replies against documents built in
// memory, with no server involved. The two helpers below paste strings together without escaping,
// so a test can put markup, references or broken text where a path belongs. Most listing tests
// wrap such responses, parse them for a given folder, and compare the resulting entries; others
// write out the whole document to control its root, encoding or form. One test feeds a listing in
// pieces to the streaming reader, and another forks a child to measure memory. A bad path costs
// only its own response or container, while a malformed document fails the whole parse.
std::string response(const std::string& href, const std::string& props, const std::string& status = "HTTP/1.1 200 OK") {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props + "</d:prop><d:status>" + status +
         "</d:status></d:propstat></d:response>";
}

// Binds the d prefix that response() uses, so the output of response() is well-formed with
// namespaces only once it is wrapped here.
std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\">" + responses + "</d:multistatus>";
}

TEST(DavMultistatus, ListsChildrenAndSkipsTheFolderItself) {
  // Three responses go in and two entries must come out, because the first is the requested folder
  // itself. The second has a full URL as its href, the third a bare path with a trailing slash;
  // both forms must be read.
  const std::string body = multistatus(response("/", "<d:resourcetype><d:collection/></d:resourcetype>") +
                                       response("https://10.0.0.7:8443/Docs/My%20File.txt",
                                                "<d:resourcetype/><d:getcontentlength> 1234</d:getcontentlength>"
                                                "<d:getlastmodified>Tue, 15 Nov 1994 08:12:31 GMT</d:getlastmodified>"
                                                "<d:getetag>\"abc\"</d:getetag>") +
                                       response("/Docs/Sub/",
                                                "<d:resourcetype><d:collection/></d:resourcetype>"
                                                "<d:getetag>W/\"weak\"</d:getetag>"));
  std::vector<TDavEntry> entries;
  ASSERT_TRUE(parseMultistatus(body, "/", entries, true));
  ASSERT_EQ(entries.size(), 2u);
  // Scheme, host and parent folders are dropped and %20 is decoded, leaving the last segment. The
  // parent is /Docs although "/" was asked for, so an entry's name tells nothing of its depth.
  EXPECT_EQ(entries[0].name, "My File.txt");
  EXPECT_FALSE(entries[0].isCollection);
  // The length is written with a leading space in the body; a number tolerates it, whereas an href
  // is taken as written.
  EXPECT_EQ(entries[0].size, 1234u);
  EXPECT_EQ(entries[0].modified, 784887151);
  EXPECT_EQ(entries[0].etag, "abc");
  EXPECT_EQ(entries[1].name, "Sub");
  EXPECT_TRUE(entries[1].isCollection);
  // Only the quotes go. The W/ prefix stays, so a weak tag never compares equal to a strong one
  // with the same text.
  EXPECT_EQ(entries[1].etag, "W/weak");

  entries.clear();
  // The same holds with the last argument false and with no properties at all: the folder is
  // recognised by its path, not by its resourcetype.
  ASSERT_TRUE(parseMultistatus(multistatus(response("/", "")), "/", entries, false));
  EXPECT_TRUE(entries.empty());
}

TEST(DavMultistatus, OnlySuccessfulPropstatsCount) {
  // The 404 block comes first and offers 99 as the length, so a reader that ignored the status or
  // kept the first value would show it. The last response has no href and must vanish without
  // failing the listing.
  const std::string body = multistatus(
      "<d:response><d:href>/f.bin</d:href>"
      "<d:propstat><d:prop><d:getcontentlength>99</d:getcontentlength></d:prop>"
      "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
      "<d:propstat><d:prop><d:getcontentlength>7</d:getcontentlength>"
      "<d:getlastmodified>2024-01-01T00:00:00Z</d:getlastmodified></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
      "<d:propstat><d:prop><d:getetag>x</d:getetag></d:prop></d:propstat>"
      "</d:response>"
      "<d:response><d:propstat/></d:response>");
  std::vector<TDavEntry> entries;
  ASSERT_TRUE(parseMultistatus(body, "/", entries, true));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 7u);
  // The date is in ISO form rather than the HTTP form used elsewhere. It gives 0, meaning no known
  // time, and the entry is kept.
  EXPECT_EQ(entries[0].modified, 0);
  // This property's block has no status line at all, which counts as success.
  EXPECT_EQ(entries[0].etag, "x");
}

TEST(DavMultistatus, RejectsNamesAndPathsOutsideTheShare) {
  // Each href would give a name or a path that a later step could use to
  // act outside the sync root; none of them is listed.
  const char* const hostile[] = {
      "/Docs/..",          "/Docs/.",         "/Docs/%2E%2E", "/Docs/a%2F..%2F..%2Fb",
      "/Docs/..%5C..%5Cx", "/Docs/a%5Cb",     "/Docs/a%00b",  "/Docs/a%0Ab",
      "/Docs/a%7F",        "/Docs/../../etc", "/Docs//x",     "https://h/Docs/%2e%2e/",
      "relative/name",
  };
  // One document per href, so that each is judged alone. The checks have to follow
  // percent-decoding: a%2F..%2F..%2Fb is a single segment as written but climbs two levels once
  // decoded. Backslashes, control characters, empty segments and paths without a leading slash are
  // dropped as well.
  for (const char* href : hostile) {
    SCOPED_TRACE(href);
    std::vector<TDavEntry> entries;
    // The parse itself must succeed: one bad href removes its own response and does not cost the
    // user the rest of the folder.
    ASSERT_TRUE(parseMultistatus(multistatus(response(href, "<d:resourcetype/>")), "/Docs", entries, true));
    EXPECT_TRUE(entries.empty());
  }
  // Names that merely look odd are fine.
  std::vector<TDavEntry> entries;
  // Dots matter only when they are the whole segment, as "." or "..". The name a%25b is decoded
  // exactly once, to a%b, and the resulting percent sign is not read as a new escape.
  ASSERT_TRUE(parseMultistatus(
      multistatus(response("/Docs/...", "") + response("/Docs/.profile", "") + response("/Docs/a%25b", "")), "/Docs",
      entries, true));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].name, "a%b");
}

TEST(DavMultistatus, NotAMultistatus) {
  std::vector<TDavEntry> entries;
  EXPECT_FALSE(parseMultistatus("not xml <", "/", entries, true));
  EXPECT_FALSE(parseMultistatus("<?xml version=\"1.0\"?><d:other xmlns:d=\"DAV:\"/>", "/", entries, true));
  // An empty listing is a success with no entries, distinct from the failures above. The root
  // carries no namespace here, so elements are matched by their local name.
  EXPECT_TRUE(parseMultistatus("<multistatus/>", "/", entries, true));
}

// A listing read piece by piece, as it comes off the connection, gives what
// the whole body gives, wherever the pieces break.
TEST(DavMultistatus, ReadAsAStreamInPiecesOfAnySize) {
  std::string body;
  for (int i = 0; i < 40; ++i)
    body += response("/Docs/f%20" + std::to_string(i) + ".txt",
                     "<d:resourcetype/><d:getcontentlength>" + std::to_string(100 + i) +
                         "</d:getcontentlength><d:getetag>\"e&amp;" + std::to_string(i) +
                         "\"</d:getetag><d:getlastmodified>Tue, 15 Nov 1994 08:12:31 GMT</d:getlastmodified>");
  // The folder's own response goes in front, so 41 responses give 40 entries. Its href ends in a
  // slash and still has to match "/Docs".
  body = multistatus(response("/Docs/", "<d:resourcetype><d:collection/></d:resourcetype>") + body);
  std::vector<TDavEntry> whole;
  ASSERT_TRUE(parseMultistatus(body, "/Docs", whole, true));
  ASSERT_EQ(whole.size(), 40u);
  EXPECT_EQ(whole[7].name, "f 7.txt");
  EXPECT_EQ(whole[7].etag, "e&7");
  // Pieces of one byte break every tag, every %20 and every &amp;amp; in the middle, so the reader
  // must carry its state between calls. A piece of 4096 bytes holds several whole responses.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{100}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    MultistatusReader reader("/Docs", true);
    for (size_t at = 0; at < body.size(); at += piece)
      ASSERT_TRUE(reader.feed(body.data() + at, std::min(piece, body.size() - at)));
    // Must follow the last piece: until then a document cut short looks the same as one still
    // arriving.
    ASSERT_TRUE(reader.finish());
    const auto& entries = reader.entries();
    ASSERT_EQ(entries.size(), whole.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, whole[i].name);
      EXPECT_EQ(entries[i].size, whole[i].size);
      EXPECT_EQ(entries[i].etag, whole[i].etag);
      EXPECT_EQ(entries[i].modified, whole[i].modified);
    }
  }
}

// The text of an element is its first text as written: white space alone is
// no text, a comment or a child element ends one, a CDATA section is one.
TEST(DavMultistatus, TheFirstTextOfAnElement) {
  struct Case {
    // Pasted in as raw markup, so it can hold comments, CDATA and child elements.
    const char* href;
    // Null when the response must give no entry.
    const char* name;
  };
  // A reference does not end a text, so x&amp;amp;y&amp;#x41; is joined into x&yA. A comment does
  // end it, so /second is lost, unless only white space came before, as in the after-comment case.
  const Case cases[] = {
      {"/a/plain", "plain"},
      {"\n  /a/as-written", nullptr},  // a text is not trimmed: this path does not begin with "/"
      {"\n  <!-- note -->/a/after-comment", "after-comment"},
      {"/a/first<!-- note -->/second", "first"},
      {"<![CDATA[/a/in cdata]]>", "in cdata"},
      {"/a/x&amp;y&#x41;", "x&yA"},
      {"/a/before<d:child>/a/inner</d:child>/a/after", "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    std::vector<TDavEntry> entries;
    ASSERT_TRUE(parseMultistatus(multistatus(response(c.href, "")), "/a", entries, true));
    if (!c.name) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.name);
  }
}

// Documents that would cost far more to read than their size are refused:
// entity declarations (which can expand a few bytes a thousandfold) and
// nesting deeper than any listing.
TEST(DavMultistatus, DocumentsThatWouldCostMoreThanTheirSizeAreRefused) {
  // With the two elements around them, the innermost x lies 302 levels deep here and 202 in the
  // text below. The limit is somewhere between, and these tests do not pin it further.
  std::string deep = "<multistatus><response><href>/a</href>";
  for (int i = 0; i < 300; ++i) deep += "<x>";
  for (int i = 0; i < 300; ++i) deep += "</x>";
  deep += "</response></multistatus>";
  std::string fine = "<multistatus><response><href>/a</href>";
  for (int i = 0; i < 200; ++i) fine += "<x>";
  for (int i = 0; i < 200; ++i) fine += "</x>";
  fine += "</response></multistatus>";
  struct Case {
    const char* what;
    std::string body;
    bool reads;
  };
  // In the first case the three bytes of &b; stand for ten times ten characters, and each further
  // level would multiply that by ten. The last case shows that the declaration of an entity is
  // what is refused, not the document type.
  const Case cases[] = {
      {"an entity declaration",
       "<!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<multistatus><response><href>/&b;</href></response></multistatus>",
       false},
      {"an external entity", "<!DOCTYPE m [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><multistatus>&e;</multistatus>",
       false},
      {"nesting 300 deep", deep, false},
      {"nesting 200 deep", fine, true},
      {"a document type without entities", "<!DOCTYPE multistatus><multistatus/>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TDavEntry> entries;
    EXPECT_EQ(parseMultistatus(c.body, "/", entries, true), c.reads);
    TDavChanges changes;
    // False in every case: the refused documents fail here too, and the two that read as listings
    // have the wrong root for a change reply.
    EXPECT_FALSE(parseChanges(c.body, changes));
  }
}

// The fast reader of UTF-8 listings refuses what is not well formed, and
// hands documents in other encodings or with a document type to expat,
// which reads them alike.
TEST(DavMultistatus, WellFormedOnlyInAnyEncodingItDeclares) {
  const std::string one = "<response><href>/a/b%20c</href></response>";
  std::string utf16 = "\xFF\xFE";
  // The text is pure ASCII, so each character becomes its own byte followed by a zero byte, low
  // byte first, to match the mark: '<' is 3C 00.
  for (char c : "<multistatus>" + one + "</multistatus>") {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  struct Case {
    const char* what;
    std::string body;
    bool reads;
  };
  const Case cases[] = {
      {"mismatched end tag", "<multistatus>" + one + "</other>", false},
      {"an element left open", "<multistatus>" + one, false},
      {"text outside the root", "x<multistatus>" + one + "</multistatus>", false},
      {"a second root", "<multistatus>" + one + "</multistatus><multistatus/>", false},
      {"an unquoted attribute", "<multistatus a=b>" + one + "</multistatus>", false},
      {"attributes run together", "<multistatus a=\"1\"b=\"2\">" + one + "</multistatus>", false},
      {"an unknown reference", "<multistatus><response><href>/a/&bogus;</href></response></multistatus>", false},
      {"a '<' inside a tag", "<multistatus <x>" + one + "</multistatus>", false},
      {"a cut tag", "<multistatus>" + one + "</multistat", false},
      {"attributes with '>' in quotes", "<multistatus a=\"x>y\" b='1'>" + one + "</multistatus>", true},
      {"a UTF-8 mark and declaration",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multistatus>" + one + "</multistatus>\n", true},
      {"UTF-16 with its mark", utf16, true},
      {"a Latin-1 declaration",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><multistatus><response><href>/a/b%20c</href></response>"
       "</multistatus>",
       true},
      {"a document type", "<?xml version=\"1.0\"?><!DOCTYPE multistatus><multistatus>" + one + "</multistatus>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TDavEntry> entries;
    ASSERT_EQ(parseMultistatus(c.body, "/a", entries, true), c.reads);
    // Several refused bodies hold a complete response before the fault, so what the vector
    // contains after a failure is left unchecked.
    if (!c.reads) continue;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "b c");
  }
}

// How much the process grows at its peak while a listing is read, measured
// in a child process so that the high-water mark is this reading's own.
long peakGrowthWhileReading(const std::string& body) {
  // Returns bytes, or -1 when the pipe fails, the child reports nothing, or the listing does not
  // read.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::vector<TDavEntry> entries;
    const bool read = parseMultistatus(body, "/many", entries, true);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Linux gives ru_maxrss in kibibytes, hence the 1024. The mark never falls, so memory freed
    // during the read still counts. An empty result is reported as -1, lest a listing that was not
    // really read pass as a cheap one.
    long growth = read && !entries.empty() ? (after.ru_maxrss - before.ru_maxrss) * 1024 : -1;
    (void)!::write(pipeFds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  long growth = -1;
  // The parent has closed its own write end above, so a child that dies early gives end of file
  // here instead of a read that blocks for good.
  if (::read(pipeFds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return growth;
}

// Reading a listing costs a small multiple of its body at most (a document
// tree cost up to 18 times the body): the peak while reading a realistic
// listing, and one packed with the smallest responses that give an entry.
TEST(DavMultistatus, ReadingAListingCostsASmallMultipleOfItsBody) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator pads and keeps allocations: the peak says nothing about the reader";
#endif
  struct Case {
    const char* what;
    std::string response;
    double most;  // peak growth over the body's size
  };
  // The packed response is 41 bytes long, so a factor of 5 allows about 205 bytes of peak memory
  // per entry. The first case has far more markup per entry and must stay within the size of its
  // body.
  const Case cases[] = {
      {"as Apache writes it",
       "<D:response xmlns:lp1=\"DAV:\"><D:href>/many/file%20NNNNNN.txt</D:href><D:propstat><D:prop>"
       "<lp1:resourcetype/><lp1:getcontentlength>1234</lp1:getcontentlength>"
       "<lp1:getlastmodified>Tue, 15 Dec 2026 03:38:41 GMT</lp1:getlastmodified>"
       "<lp1:getetag>\"3e8-662a3e4fd95c5\"</lp1:getetag><D:supportedlock><D:lockentry>"
       "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
       "</D:supportedlock><D:lockdiscovery/><D:getcontenttype>text/plain</D:getcontenttype></D:prop>"
       "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n",
       1.0},
      {"packed with the smallest entries", "<response><href>/NNNNNN</href></response>", 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t target = 16u << 20;
    std::string body;
    body.reserve(target + c.response.size() + 64);  // grown in place, not copied as it grows
    body = "<D:multistatus xmlns:D=\"DAV:\">";
    for (int i = 0; body.size() < target; ++i) {
      std::string one = c.response;
      // Starting at 100000 keeps the number at six digits: the packed case needs about 409,000
      // responses for 16 MiB and so ends near 509,000. Names stay distinct and equally long.
      const std::string number = std::to_string(100000 + i);
      one.replace(one.find("NNNNNN"), 6, number);
      body += one;
    }
    body += "</D:multistatus>";
    const long growth = peakGrowthWhileReading(body);
    ASSERT_GT(growth, -1) << "the listing did not read";
    const double ratio = static_cast<double>(growth) / static_cast<double>(body.size());
    // The key is chosen by the bound, so moving a bound across 2, or adding a case, needs a new
    // way of telling the keys apart.
    RecordProperty(std::string("peak_over_body_") + (c.most < 2 ? "apache" : "packed"), std::to_string(ratio));
    EXPECT_LE(ratio, c.most) << "peak growth " << growth << " bytes for a body of " << body.size();
  }
}

TEST(DavChangesParse, ReadsTokenStateAndContainers) {
  TDavChanges out;
  ASSERT_TRUE(
      parseChanges("<?xml version=\"1.0\"?><x:changes xmlns:x=\"urn:pelora:files\" token=\"42\" state=\"ok\">"
                   "<x:container>https://10.0.0.7:8443/Docs/My%20Folder/</x:container>"
                   "<x:container>/Other//</x:container>"
                   "<x:container>https://10.0.0.7:8443/</x:container>"
                   "<x:container></x:container>"
                   "<x:ignored>/x</x:ignored>"
                   "</x:changes>",
                   out));
  EXPECT_EQ(out.token, "42");
  EXPECT_TRUE(out.complete);
  // Full URLs are cut to their path, escapes decoded and trailing slashes removed, except that the
  // root stays "/". The empty container and the unknown element add nothing.
  EXPECT_EQ(out.containers, (std::vector<std::string>{"/Docs/My Folder", "/Other", "/"}));

  TDavChanges partial;
  ASSERT_TRUE(parseChanges("<changes token=\"7\" state=\"truncated\"><container>/a</container></changes>", partial));
  // A truncated reply still parses and hands over its token and containers; only this flag tells
  // the caller that the list is not the whole of the changes.
  EXPECT_FALSE(partial.complete);
  EXPECT_EQ(partial.token, "7");
  EXPECT_EQ(partial.containers, std::vector<std::string>{"/a"});

  TDavChanges bad;
  EXPECT_FALSE(parseChanges("<multistatus/>", bad));
  EXPECT_FALSE(parseChanges("{}", bad));
}

TEST(DavChangesParse, ContainersOutsideTheShareAreLeftOut) {
  TDavChanges out;
  ASSERT_TRUE(
      parseChanges("<changes token=\"1\" state=\"ok\">"
                   "<container>/Docs/../..</container>"
                   "<container>/Docs/%2E%2E/x</container>"
                   "<container>/a%5C..%5Cb</container>"
                   "<container>/a%00</container>"
                   "<container>Docs</container>"
                   "<container>/Docs/Fine</container>"
                   "</changes>",
                   out));
  EXPECT_EQ(out.containers, std::vector<std::string>{"/Docs/Fine"});
  // Completeness follows the state attribute alone, so the five containers dropped here do not
  // clear it.
  EXPECT_TRUE(out.complete);
}

}  // namespace
}  // namespace pelora::client::files
