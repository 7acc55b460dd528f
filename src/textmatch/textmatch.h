// textmatch: wildcard patterns compiled once and matched many times.
//
//   auto compiled = textmatch::Compile("/api/*?/log", {textmatch::Extended});
//   if (compiled.matcher) compiled.matcher->Match("/api/builds/7/log");
//
// Simple mode knows "*" (any run, also empty) and "?" (one code point, or
// nothing at the very end). Extended mode adds "+" (one or more), "." (exactly
// one), the lazy forms "*?" and "+?", and backslash escapes of * ? + . and
// backslash. Adjacent wildcards are refused otherwise. CaseInsensitive folds
// capitals through a fixed map (fold.h) before comparing.
//
// Matching is one left-to-right pass without backtracking: a literal after "*"
// or "+" is fixed at its last occurrence (first, when lazy) and the rest must
// match from there, so `*a*ab` does not match "aab". Invalid UTF-8 reads as
// U+FFFD, one byte long; no wildcard takes it and no literal search looks
// past it. A Matcher is immutable: any number of threads may call Match.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textmatch {

enum class Option : std::uint8_t { CaseInsensitive, Extended };
inline constexpr Option CaseInsensitive = Option::CaseInsensitive;
inline constexpr Option Extended = Option::Extended;

// One element of a compiled pattern: a wildcard (verb != 0) or a literal.
struct Rule {
  char verb = 0;         // '*', '+', '.', '?'; 0 for a literal
  bool stop = false;     // lazy "*?" / "+?" with a rule after it
  std::u32string subj;   // the literal's code points (folded when case-insensitive)
  std::size_t slen = 0;  // the literal's UTF-8 length in bytes
};

class Matcher {
 public:
  // Whether the whole subject matches.
  bool Match(std::string_view subject) const;
  // The compiled pattern written back for display: wildcards as written
  // (lazy ones with "?"), literals folded and with * + . ? \ escaped.
  std::string String() const;

  const std::vector<Rule>& Rules() const { return rules_; }

 private:
  friend struct Compiler;
  std::vector<Rule> rules_;
  bool fold_ = false;
  bool extm_ = false;
};

struct Compiled {
  std::optional<Matcher> matcher;  // set when the pattern compiled
  std::string error;               // the refusal otherwise
};

// Refusals: "cannot escape '%c'", "dangling escape", "bad pattern '%s'" and,
// in simple mode for two wildcards in a row, "bad pattern '%s' for simple mode".
Compiled Compile(std::string_view pattern, std::initializer_list<Option> options = {});

}  // namespace textmatch
