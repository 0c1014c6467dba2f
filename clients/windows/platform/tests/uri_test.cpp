/*
 * Pins down how Uri splits, escapes, resolves and rewrites addresses. Text goes in through the
 * constructor, which either yields parts that can be read one by one or throws
 * hresult_invalid_argument. The parts keep their escapes, and decoding happens only in
 * UnescapeComponent and in the parsed query. AbsoluteUri gives the canonical text, which the later
 * tests use to compare whole results.
 */
#include "platform/uri.h"

#include <gtest/gtest.h>

#include "platform/error.h"

using namespace pelora::platform;

namespace {

TEST(Uri, EscapeComponentKeepsOnlyUnreserved) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"abc-XYZ_0.9~", L"abc-XYZ_0.9~"},     {L"a b", L"a%20b"},     {L"a/b", L"a%2Fb"},
      {L"k=v&x+y?#", L"k%3Dv%26x%2By%3F%23"}, {L"\u00E9", L"%C3%A9"}, {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Uri::EscapeComponent(c.in), c.out) << c.in;
    EXPECT_EQ(Uri::UnescapeComponent(Uri::EscapeComponent(c.in)), c.in);
  }
  // Turning "+" into a space belongs to query parsing, not to component unescaping.
  EXPECT_EQ(Uri::UnescapeComponent(L"a+b%2"), L"a+b%2");  // "+" stays, a cut escape stays
}

TEST(Uri, ParsesParts) {
  Uri u(L"HTTPS://User:pw@Example.COM:8443/a/b%20c?code=x%2By&state=s+t#frag");
  EXPECT_EQ(u.SchemeName(), L"https");
  EXPECT_EQ(u.UserName(), L"User");
  EXPECT_EQ(u.Password(), L"pw");
  EXPECT_EQ(u.Host(), L"example.com");
  EXPECT_EQ(u.Port(), 8443);
  EXPECT_EQ(u.Path(), L"/a/b%20c");
  EXPECT_EQ(u.Query(), L"?code=x%2By&state=s+t");
  EXPECT_EQ(u.Fragment(), L"#frag");
  auto q = u.QueryParsed();
  EXPECT_EQ(q.GetFirstValueByName(L"code"), L"x+y");
  // Pairs are split before they are decoded: %2B becomes a literal plus in code, while the bare
  // plus in state becomes a space.
  EXPECT_EQ(q.GetFirstValueByName(L"state"), L"s t");
  EXPECT_THROW(q.GetFirstValueByName(L"none"), hresult_invalid_argument);
  EXPECT_EQ(q.TryGetFirstValueByName(L"none"), L"");
  Uri plain(L"http://127.0.0.1:8765/callback");
  EXPECT_EQ(plain.Port(), 8765);
  EXPECT_EQ(Uri(L"https://h").Port(), 443);
  EXPECT_EQ(Uri(L"https://h").AbsoluteUri(), L"https://h/");
  EXPECT_EQ(Uri(L"http://[::1]:9/x").Host(), L"::1");
  EXPECT_EQ(Uri(L"net.pelora://open?x=1").SchemeName(), L"net.pelora");
  EXPECT_EQ(Uri(L"mailto:a@b.c").Path(), L"a@b.c");
}

TEST(Uri, RefusesWhatIsNotAnAbsoluteUri) {
  for (const wchar_t* bad :
       {L"", L"no scheme", L"/relative", L"1http://x", L"http://h:99999/", L"http://h:x/", L"http://", L"http://a b/",
        L"http://h/\n", L"http://a:b:80/", L"http://a:b/", L"http://a::80/"}) {
    // The braces matter: as a statement, Uri(bad) would declare a new variable named bad instead
    // of parsing the text.
    EXPECT_THROW(Uri{bad}, hresult_invalid_argument) << bad;
  }
}

// What a URI writes as its canonical text parses back to the same parts.
TEST(Uri, CanonicalTextParsesBackToTheSameParts) {
  // Host() drops the brackets of an IPv6 address, so the canonical text must put them back. The
  // address with a space shows that an existing %20 is not escaped again to %2520.
  for (const wchar_t* text : {L"http://a:80/", L"https://u:p@h.example:8443/x?y=1#z", L"http://[::1]:9/x",
                              L"ws://h/a b", L"net.pelora://open?x=1"}) {
    Uri u(text);
    Uri again(u.AbsoluteUri());
    EXPECT_EQ(again.Host(), u.Host()) << text;
    EXPECT_EQ(again.Port(), u.Port()) << text;
    EXPECT_EQ(again.AbsoluteUri(), u.AbsoluteUri()) << text;
  }
}

// A relative path replaces what follows the last slash of the base, so d lands in /a/b/ and ../d
// one level up in /a/. A lone query keeps the whole base path, and //other keeps only the scheme.
TEST(Uri, ResolvesRelativeReferences) {
  Uri base(L"https://h.example/a/b/c?q=1");
  EXPECT_EQ(Uri(base, L"/x").AbsoluteUri(), L"https://h.example/x");
  EXPECT_EQ(Uri(base, L"d").AbsoluteUri(), L"https://h.example/a/b/d");
  EXPECT_EQ(Uri(base, L"../d?z").AbsoluteUri(), L"https://h.example/a/d?z");
  EXPECT_EQ(Uri(base, L"?r=2").AbsoluteUri(), L"https://h.example/a/b/c?r=2");
  EXPECT_EQ(Uri(base, L"//other/p").Host(), L"other");
  EXPECT_EQ(Uri(base, L"http://x/y").AbsoluteUri(), L"http://x/y");
}

TEST(Uri, AbsoluteUriEscapesSpacesAndNonAscii) {
  EXPECT_EQ(Uri(L"https://h/a b?x=\u00E9").AbsoluteUri(), L"https://h/a%20b?x=%C3%A9");
}

}  // namespace
