/*
 * Checks ParseFlags against argument lists. Accepted spellings of -conf and -version leave
 * exitStatus at -1 and carry the parsed values. Help requests and malformed flags instead return 0
 * or 2 with a message whose first line names the case and whose remainder still holds the usage
 * text.
 */
#include <gtest/gtest.h>

#include "vornake/flags.h"

namespace {

using vornake::ParseFlags;

TEST(Flags, AcceptedForms) {
  const struct {
    std::vector<std::string> args;
    std::string conf;
    bool version;
  } cases[] = {
      {{}, "", false},
      {{"-conf", "a.yaml"}, "a.yaml", false},
      {{"-conf=a.yaml"}, "a.yaml", false},
      {{"--conf", "a.yaml"}, "a.yaml", false},
      {{"--conf=a.yaml", "-version"}, "a.yaml", true},
      {{"-version=false"}, "", false},
      {{"-conf", "a", "rest", "-version"}, "a", false},  // parsing stops at the first non-option
      {{"--", "-version"}, "", false},
  };
  for (const auto& c : cases) {
    const auto r = ParseFlags(c.args, "vornake");
    // An exitStatus of -1 marks a parse that lets the program go on, while the 0 and 2 seen in the
    // next test mean it should stop with that status.
    EXPECT_EQ(r.exitStatus, -1);
    EXPECT_EQ(r.flags.conf, c.conf);
    EXPECT_EQ(r.flags.version, c.version);
  }
}

TEST(Flags, HelpAndErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, 0, "Usage of vornake:"},
      {{"--help"}, 0, "Usage of vornake:"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-conf"}, 2, "flag needs an argument: -conf"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version: parse error"},
  };
  for (const auto& c : cases) {
    const auto r = ParseFlags(c.args, "vornake");
    EXPECT_EQ(r.exitStatus, c.status) << c.args[0];
    // Only the first line is compared exactly; the rest is searched for the two usage strings, so
    // every outcome here, help or error, carries the full usage.
    EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.firstLine);
    EXPECT_NE(r.message.find("配置文件路径"), std::string::npos);
    EXPECT_NE(r.message.find("显示版本信息"), std::string::npos);
  }
}

}  // namespace
