/*
 * Loads YAML documents and expects ConfigKeyWarnings to return exactly the listed warnings, in
 * order. Known keys give none, and a misspelled key is named by its dotted path with list indices.
 * A key repeated within one mapping is reported once with its count.
 */
#include "vornake/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(ConfigKeyWarnings, NamesUnknownAndRepeatedKeysByPath) {
  const struct {
    const char* yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"repo: /r\nworkdir: /w\nhttp_port: 1\nlogging: {path: /l, keep: 2}\n", {}},
      {"max_concurent_builds: 2\n", {"config: unknown key \"max_concurent_builds\""}},
      {"repo: /a\nrepo: /b\nrepo: /c\n", {"config: key \"repo\" is given 3 times"}},
      {"retention:\n  keep_builds: 1\n  keep_build: 2\n", {"config: unknown key \"retention.keep_build\""}},
      {"logging:\n  path: /a\n  path: /b\n", {"config: key \"logging.path\" is given 2 times"}},
      {"api_log:\n  logger: h:1\n  filter:\n    - {subj: path, rate: 1}\n    - {subj: ua, rte: 1}\n",
       {"config: unknown key \"api_log.filter[1].rte\""}},
      {"notify:\n  - http://a\napi_tokens: [x]\napi_tokens_file: /f\napi_tokens_for_reads: true\n"
       "retention: {keep_builds: 1, keep_days: 2}\nssh_key: /k\nui: /u\nbuild_script: b\noutput_dir: o\n",
       {}},
      // An unknown section is named once, not looked into.
      {"extras:\n  a: 1\n  b: 2\n", {"config: unknown key \"extras\""}},
  };
  for (const auto& c : cases) {
    // ElementsAreArray needs the same count and order, so an extra or missing warning fails the
    // case; the YAML text is printed on failure to tell the cases apart.
    EXPECT_THAT(vornake::ConfigKeyWarnings(YAML::Load(c.yaml)), ::testing::ElementsAreArray(c.want))
        << c.yaml;
  }
}

}  // namespace
