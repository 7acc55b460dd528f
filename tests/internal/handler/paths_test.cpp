// The name and path checks on their own: the branch rule and the confinement
// of artifact paths.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/handler/detail.h"
#include "internal/handler/paths.h"

namespace vornake::handler::detail {
namespace {

// Slashes, dots and "~" are accepted. An empty name, a leading "-" or "/", and any ".." anywhere
// are refused, so "a...b" fails while "x-y" passes.
TEST(SafeBranch, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"main", true}, {"feature/x", true}, {"v1.0", true},    {"a.b", true},    {"HEAD~2", true},
      {"", false},    {"-n", false},       {"--all", false},  {"/main", false}, {"a..b", false},
      {"..", false},  {"main..", false},   {"x/../y", false}, {"a...b", false}, {"x-y", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(safeBranch(name), ok) << name;
}

// Paths are normalized and joined to base, and nullopt is returned if the result is absolute,
// leaves base or contains "..". "./sub//b.bin/" becomes base/sub/b.bin, and "" or "sub/.." gives
// base itself. A backslash is an ordinary byte ("a\\b" stays one name), yet "..\\x" fails on its
// "..".
TEST(ArtifactTarget, Table) {
  const std::string base = "/w/artifacts/r/main/202401010000_abc";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a.bin", base + "/a.bin"},
      {"sub/../a.bin", base + "/a.bin"},
      {"./sub//b.bin/", base + "/sub/b.bin"},
      {"", base},
      {".", base},
      {"sub/..", base},
      {"../x", std::nullopt},
      {"sub/../../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"a..b", std::nullopt},
      {"..\\x", std::nullopt},
      {"a\\b", base + "/a\\b"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(artifactTarget(base, p), want) << p;
}

}  // namespace
}  // namespace vornake::handler::detail
