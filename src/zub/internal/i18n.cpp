#include "zub/internal/i18n.h"

#include "dyn/format.h"

namespace zub::internal {

namespace {

class English final : public Localizer {
 public:
  const std::string& Tag() const override { return tag_; }
  std::string Sprintf(std::string_view key, std::span<const dyn::Value> args) const override {
    return Format(key, args);
  }
  std::string Format(std::string_view tmpl, std::span<const dyn::Value> args) const override {
    if (args.empty() && tmpl.find('%') == std::string_view::npos) return std::string(tmpl);
    return dyn::Format(tmpl, args, dyn::FormatOptions{.groupDigits = true});
  }

 private:
  std::string tag_ = "en";
};

}  // namespace

LocalizerPtr NewLocalizer(std::string_view) {
  static const LocalizerPtr english = std::make_shared<English>();
  return english;
}

std::string MatchPreferredLanguage(const net::Request&) {
  return "en";
}

std::string FormatPlain(std::string_view tmpl, std::span<const dyn::Value> args) {
  if (args.empty() && tmpl.find('%') == std::string_view::npos) return std::string(tmpl);
  return dyn::Format(tmpl, args);
}

}  // namespace zub::internal
