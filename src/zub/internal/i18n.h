// Message printers. A Localizer formats the framework's message templates for
// one language: Sprintf looks the template up in that language's catalogue
// and formats the translation (or the template itself when there is none);
// Format formats without any lookup. Integers of %d and %v are written with
// the language's digit grouping.
//
// Only English exists so far: it has no catalogue and groups digits by
// thousands with commas.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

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

// The printer of a language tag; an unknown or malformed tag gives English.
LocalizerPtr NewLocalizer(std::string_view tag);

// The language tag to answer a request in.
std::string MatchPreferredLanguage(const net::Request& r);

// Formats a template plainly (no lookup, no digit grouping); a template
// without arguments and without any "%" is returned as it is.
std::string FormatPlain(std::string_view tmpl, std::span<const dyn::Value> args);

}  // namespace zub::internal
