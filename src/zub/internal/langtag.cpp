/*
 * Turns BCP 47 tags and Accept-Language headers into ICU locales and back, and relates a client's
 * locale to a supported one. ParseTag and TagText are the two ends every other function passes
 * through: a tag that ICU cannot write back as text is refused by ParseTagOrThrow and left out by
 * FallbackTags. ParseAcceptLanguage only splits and weighs the list and leaves each tag to
 * ParseTag. ConfidenceOf and AdjustedTag then take the client's locale together with the supported
 * one a matcher picked.
 */
#include "zub/internal/langtag.h"

#include <algorithm>
#include <cstring>

#include "sys/text.h"
#include "tov/tov.h"

namespace zub::internal {

namespace {

// qvalue: "0" ["." up to three digits] or "1" ["." up to three zeros].
std::optional<double> parseQuality(std::string_view text) {
  // The first character must be 0 or 1, and anything after it must start with '.' and stay within
  // five characters, so "0.125" and "1.000" pass while "0.1255" and "2" do not.
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  if (text.size() > 1 && (text[1] != '.' || text.size() > 5)) return std::nullopt;
  double value = text[0] - '0', scale = 0.1;
  for (char c : text.substr(std::min<std::size_t>(2, text.size()))) {
    // Digits after a leading 1 must be zeros; for "0.75" the loop adds 7×0.1 and then 5×0.01,
    // giving 0.75.
    if (c < '0' || c > '9' || (text[0] == '1' && c != '0')) return std::nullopt;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value;
}

}  // namespace

std::optional<icu::Locale> ParseTag(std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(
      icu::StringPiece(tag.data(), static_cast<std::int32_t>(tag.size())), status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  return locale;
}

std::string TagText(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::string text = locale.toLanguageTag<std::string>(status);
  return U_FAILURE(status) ? std::string() : text;
}

icu::Locale ParseTagOrThrow(std::string_view tag) {
  auto locale = ParseTag(tag);
  // A tag that ICU accepts but cannot write back as text is refused here too, so a returned locale
  // has a non-empty TagText.
  if (!locale || TagText(*locale).empty()) throw tov::Errorf("language: malformed tag %q", tag);
  return *locale;
}

std::vector<std::string> FallbackTags(const icu::Locale& locale) {
  // The full tag comes first, with its extensions; the loop then walks ICU's base name, which has
  // none, cutting one '_' part at a time, so zh-Hans-u-rg-cnzzzz gives zh_Hans and then zh.
  // Trailing underscores are dropped after each cut, so an empty field as in en__POSIX leaves en;
  // tags already listed are not added again.
  std::vector<std::string> tags{TagText(locale)};
  std::string name = locale.getBaseName();
  while (!name.empty()) {
    if (std::string text = TagText(icu::Locale::createFromName(name.c_str()));
        !text.empty() && std::find(tags.begin(), tags.end(), text) == tags.end())
      tags.push_back(std::move(text));
    const std::size_t cut = name.find_last_of('_');
    if (cut == std::string::npos) break;
    name.erase(cut);
    while (!name.empty() && name.back() == '_') name.pop_back();
  }
  return tags;
}

Confidence ConfidenceOf(const icu::Locale& desired, const icu::Locale& supported) {
  // Base names leave keywords out, so a client tag that only adds extensions still counts as
  // exact.
  if (std::strcmp(desired.getBaseName(), supported.getBaseName()) == 0) return Confidence::Exact;
  icu::Locale want(desired), have(supported);
  UErrorCode status = U_ZERO_ERROR;
  want.addLikelySubtags(status);
  have.addLikelySubtags(status);
  if (U_SUCCESS(status) && std::strcmp(want.getLanguage(), have.getLanguage()) == 0 &&
      std::strcmp(want.getScript(), have.getScript()) == 0)
    return Confidence::High;
  return Confidence::Low;
}

std::string AdjustedTag(const icu::Locale& desired, const icu::Locale& supported) {
  icu::Locale out(supported);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::StringEnumeration> keys(desired.createKeywords(status));
  if (U_SUCCESS(status) && keys) {
    while (const char* key = keys->next(nullptr, status)) {
      if (U_FAILURE(status)) break;
      const std::string value = desired.getKeywordValue<std::string>(key, status);
      if (U_SUCCESS(status)) out.setKeywordValue(key, value.c_str(), status);
    }
  }
  const std::string_view region = desired.getCountry();
  if (!region.empty() && region != supported.getCountry()) {
    std::string rg(region);
    std::transform(rg.begin(), rg.end(), rg.begin(), [](unsigned char c) { return std::tolower(c); });
    UErrorCode rgStatus = U_ZERO_ERROR;
    // The region is lower-cased and padded with "zzzz", so region CN becomes rg=cnzzzz.
    out.setUnicodeKeywordValue("rg", rg + "zzzz", rgStatus);
  }
  std::string text = U_SUCCESS(status) ? TagText(out) : std::string();
  return text.empty() ? TagText(supported) : text;
}

std::optional<std::vector<icu::Locale>> ParseAcceptLanguage(std::string_view text) {
  if (text.size() > maxAcceptLanguageBytes) return std::nullopt;
  struct Entry {
    double quality;
    icu::Locale locale;
  };
  std::vector<Entry> entries;
  std::size_t count = 0;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = sys::TrimBlanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty items, such as the gap between two commas, are skipped before counting and so do not
    // use up maxAcceptLanguageEntries.
    if (item.empty()) continue;
    if (++count > maxAcceptLanguageEntries) return std::nullopt;
    double quality = 1;
    if (const std::size_t semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view weight = sys::TrimBlanks(item.substr(semi + 1));
      item = sys::TrimBlanks(item.substr(0, semi));
      if (weight.size() < 2 || (weight[0] != 'q' && weight[0] != 'Q') || weight[1] != '=')
        return std::nullopt;
      const auto q = parseQuality(weight.substr(2));
      if (!q) return std::nullopt;
      quality = *q;
    }
    auto locale = item == "*" ? std::optional<icu::Locale>(icu::Locale::getRoot()) : ParseTag(item);
    if (!locale) return std::nullopt;
    // A q=0 entry is still parsed and checked, so a malformed one refuses the whole list, but it
    // is not kept.
    if (quality > 0) entries.push_back({quality, std::move(*locale)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.quality > b.quality; });
  std::vector<icu::Locale> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.locale));
  return out;
}

}  // namespace zub::internal
