/*
 * These tests pin down how ParseUrl splits or rejects a link and which value QueryValue picks from
 * a query. Parts turns a parse result, good or failed, into one string, so a table row is checked
 * with a single comparison that covers the parts and the error text alike. QueryValue is called
 * directly, because its optional result must keep an empty value apart from a missing key.
 */
#include "telegram/names/url.h"

#include <gtest/gtest.h>

namespace qp::telegram {
namespace {

// The parts of a parsed URL in one line, or the error.
std::string Parts(std::string_view text) {
  Result<Url> url = ParseUrl(text);
  if (!url) return "error: " + url.error().text;
  // Hostname() gives a view, so it is copied into a std::string before it can be joined with +.
  return "scheme=" + url->scheme + " opaque=" + url->opaque + " user=" + url->userinfo +
         " host=" + url->host + " hostname=" + std::string(url->Hostname()) + " path=" + url->path +
         " query=" + url->rawQuery + " fragment=" + url->fragment;
}

TEST(ParseUrlTest, Parts) {
  struct Case {
    const char* text;
    const char* parts;
  };
  // In the second row "%41" becomes "A" and "%2F" a slash, while "+" stays a plus in a path and
  // the query stays undecoded. A host takes "%C3%A9" but not "%2e". A scheme cannot start with a
  // digit, so "1a:b" is read as a path whose first segment holds a colon.
  const Case cases[] = {
      {"https://t.me/durov", "scheme=https opaque= user= host=t.me hostname=t.me path=/durov query= fragment="},
      {"HTTPS://u%41:p@www.t.me:443/a%2Fb+c?x=1&y#f%20g",
       "scheme=https opaque= user=uA:p host=www.t.me:443 hostname=www.t.me path=/a/b+c query=x=1&y fragment=f g"},
      {"tg://resolve?domain=durov", "scheme=tg opaque= user= host=resolve hostname=resolve path= query=domain=durov fragment="},
      {"tg:resolve?domain=durov", "scheme=tg opaque=resolve user= host= hostname= path= query=domain=durov fragment="},
      {"https://[::1]:80/", "scheme=https opaque= user= host=[::1]:80 hostname=::1 path=/ query= fragment="},
      {"https://t.me:/", "scheme=https opaque= user= host=t.me: hostname=t.me path=/ query= fragment="},
      {"https://t.m%C3%A9/", "scheme=https opaque= user= host=t.m\xC3\xA9 hostname=t.m\xC3\xA9 path=/ query= fragment="},
      {"t.me/durov", "scheme= opaque= user= host= hostname= path=t.me/durov query= fragment="},
      {"https://t.me/%zz", "error: invalid URL escape \"%zz\""},
      {"https://t.me/%4", "error: invalid URL escape \"%4\""},
      {"https://t.me/#%", "error: invalid URL escape \"%\""},
      {"https://t%2eme/", "error: invalid URL escape \"%2e\""},
      {"https://t.me:44x/", "error: invalid port \":44x\" after host"},
      {"https://[::1]x/", "error: invalid port \"x\" after host"},
      {"https://[::1/", "error: missing ']' in host"},
      {"https://t.me{/", "error: invalid character \"{\" in host name"},
      {"https://a b@t.me/", "error: invalid userinfo"},
      {"https://t.me/a\tb", "error: invalid control character in URL"},
      {"https://t.me/a\x7F", "error: invalid control character in URL"},
      {":durov", "error: missing protocol scheme"},
      {"a:b/c", "scheme=a opaque=b/c user= host= hostname= path= query= fragment="},
      {"1a:b", "error: first path segment in URL cannot contain colon"},
  };
  // EXPECT_EQ goes on after a failure, and the streamed text tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(Parts(c.text), c.parts) << c.text;
}

TEST(QueryValueTest, FirstDecodedValue) {
  EXPECT_EQ(QueryValue("a=1&domain=du+r%6Fv&domain=x", "domain"), "du rov");
  EXPECT_EQ(QueryValue("domain", "domain"), "");
  EXPECT_EQ(QueryValue("domain=%zz&domain=ok", "domain"), "ok");  // a malformed pair is skipped
  EXPECT_EQ(QueryValue("domain=a;b&domain=ok", "domain"), "ok");
  // The key is decoded before it is compared: "%6F" is "o".
  EXPECT_EQ(QueryValue("d%6Fmain=ok", "domain"), "ok");
  EXPECT_EQ(QueryValue("a=1", "domain"), std::nullopt);
}

}  // namespace
}  // namespace qp::telegram
