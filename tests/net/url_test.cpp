/*
 * Checks the net library's string helpers against fixed tables: path cleaning, query parsing and
 * escaping, HTTP dates, content sniffing, extension lookup, header names, media types and cookies.
 * Each assertion streams its input, so a failure names the input that went wrong.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <ctime>

#include "net/date.h"
#include "net/fileserver.h"
#include "net/form.h"
#include "net/http.h"
#include "net/mediatype.h"
#include "net/sniff.h"

namespace {

TEST(CleanPath, Table) {
  // Worked case: "a/b/../../.." drops b, then a, and the last ".." has nothing left to cancel, so
  // a relative path keeps it; a rooted "/../x" cannot climb above "/" and becomes "/x".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},        {"abc", "abc"},    {"a//b", "a/b"},         {"a/./b/", "a/b"},
      {"a/b/..", "a"},  {"a/../..", ".."}, {"../../a", "../../a"},  {"/../x", "/x"},
      {"/..", "/"},     {"/", "/"},        {"//a//", "/a"},         {"a/b/../../..", ".."},
      {"./", "."},      {"a/..", "."},     {"/a/b/../c/.", "/a/c"}, {"sub/../a.bin", "a.bin"},
      {"a..b", "a..b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(net::CleanPath(in), out) << in;
  // The URL form stays rooted and keeps a trailing slash.
  EXPECT_EQ(net::CleanURLPath(""), "/");
  // Unlike CleanPath, a missing leading slash is added and the trailing slash survives cleaning.
  EXPECT_EQ(net::CleanURLPath("a/b/"), "/a/b/");
  EXPECT_EQ(net::CleanURLPath("/a/../"), "/");
  EXPECT_EQ(net::CleanURLPath("/a//b/./c/"), "/a/b/c/");
}

TEST(ParseQuery, ValuesAndErrors) {
  std::string err;
  // Repeated keys keep every value in order, '+' decodes to a space, escapes decode in keys too,
  // and a pair without '=' is kept with an empty value.
  auto v = net::ParseQuery("a=1&b=x+y&a=%32&empty=&bare&%41=z", &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(v.List("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("bare"), "");
  EXPECT_EQ(v.Get("A"), "z");

  // Malformed pairs are dropped; the first problem is reported.
  v = net::ParseQuery("ok=1&bad=%zz&x;y=2&also=%4", &err);
  // Only the first bad pair is reported, though the semicolon pair and the truncated "%4" are
  // dropped as well, leaving just ok.
  EXPECT_EQ(err, "invalid URL escape \"%zz\"");
  EXPECT_EQ(v.Size(), 1u);
  EXPECT_EQ(v.Get("ok"), "1");
  net::ParseQuery("a=1;b=2", &err);
  EXPECT_EQ(err, "invalid semicolon separator in query");
  // Each call resets err, so a clean query clears the previous message.
  net::ParseQuery("fine=1", &err);
  EXPECT_EQ(err, "");
}

TEST(Escaping, RoundTripsAndRefusals) {
  // Path unescaping keeps '+' literal while query unescaping turns it into a space.
  EXPECT_EQ(net::PathUnescape("a%2Fb+c"), "a/b+c");
  EXPECT_EQ(net::QueryUnescape("a%2Fb+c"), "a/b c");
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_FALSE(net::PathUnescape(bad)) << bad;
    EXPECT_FALSE(net::QueryUnescape(bad)) << bad;
  }
  EXPECT_EQ(net::PathEscape("a/b c?"), "a%2Fb%20c%3F");
  EXPECT_EQ(net::QueryEscape("a/b c&="), "a%2Fb+c%26%3D");
  // EscapePath keeps the '/' separators that PathEscape encodes, yet still escapes the space and
  // '?'.
  EXPECT_EQ(net::EscapePath("/a b/c?d"), "/a%20b/c%3Fd");
  net::Values v;
  v.Add("b", "2 3");
  v.Add("a", "&");
  // Encode orders pairs by key, not by insertion.
  EXPECT_EQ(v.Encode(), "a=%26&b=2+3");
}

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  const net::Time t = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(net::FormatHTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The three accepted layouts name one instant; the last pads a one-digit day with a space.
  for (const char* s :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    auto parsed = net::ParseHTTPDate(s);
    ASSERT_TRUE(parsed) << s;
    EXPECT_EQ(*parsed, t) << s;
  }
  // Rejected: another zone name, day 32, layouts mixing two forms, a trailing space, missing
  // seconds, a two-digit year and an unpadded day.
  for (const char* s :
       {"", "yesterday", "Mon, 02 Jan 2006 15:04:05 UTC", "Mon, 32 Jan 2006 15:04:05 GMT",
        "Monday, 02 Jan 2006 15:04:05 GMT", "Mon, 02-Jan-06 15:04:05 GMT", "Mon Jan 2 15:04:05 2006",
        "Mon, 02 Jan 2006 15:04:05 GMT ", "Mon, 02 Jan 2006 15:04 GMT", "Mon Jan  2 15:04:05 06"}) {
    EXPECT_FALSE(net::ParseHTTPDate(s)) << s;
  }
}

TEST(HTTPDate, FormattingAgreesWithTheCLibraryAcrossCalendarEdges) {
  // Leap days, year ends, the epoch, a time before it, sub-second parts.
  const std::time_t cases[] = {0,          -1,         951782400,  951868799,  978307199,
                               1136214245, 1709164800, 4107542399, 4107542400, 7258118400};
  // gmtime_r and strftime give the expected text; the added 999 ms checks that FormatHTTPDate
  // drops the fraction instead of rounding up to the next second.
  for (const std::time_t secs : cases) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char want[64];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    const auto t = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(999);
    EXPECT_EQ(net::FormatHTTPDate(t), want) << secs;
  }
}

TEST(DetectContentType, SignatureTable) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello\n", "text/plain; charset=utf-8"},
      {"\x01\x02", "application/octet-stream"},
      {"  \n<!doctype HTML><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFFx", "text/plain; charset=utf-16be"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {std::string("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"RIFF1234WEBPVP8 ", "image/webp"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string("\x00\x61\x73\x6D\x01", 5), "application/wasm"},
      {"wOF2rest", "font/woff2"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp42isom",
                   24),
       "video/mp4"},
  };
  for (const auto& [data, type] : cases) EXPECT_EQ(net::DetectContentType(data), type) << data;
  // Only the first 512 bytes count.
  EXPECT_EQ(net::DetectContentType(std::string(512, 'a') + '\x01'), "text/plain; charset=utf-8");
}

TEST(TypeByExtension, KnownAndUnknown) {
  EXPECT_EQ(net::TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(net::TypeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(net::TypeByExtension(".woff2"), "font/woff2");
  EXPECT_EQ(net::TypeByExtension(".wasm"), "application/wasm");
  EXPECT_EQ(net::TypeByExtension(".nope"), "");
  EXPECT_EQ(net::TypeByExtension(""), "");
}

TEST(Headers, CanonicalNamesAndValues) {
  // Each hyphen-separated word gets an upper-case first letter; a name with a space comes back
  // untouched.
  EXPECT_EQ(net::CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(net::CanonicalHeaderKey("X-ZUB-MESG"), "X-Zub-Mesg");
  EXPECT_EQ(net::CanonicalHeaderKey("bad name"), "bad name");
  net::Headers h;
  // Headers canonicalizes every key it is given, so differently cased names address one entry; Set
  // replaces all values.
  h.Add("x-tag", "1");
  h.Add("X-TAG", "2");
  EXPECT_EQ(h.Values("X-Tag"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-tag", "3");
  EXPECT_EQ(h.Get("X-TAG"), "3");
  h.Del("X-Tag");
  EXPECT_FALSE(h.Has("x-tag"));
  EXPECT_EQ(net::StatusText(404), "Not Found");
  EXPECT_EQ(net::StatusText(299), "");
}

TEST(MediaType, ParsesParameters) {
  std::map<std::string, std::string, std::less<>> params;
  EXPECT_EQ(net::ParseMediaType(" Application/JSON; charset=utf-8", &params), "application/json");
  EXPECT_EQ(params["charset"], "utf-8");
  EXPECT_EQ(net::ParseMediaType("multipart/form-data; boundary=\"a b\"; X=1", &params),
            "multipart/form-data");
  EXPECT_EQ(params["boundary"], "a b");
  EXPECT_EQ(params["x"], "1");
  // The starred filename parameter carries a charset and percent escapes, and is stored decoded
  // under the plain name filename.
  EXPECT_EQ(net::ParseMediaType("attachment; filename*=UTF-8''caf%C3%A9.txt", &params), "attachment");
  EXPECT_EQ(params["filename"], "caf\xC3\xA9.txt");
  for (const char* bad : {"", "/json", "text/", "a/b; =x", "a/b; x=1; x=2", "a/b; c=\"open"}) {
    EXPECT_FALSE(net::ParseMediaType(bad, &params)) << bad;
  }
}

TEST(Cookies, ParsesAndSkipsMalformed) {
  // Six pairs go in and four come out: the name with a space and the value with a backslash are
  // skipped, while an empty value is kept.
  auto cookies = net::ParseCookies(" a=1; b=\"two\" ;c=; bad name=x; d=semi\\colon; e=ok");
  ASSERT_EQ(cookies.size(), 4u);
  EXPECT_EQ(cookies[0].name, "a");
  EXPECT_EQ(cookies[1].value, "two");
  EXPECT_TRUE(cookies[1].quoted);
  EXPECT_EQ(cookies[2].name, "c");
  EXPECT_EQ(cookies[2].value, "");
  EXPECT_EQ(cookies[3].name, "e");
  EXPECT_EQ(net::ParseCookies("a=1; b=2; a=3", "a").size(), 2u);
}

}  // namespace
