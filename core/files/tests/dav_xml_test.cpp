// Reading multistatus listings and change-feed replies, including the
// responses and containers that are left out because they would lead outside
// the share.
#include "core/files/dav_xml.h"

#include <gtest/gtest.h>

namespace pelora::client::files {
namespace {

std::string response(const std::string& href, const std::string& props, const std::string& status = "HTTP/1.1 200 OK") {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props + "</d:prop><d:status>" + status +
         "</d:status></d:propstat></d:response>";
}

std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\">" + responses + "</d:multistatus>";
}

TEST(DavMultistatus, ListsChildrenAndSkipsTheFolderItself) {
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
  EXPECT_EQ(entries[0].name, "My File.txt");
  EXPECT_FALSE(entries[0].isCollection);
  EXPECT_EQ(entries[0].size, 1234u);
  EXPECT_EQ(entries[0].modified, 784887151);
  EXPECT_EQ(entries[0].etag, "abc");
  EXPECT_EQ(entries[1].name, "Sub");
  EXPECT_TRUE(entries[1].isCollection);
  EXPECT_EQ(entries[1].etag, "W/weak");

  entries.clear();
  ASSERT_TRUE(parseMultistatus(multistatus(response("/", "")), "/", entries, false));
  EXPECT_TRUE(entries.empty());
}

TEST(DavMultistatus, OnlySuccessfulPropstatsCount) {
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
  EXPECT_EQ(entries[0].modified, 0);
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
  for (const char* href : hostile) {
    SCOPED_TRACE(href);
    std::vector<TDavEntry> entries;
    ASSERT_TRUE(parseMultistatus(multistatus(response(href, "<d:resourcetype/>")), "/Docs", entries, true));
    EXPECT_TRUE(entries.empty());
  }
  // Names that merely look odd are fine.
  std::vector<TDavEntry> entries;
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
  EXPECT_TRUE(parseMultistatus("<multistatus/>", "/", entries, true));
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
  EXPECT_EQ(out.containers, (std::vector<std::string>{"/Docs/My Folder", "/Other", "/"}));

  TDavChanges partial;
  ASSERT_TRUE(parseChanges("<changes token=\"7\" state=\"truncated\"><container>/a</container></changes>", partial));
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
  EXPECT_TRUE(out.complete);
}

}  // namespace
}  // namespace pelora::client::files
