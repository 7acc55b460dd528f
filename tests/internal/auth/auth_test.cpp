/*
 * Table tests for the auth helpers: BearerToken takes the token out of an Authorization value,
 * SameToken compares two tokens, and Tokens::Allows decides per request from method, path and
 * bearer token. Each row of the rules table gives the outcome for three token sets at once.
 */
#include "internal/auth/auth.h"

#include <gtest/gtest.h>

namespace {

using vornake::auth::BearerToken;
using vornake::auth::SameToken;

// The scheme matches in any letter case and must be followed by white space ("Bearerabc" yields
// nothing); white space around the token is trimmed, but inner spaces stay, as "a b" shows.
TEST(Auth, BearerTokenForms) {
  const struct {
    const char* header;
    const char* token;
  } cases[] = {
      {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"BEARER \t abc  ", "abc"}, {"Bearer", ""},
      {"Bearer ", ""},       {"Bearerabc", ""},     {"Basic abc", ""},          {"", ""},
      {"Token abc", ""},     {"Bearer a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(BearerToken(c.header), c.token) << c.header;
}

TEST(Auth, SameTokenNeedsEveryByte) {
  EXPECT_TRUE(SameToken("s3cret", "s3cret"));
  for (const char* other : {"", "s3cre", "s3crett", "S3cret", "s3cres"})
    EXPECT_FALSE(SameToken(other, "s3cret")) << other;
  // The seven-byte view ends in a NUL, so the comparison covers the full length and does not stop
  // at a terminator.
  EXPECT_FALSE(SameToken(std::string_view("s3cret\0", 7), "s3cret"));
}

TEST(Auth, RulesByMethodAndPath) {
  // From the rows: writes lets unauthenticated GET and HEAD through but not POST; reads also
  // refuses an untokened GET; none, with no tokens, allows everything. Only "/api" and paths below
  // it are guarded ("/apis", "/upload" and "/" always pass), and OPTIONS passes every set.
  const vornake::auth::Tokens writes({"t1", "t2"}, false), reads({"t1"}, true), none({}, true);
  const struct {
    const char* method;
    const char* path;
    const char* authorization;
    bool writes, reads, none;
  } cases[] = {
      {"GET", "/api/builds", "", true, false, true},
      {"HEAD", "/api/builds", "", true, false, true},
      {"OPTIONS", "/api/builds", "", true, true, true},
      {"POST", "/api/builds", "", false, false, true},
      {"POST", "/api/builds", "Bearer t2", true, false, true},
      {"DELETE", "/api/builds/1", "Bearer t1", true, true, true},
      {"PATCH", "/api/builds/1", "Bearer t3", false, false, true},
      {"POST", "/upload", "", true, true, true},
      {"GET", "/", "", true, true, true},
      {"GET", "/api", "", true, false, true},
      {"GET", "/api", "Bearer t1", true, true, true},
      {"POST", "/api", "", false, false, true},
      {"GET", "/apis", "", true, true, true},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.SetMethod(c.method);
    ASSERT_TRUE(r.SetTarget(c.path));
    if (*c.authorization) r.Header().Set("Authorization", c.authorization);
    EXPECT_EQ(writes.Allows(r), c.writes) << c.method << " " << c.path << " " << c.authorization;
    EXPECT_EQ(reads.Allows(r), c.reads) << c.method << " " << c.path << " " << c.authorization;
    EXPECT_EQ(none.Allows(r), c.none) << c.method << " " << c.path;
  }
}

}  // namespace
