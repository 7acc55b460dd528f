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
#include "zub/internal/langtag.h"

namespace zub::internal {

namespace {

constexpr std::string_view english = "en";
// Caches keep what repeated clients send; beyond these sizes they start over,
// so a client that sends ever new headers costs work but never memory.
constexpr std::size_t maxCachedHeaders = 1024;
constexpr std::size_t maxCachedHeaderBytes = 256;
constexpr std::size_t maxCachedLocalizers = 256;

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
    if (supportedTag) *supportedTag = TagText(have);
    return {AdjustedTag(want, have), ConfidenceOf(want, have)};
  }

  LocalizerPtr makeLocalizer(std::string_view tag) const {
    auto locale = ParseTag(tag);
    if (!locale) return std::make_shared<Printer>(std::string(english), Chain{});
    Chain chain;
    for (const auto& candidate : FallbackTags(*locale)) {
      if (auto it = catalogue.find(candidate); it != catalogue.end()) chain.push_back(it->second);
    }
    return std::make_shared<Printer>(TagText(*locale), std::move(chain));
  }

  // The language the header asks for; "" when it asks for none that is
  // supported (or for none at all).
  std::string languageFor(std::string_view header) const {
    {
      std::shared_lock lock(cacheMu);
      if (auto it = languages.find(header); it != languages.end()) return it->second;
    }
    const auto desired = ParseAcceptLanguage(header);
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
    for (const auto& [tag, messages] : registry) next->supported.push_back(ParseTagOrThrow(tag));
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
  const auto desired = ParseAcceptLanguage(acceptLanguage);
  if (!desired) return {std::string(english), Confidence::No};
  return languages().current()->matchRequest(*desired);
}

std::string FormatPlain(std::string_view tmpl, std::span<const dyn::Value> args) {
  if (args.empty() && tmpl.find('%') == std::string_view::npos) return std::string(tmpl);
  return dyn::Format(tmpl, args);
}

void RegisterMessages(std::string_view tag, Messages messages) {
  const icu::Locale locale = ParseTagOrThrow(tag);
  auto& l = languages();
  std::lock_guard lock(l.catalogueMu);
  l.registry.insert_or_assign(TagText(locale), std::move(messages));
  l.publish(l.rebuild(nullptr, l.current()));
}

std::string LoadLanguage(std::string_view tag, const Messages& extra) {
  const icu::Locale locale = ParseTagOrThrow(tag);
  auto& l = languages();
  std::lock_guard lock(l.catalogueMu);
  const State* previous = l.current();

  std::shared_ptr<State> next;
  std::string load;
  const icu::Locale desired[] = {locale};
  const LanguageMatch found = previous->match(desired, &load);
  if (found.confidence == Confidence::No || found.confidence == Confidence::Low) {
    load = TagText(locale);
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
  for (const auto& locale : languages().current()->supported) tags.push_back(TagText(locale));
  return tags;
}

}  // namespace zub::internal
