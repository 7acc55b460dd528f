// Pattern and subject for the wildcard matcher. The first byte picks the
// options (bit 0 extended, bit 1 case-insensitive); the rest is the pattern,
// a zero byte, then the subject. Beyond not crashing: an extended pattern's
// String() compiles back to the same rules and matches the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "textmatch/textmatch.h"

namespace {

textmatch::Compiled compile(std::string_view pattern, bool extended, bool fold) {
  using textmatch::CaseInsensitive;
  using textmatch::Extended;
  if (extended && fold) return textmatch::Compile(pattern, {Extended, CaseInsensitive});
  if (extended) return textmatch::Compile(pattern, {Extended});
  if (fold) return textmatch::Compile(pattern, {CaseInsensitive});
  return textmatch::Compile(pattern);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool extended = data[0] & 1, fold = data[0] & 2;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto zero = rest.find('\0');
  const std::string_view pattern = rest.substr(0, zero);
  const std::string_view subject = zero == std::string_view::npos ? rest : rest.substr(zero + 1);

  const auto compiled = compile(pattern, extended, fold);
  if (!compiled.matcher) {
    if (compiled.error.empty()) std::abort();
    return 0;
  }
  const bool matched = compiled.matcher->Match(subject);
  const std::string text = compiled.matcher->String();
  if (extended) {
    const auto again = compile(text, true, fold);
    if (!again.matcher || again.matcher->String() != text || again.matcher->Match(subject) != matched)
      std::abort();
  }
  return 0;
}
