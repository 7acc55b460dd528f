#include "zub/internal/i18n.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "dyn/format.h"
#include "net/http.h"
#include "sys/text.h"
#include "tov/tov.h"

namespace zub::internal {

namespace {

constexpr std::string_view english = "en";
// Caches keep what repeated clients send; beyond these sizes they start over,
// so a client that sends ever new headers costs work but never memory.
constexpr std::size_t maxCachedHeaders = 1024;
constexpr std::size_t maxCachedHeaderBytes = 256;
constexpr std::size_t maxCachedLocalizers = 256;

std::optional<icu::Locale> parseTag(std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(
      icu::StringPiece(tag.data(), static_cast<std::int32_t>(tag.size())), status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  return locale;
}

std::string tagText(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::string text = locale.toLanguageTag<std::string>(status);
  return U_FAILURE(status) ? std::string() : text;
}

icu::Locale parseTagOrThrow(std::string_view tag) {
  auto locale = parseTag(tag);
  if (!locale || tagText(*locale).empty()) throw tov::Errorf("language: malformed tag %q", tag);
  return *locale;
}

// The tag and its parents, most specific first: zh-Hans-u-rg-cnzzzz,
// zh-Hans, zh.
std::vector<std::string> fallbackTags(const icu::Locale& locale) {
  std::vector<std::string> tags{tagText(locale)};
  std::string name = locale.getBaseName();
  while (!name.empty()) {
    if (std::string text = tagText(icu::Locale::createFromName(name.c_str()));
        !text.empty() && std::find(tags.begin(), tags.end(), text) == tags.end())
      tags.push_back(std::move(text));
    const std::size_t cut = name.find_last_of('_');
    if (cut == std::string::npos) break;
    name.erase(cut);
    while (!name.empty() && name.back() == '_') name.pop_back();
  }
  return tags;
}

Confidence confidenceOf(const icu::Locale& desired, const icu::Locale& supported) {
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

// The supported tag as the client asked for it: the client's extensions are
// carried over, and a region the supported tag lacks becomes a regional
// preference (zh-CN answered with zh-Hans gives zh-Hans-u-rg-cnzzzz).
std::string adjustedTag(const icu::Locale& desired, const icu::Locale& supported) {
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
    out.setUnicodeKeywordValue("rg", rg + "zzzz", rgStatus);
  }
  std::string text = U_SUCCESS(status) ? tagText(out) : std::string();
  return text.empty() ? tagText(supported) : text;
}

// qvalue: "0" ["." up to three digits] or "1" ["." up to three zeros].
std::optional<double> parseQuality(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  if (text.size() > 1 && (text[1] != '.' || text.size() > 5)) return std::nullopt;
  double value = text[0] - '0', scale = 0.1;
  for (char c : text.substr(std::min<std::size_t>(2, text.size()))) {
    if (c < '0' || c > '9' || (text[0] == '1' && c != '0')) return std::nullopt;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value;
}

// The languages of an Accept-Language list, best first (equal weights keep
// their order; q=0 entries are left out). Malformed or oversized lists give
// nothing: the client then gets the default language.
//
// The list is split here and each tag parsed by ICU, rather than handed to
// LocaleMatcher::getBestMatchForListString, because that call returns only
// the supported locale: the answer needs the client's own tag too, for the
// regional preference (zh-CN gives zh-Hans-u-rg-cnzzzz), for the extensions
// carried over and for the confidence. ICU's list parser is not public API,
// and its list match refuses "*". Splitting first also bounds the work by
// bytes and entries before ICU sees anything.
std::optional<std::vector<icu::Locale>> parseAcceptLanguage(std::string_view text) {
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
    auto locale = item == "*" ? std::optional<icu::Locale>(icu::Locale::getRoot()) : parseTag(item);
    if (!locale) return std::nullopt;
    if (quality > 0) entries.push_back({quality, std::move(*locale)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.quality > b.quality; });
  std::vector<icu::Locale> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.locale));
  return out;
}

// The message maps a localizer consults, most specific language first.
using Chain = std::vector<std::shared_ptr<const Messages>>;

class Printer final : public Localizer {
 public:
  Printer(std::string tag, Chain chain) : tag_(std::move(tag)), chain_(std::move(chain)) {}

  const std::string& Tag() const override { return tag_; }

  std::string Sprintf(std::string_view key, std::span<const dyn::Value> args) const override {
    for (const auto& messages : chain_) {
      if (auto it = messages->find(key); it != messages->end()) return Format(it->second, args);
    }
    return Format(key, args);
  }

  std::string Format(std::string_view tmpl, std::span<const dyn::Value> args) const override {
    if (args.empty() && tmpl.find('%') == std::string_view::npos) return std::string(tmpl);
    return dyn::Format(tmpl, args, dyn::FormatOptions{.groupDigits = true});
  }

 private:
  std::string tag_;
  Chain chain_;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Everything a request reads: replaced as a whole at start-up, never changed.
// The caches are the only mutable part and have their own lock.
struct State {
  std::vector<icu::Locale> supported;  // default first
  std::shared_ptr<const icu::LocaleMatcher> matcher;
  // The same languages and English last: English needs no catalogue and is
  // always there, so a client that ranks it above Chinese gets it.
  std::shared_ptr<const icu::LocaleMatcher> requestMatcher;
  std::map<std::string, std::shared_ptr<const Messages>, std::less<>> catalogue;

  // The printer of a request that asks for no supported language: English
  // without any catalogue, so a catalogue loaded for English reaches only
  // the clients that ask for English.
  LocalizerPtr fallback = std::make_shared<Printer>(std::string(english), Chain{});

  mutable std::shared_mutex cacheMu;
  mutable TextMap<std::string> languages;
  mutable TextMap<LocalizerPtr> localizers;

  LanguageMatch match(std::span<const icu::Locale> desired, std::string* supportedTag = nullptr) const {
    return matchWith(matcher.get(), desired, supportedTag);
  }

  LanguageMatch matchRequest(std::span<const icu::Locale> desired) const {
    std::string supportedTag;
    LanguageMatch found = matchWith(requestMatcher.get(), desired, &supportedTag);
    if (supportedTag == english) found.tag = english;
    return found;
  }

  static LanguageMatch matchWith(const icu::LocaleMatcher* matcher, std::span<const icu::Locale> desired,
                                 std::string* supportedTag) {
    if (!matcher || desired.empty()) return {std::string(english), Confidence::No};
    icu::Locale::RangeIterator<std::span<const icu::Locale>::iterator> it(desired.begin(), desired.end());
    UErrorCode status = U_ZERO_ERROR;
    const auto result = matcher->getBestMatchResult(it, status);
    if (U_FAILURE(status) || !result.getSupportedLocale() || !result.getDesiredLocale())
      return {std::string(english), Confidence::No};
    const icu::Locale& want = *result.getDesiredLocale();
    const icu::Locale& have = *result.getSupportedLocale();
    // "*" names no language: whatever it matched, the client chose nothing.
    if (want == icu::Locale::getRoot()) return {std::string(english), Confidence::No};
    if (supportedTag) *supportedTag = tagText(have);
    return {adjustedTag(want, have), confidenceOf(want, have)};
  }

  LocalizerPtr makeLocalizer(std::string_view tag) const {
    auto locale = parseTag(tag);
    if (!locale) return std::make_shared<Printer>(std::string(english), Chain{});
    Chain chain;
    for (const auto& candidate : fallbackTags(*locale)) {
      if (auto it = catalogue.find(candidate); it != catalogue.end()) chain.push_back(it->second);
    }
    return std::make_shared<Printer>(tagText(*locale), std::move(chain));
  }

  // The language the header asks for; "" when it asks for none that is
  // supported (or for none at all).
  std::string languageFor(std::string_view header) const {
    {
      std::shared_lock lock(cacheMu);
      if (auto it = languages.find(header); it != languages.end()) return it->second;
    }
    const auto desired = parseAcceptLanguage(header);
    const LanguageMatch found = desired ? matchRequest(*desired) : LanguageMatch{};
    std::string tag = found.confidence == Confidence::No ? std::string() : found.tag;
    if (header.size() <= maxCachedHeaderBytes) {
      std::unique_lock lock(cacheMu);
      if (languages.size() >= maxCachedHeaders) languages.clear();
      languages.emplace(std::string(header), tag);
    }
    return tag;
  }

  LocalizerPtr localizerFor(std::string_view tag) const {
    {
      std::shared_lock lock(cacheMu);
      if (auto it = localizers.find(tag); it != localizers.end()) return it->second;
    }
    LocalizerPtr made = makeLocalizer(tag);
    std::unique_lock lock(cacheMu);
    if (localizers.size() >= maxCachedLocalizers) localizers.clear();
    return localizers.emplace(std::string(tag), std::move(made)).first->second;
  }
};

// The registry of catalogues and the state requests read. `catalogueMu`
// serialises registration and loading. Requests read the published state
// through one atomic pointer; every state ever published stays alive (there
// are as many as start-up registers and loads languages), so a pointer read
// once is valid for the life of the process and identifies its state.
struct Languages {
  std::mutex catalogueMu;
  std::map<std::string, Messages, std::less<>> registry;
  std::vector<std::shared_ptr<const State>> published;
  std::atomic<const State*> state{nullptr};

  Languages() {
    registry.emplace("zh-Hans", ChineseMessages());
    publish(rebuild(nullptr, nullptr));
  }

  const State* current() const { return state.load(std::memory_order_acquire); }

  void publish(std::shared_ptr<const State> next) {
    state.store(next.get(), std::memory_order_release);
    published.push_back(std::move(next));
  }

  // A state with the matcher over `preferred` (if any) and then every
  // registered language, and the catalogue of `previous`.
  std::shared_ptr<State> rebuild(const icu::Locale* preferred, const State* previous) {
    auto next = std::make_shared<State>();
    if (preferred) next->supported.push_back(*preferred);
    for (const auto& [tag, messages] : registry) next->supported.push_back(parseTagOrThrow(tag));
    if (previous) next->catalogue = previous->catalogue;
    next->matcher = buildMatcher(next->supported);
    std::vector<icu::Locale> withEnglish = next->supported;
    withEnglish.push_back(icu::Locale::getEnglish());
    next->requestMatcher = buildMatcher(withEnglish);
    return next;
  }

  static std::shared_ptr<const icu::LocaleMatcher> buildMatcher(const std::vector<icu::Locale>& supported) {
    if (supported.empty()) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    icu::LocaleMatcher::Builder builder;
    builder.setSupportedLocales(supported.begin(), supported.end()).setNoDefaultLocale();
    auto matcher = builder.build(status);
    if (U_FAILURE(status)) throw tov::Errorf("language: cannot build the matcher: %s", u_errorName(status));
    return std::make_shared<const icu::LocaleMatcher>(std::move(matcher));
  }
};

Languages& languages() {
  static Languages l;
  return l;
}

}  // namespace

LocalizerPtr NewLocalizer(std::string_view tag) {
  return languages().current()->localizerFor(tag);
}

LocalizerPtr PreferredLocalizer(const net::Request& r) {
  const auto& values = r.HeaderValues("Accept-Language");
  const std::string_view header = values.empty() ? std::string_view() : std::string_view(values.front());
  const State* state = languages().current();
  // A connection's requests mostly repeat their header: the last answer of
  // this thread is reused without touching anything shared.
  thread_local struct {
    const State* state = nullptr;
    std::string header;
    LocalizerPtr localizer;
  } last;
  if (last.state == state && last.localizer && last.header == header) return last.localizer;
  const std::string tag = header.empty() ? std::string() : state->languageFor(header);
  LocalizerPtr localizer = tag.empty() ? state->fallback : state->localizerFor(tag);
  last.state = state;
  last.header.assign(header);
  last.localizer = localizer;
  return localizer;
}

std::string MatchPreferredLanguage(const net::Request& r) {
  return PreferredLocalizer(r)->Tag();
}

LanguageMatch MatchAcceptLanguage(std::string_view acceptLanguage) {
  const auto desired = parseAcceptLanguage(acceptLanguage);
  if (!desired) return {std::string(english), Confidence::No};
  return languages().current()->matchRequest(*desired);
}

std::string FormatPlain(std::string_view tmpl, std::span<const dyn::Value> args) {
  if (args.empty() && tmpl.find('%') == std::string_view::npos) return std::string(tmpl);
  return dyn::Format(tmpl, args);
}

void RegisterMessages(std::string_view tag, Messages messages) {
  const icu::Locale locale = parseTagOrThrow(tag);
  auto& l = languages();
  std::lock_guard lock(l.catalogueMu);
  l.registry.insert_or_assign(tagText(locale), std::move(messages));
  l.publish(l.rebuild(nullptr, l.current()));
}

std::string LoadLanguage(std::string_view tag, const Messages& extra) {
  const icu::Locale locale = parseTagOrThrow(tag);
  auto& l = languages();
  std::lock_guard lock(l.catalogueMu);
  const State* previous = l.current();

  std::shared_ptr<State> next;
  std::string load;
  const icu::Locale desired[] = {locale};
  const LanguageMatch found = previous->match(desired, &load);
  if (found.confidence == Confidence::No || found.confidence == Confidence::Low) {
    load = tagText(locale);
    next = l.rebuild(&locale, previous);
  } else {
    next = std::make_shared<State>();
    next->supported = previous->supported;
    next->matcher = previous->matcher;
    next->requestMatcher = previous->requestMatcher;
    next->catalogue = previous->catalogue;
  }

  Messages messages;
  if (auto it = next->catalogue.find(load); it != next->catalogue.end()) messages = *it->second;
  if (auto it = l.registry.find(load); it != l.registry.end()) {
    for (const auto& [key, text] : it->second) messages.insert_or_assign(key, text);
  }
  for (const auto& [key, text] : extra) messages.insert_or_assign(key, text);
  next->catalogue.insert_or_assign(load, std::make_shared<const Messages>(std::move(messages)));
  l.publish(std::move(next));
  return load;
}

std::vector<std::string> SupportedLanguages() {
  std::vector<std::string> tags;
  for (const auto& locale : languages().current()->supported) tags.push_back(tagText(locale));
  return tags;
}

}  // namespace zub::internal
