#include "internal/builder/builder.h"

#include "sys/utf8.h"

namespace vornake::builder {

namespace {

// The length in bytes of the white-space character at the start of `s`, or 0.
// White space is Unicode's, which includes the ideographic space U+3000 that
// Chinese input methods type.
std::size_t spaceAt(std::string_view s) {
  const sys::Rune r = sys::DecodeRune(s, 0);
  return r.length > 0 && sys::IsSpace(r.code) ? r.length : 0;
}

}  // namespace

std::vector<std::string> SplitArgs(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = spaceAt(text.substr(i))) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
      i += n;
    } else {
      word += text[i++];
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::pair<std::vector<std::string>, dyn::Error> ValidateArgs(std::string_view text) {
  return {SplitArgs(text), dyn::Error()};
}

}  // namespace vornake::builder
