// Language tags and Accept-Language lists, through ICU: parsing, the tags a
// message lookup falls back through, and how well a client's tag matches a
// supported one. The catalogues and the localizers are i18n.h's.
#pragma once

#include <unicode/locid.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zub/internal/i18n.h"

namespace zub::internal {

// A BCP 47 tag as ICU reads it; none when it is malformed.
std::optional<icu::Locale> ParseTag(std::string_view tag);

// The tag of a locale in BCP 47 form ("zh-Hans-CN").
std::string TagText(const icu::Locale& locale);

// ParseTag for the service's own tags: a malformed one is a programming
// error and is raised.
icu::Locale ParseTagOrThrow(std::string_view tag);

// The tag and its parents, most specific first: zh-Hans-u-rg-cnzzzz,
// zh-Hans, zh.
std::vector<std::string> FallbackTags(const icu::Locale& locale);

// How well a supported language the matcher chose serves a client's: exact
// (the same base name), high (the same language and script once likely
// subtags are added), else low.
Confidence ConfidenceOf(const icu::Locale& desired, const icu::Locale& supported);

// The supported tag as the client asked for it: the client's extensions are
// carried over, and a region the supported tag lacks becomes a regional
// preference (zh-CN answered with zh-Hans gives zh-Hans-u-rg-cnzzzz).
std::string AdjustedTag(const icu::Locale& desired, const icu::Locale& supported);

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
std::optional<std::vector<icu::Locale>> ParseAcceptLanguage(std::string_view text);

}  // namespace zub::internal
