// Case folding of single code points: capitals to small letters for ASCII,
// Greek, Cyrillic, fullwidth Latin and Armenian ranges plus a fixed map of 68
// Latin and Greek capitals with diacritics. Every other code point, including
// capitals missing from the map (U+00C3, U+00D2, U+00DA ...), is unchanged.
#pragma once

namespace textmatch {

char32_t Fold(char32_t c) noexcept;

}  // namespace textmatch
