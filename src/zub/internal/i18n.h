// Message printers and the choice of a client's language.
//
// A Localizer formats the framework's message templates for one language:
// Sprintf looks the template up in the message catalogue of its language
// (falling back to the parent tags, so zh-Hans-u-rg-cnzzzz finds zh-Hans) and
// formats the translation, or the template itself when there is none; Format
// formats without any lookup. Numbers of %d and %v are written with digit
// grouping (1,000 and 1,234.5).
//
// Catalogues: RegisterMessages stores a language's messages in the registry
// (the built-in Simplified Chinese one is there from the start) and rebuilds
// the language matcher over the registered languages; LoadLanguage makes a
// language's messages usable by localizers. Both run at start-up, before
// serving; requests only read.
//
// MatchPreferredLanguage parses the request's "Accept-Language" (at most
// maxAcceptLanguageBytes and maxAcceptLanguageEntries; more, or a malformed
// list, counts as no preference) and matches it against the supported
// languages and English, which needs no catalogue (a client ranking English
// above Chinese gets English); no match gives "en". Results are cached per header text and
// localizers per tag, both in bounded caches, so a repeated header costs two
// hash look-ups.
//
// A request that asks for no supported language (no header, "*", a list
// without a match, a malformed one) is answered in English by a printer that
// consults no catalogue: a catalogue loaded for English (the service's own
// texts) is used only for clients whose Accept-Language matched English.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dyn/value.h"

namespace net {
class Request;
}

namespace zub::internal {

class Localizer {
 public:
  virtual ~Localizer() = default;
  // The language tag the printer writes, e.g. "en".
  virtual const std::string& Tag() const = 0;
  virtual std::string Sprintf(std::string_view key, std::span<const dyn::Value> args) const = 0;
  virtual std::string Format(std::string_view tmpl, std::span<const dyn::Value> args) const = 0;
};

using LocalizerPtr = std::shared_ptr<const Localizer>;

// Key text to translated format text.
using Messages = std::map<std::string, std::string, std::less<>>;

// How well a desired language fits a supported one.
enum class Confidence { No, Low, High, Exact };

inline constexpr std::size_t maxAcceptLanguageBytes = 2048;
inline constexpr std::size_t maxAcceptLanguageEntries = 50;

// The printer of a language tag; a malformed tag gives English.
LocalizerPtr NewLocalizer(std::string_view tag);

// The language tag to answer a request in.
std::string MatchPreferredLanguage(const net::Request& r);
// The printer of that language; its Tag() is the tag.
LocalizerPtr PreferredLocalizer(const net::Request& r);

// Formats a template plainly (no lookup, no digit grouping); a template
// without arguments and without any "%" is returned as it is.
std::string FormatPlain(std::string_view tmpl, std::span<const dyn::Value> args);

// Stores the messages of a language (replacing earlier ones of that tag) and
// rebuilds the matcher over the registered languages. A malformed tag throws.
void RegisterMessages(std::string_view tag, Messages messages);

// Makes a language usable: a tag matching a supported language with high or
// exact confidence loads that language; otherwise the tag itself becomes the
// matcher's first (default) language. The registry's messages of the loaded
// language, then `extra` (which wins), go into the message catalogue.
// Returns the tag that was loaded. A malformed tag throws.
std::string LoadLanguage(std::string_view tag, const Messages& extra = {});

// The best supported language for a client's Accept-Language text and its
// confidence; "en" with Confidence::No when nothing fits.
struct LanguageMatch {
  std::string tag;
  Confidence confidence = Confidence::No;
};
LanguageMatch MatchAcceptLanguage(std::string_view acceptLanguage);

// The supported languages, default first.
std::vector<std::string> SupportedLanguages();

// The built-in Simplified Chinese catalogue.
const Messages& ChineseMessages();

}  // namespace zub::internal
