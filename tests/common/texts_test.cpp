// The service's text table: one entry per Chinese form, English forms that
// take the same arguments, and the forms each kind of client reads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/texts.h"
#include "zub/zub.h"

namespace {

using namespace common;

// The format verbs of a template, in order ("%s", "%[2]d" ...).
std::vector<std::string> verbs(std::string_view text) {
  std::vector<std::string> out;
  // Each '%' starts a verb; the scan skips flags, widths and an index such as "[2]" up to the
  // first letter, which ends the verb. So "%[2]d" is kept whole and the next search starts after
  // the 'd'.
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at)) {
    std::size_t end = at + 1;
    while (end < text.size() && !std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    out.emplace_back(text.substr(at, end + 1 - at));
    at = end + 1;
  }
  return out;
}

TEST(Texts, EveryChineseFormOnceAndEnglishWithTheSameVerbs) {
  std::set<std::string_view> seen;
  for (const texts::Text* text : texts::All) {
    SCOPED_TRACE(std::string(text->en));
    // insert returns false when this Chinese form was already seen, so a form listed twice fails
    // here.
    EXPECT_TRUE(seen.insert(text->zh).second) << "listed twice";
    EXPECT_FALSE(text->en.empty());
    // Both forms are filled from one argument list, so their verbs must match in kind and order.
    EXPECT_EQ(verbs(text->en), verbs(text->zh));
  }
  EXPECT_EQ(texts::English().size(), std::size(texts::All));
}

TEST(Texts, FormsByLanguage) {
  // Chinese is loaded with no table; the zh-Hans case below still prints the Chinese form, which
  // serves as the key.
  zub::LoadLanguage("zh");
  zub::LoadLanguage("en", texts::English());
  const auto print = [](const std::string& tag, const texts::Text& text, std::vector<dyn::Value> args) {
    return zub::internal::NewLocalizer(tag)->Sprintf(text.zh, args);
  };
  EXPECT_EQ(print("en", texts::InvalidCommit, {"v9"}), "invalid commit: v9");
  EXPECT_EQ(print("zh-Hans", texts::InvalidCommit, {"v9"}), "无效的提交号: v9");
  EXPECT_EQ(print("en", texts::TaskEnded, {"success"}),
            "the task has ended (success) and cannot be cancelled");
  EXPECT_EQ(texts::In(zub::internal::NewLocalizer("en"), texts::ColumnCreated), "Created");
  EXPECT_EQ(texts::In(zub::internal::NewLocalizer("zh-Hans"), texts::ColumnCreated), "创建时间");
  // With no localizer, In falls back to the Chinese form.
  EXPECT_EQ(texts::In(nullptr, texts::ColumnCreated), "创建时间");
}

}  // namespace
