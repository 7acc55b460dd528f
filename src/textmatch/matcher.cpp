/*
 * Compiles a wildcard pattern into rules, each a literal run of code points or one wildcard verb,
 * and matches a subject in one left-to-right pass. Options are applied before reading because
 * Extended decides which characters are wildcards and CaseInsensitive folds literals as they are
 * read; check then rewrites or rejects multi-character runs. In Match, a literal after '*' or '+'
 * is sought at its first or last occurrence; otherwise it must start at the current position, and
 * no choice is ever revisited.
 */
#include <string>

#include "textmatch/fold.h"
#include "textmatch/textmatch.h"
#include "textmatch/utf8.h"

namespace textmatch {

namespace {

using detail::Decode;
using detail::replacement;

enum class Mode { anchored, first, last };

enum class Outcome { found, differs, exhausted };

// Compares the literal with the subject's code points from `at`. `exhausted`
// means the subject ended or held U+FFFD before the literal was complete, so
// no later start can succeed either.
Outcome compareAt(const Rule& rule, bool fold, const unsigned char* p, std::size_t len, std::size_t at,
                  std::size_t& end) noexcept {
  for (const char32_t want : rule.subj) {
    if (at == len) return Outcome::exhausted;
    const auto d = Decode(p + at, len - at);
    if (d.cp == replacement) return Outcome::exhausted;
    if ((fold ? Fold(d.cp) : d.cp) != want) return Outcome::differs;
    at += d.len;
  }
  end = at;
  return Outcome::found;
}

// Where the literal ends when sought from `pos` in the given mode; false when
// it is not there.
bool findLiteral(const Rule& rule, bool fold, const unsigned char* p, std::size_t len, std::size_t& pos,
                 Mode mode) noexcept {
  std::size_t end = 0;
  if (mode == Mode::anchored) {
    if (compareAt(rule, fold, p, len, pos, end) != Outcome::found) return false;
    pos = end;
    return true;
  }
  // close never makes an empty literal, so front() exists; it rejects most starts before a full
  // compare.
  const char32_t head = rule.subj.front();
  bool found = false;
  for (std::size_t start = pos; start < len;) {
    const auto d = Decode(p + start, len - start);
    if (d.cp == replacement) break;
    if ((fold ? Fold(d.cp) : d.cp) == head) {
      const Outcome o = compareAt(rule, fold, p, len, start, end);
      if (o == Outcome::exhausted) break;
      if (o == Outcome::found) {
        found = true;
        pos = end;
        // Last mode keeps scanning and keeps the latest end: "ab" sought from 0 in "xabab" ends at
        // 3 in first mode and at 5 in last mode.
        if (mode == Mode::first) return true;
      }
    }
    start += d.len;
  }
  return found;
}

std::string toUTF8(const std::u32string& cps) {
  std::string out;
  for (const char32_t c : cps) detail::Append(out, c);
  return out;
}

bool isWildcardChar(char32_t c, bool extended) {
  return c == '*' || c == '?' || (extended && (c == '+' || c == '.'));
}

}  // namespace

struct Compiler {
  Matcher m;
  std::string verb;  // the current rule's wildcard run, as written
  std::u32string subj;
  bool escaped = false;

  void apply(Option o) {
    if (o == CaseInsensitive) m.fold_ = true;
    if (o == Extended) m.extm_ = true;
  }

  // Turns the pending wildcard run or literal into a rule; a run and a literal are never pending
  // together, since each one closes the other.
  void close() {
    if (verb.empty() && subj.empty()) return;
    Rule r;
    if (!verb.empty()) {
      // Runs longer than one character are checked once the pattern is read;
      // keep the run's text in the literal slot until then.
      r.verb = verb.size() == 1 ? verb[0] : '!';
      if (verb.size() > 1) r.subj.assign(verb.begin(), verb.end());
    } else {
      r.subj = subj;
    }
    m.rules_.push_back(std::move(r));
    verb.clear();
    subj.clear();
  }

  void literal(char32_t c) {
    if (!verb.empty()) close();
    subj.push_back(c);
  }

  std::string read(std::string_view pattern) {
    const auto* p = reinterpret_cast<const unsigned char*>(pattern.data());
    for (std::size_t i = 0; i < pattern.size();) {
      const auto d = Decode(p + i, pattern.size() - i);
      i += d.len;
      const char32_t c = d.cp;
      // In simple mode '+' and '.' are plain literals, and so is a backslash, which escapes only
      // in Extended.
      if (isWildcardChar(c, m.extm_)) {
        if (escaped) {
          literal(c);
          escaped = false;
        } else {
          if (!subj.empty()) close();
          verb += char(c);
        }
      } else if (c == '\\') {
        if (!m.extm_ || escaped) {
          literal(c);
          escaped = false;
        } else {
          escaped = true;
        }
      } else {
        // In Extended a backslash may precede only a wildcard or another backslash; "\a" is an
        // error.
        if (escaped) {
          std::string ch;
          detail::Append(ch, c);
          return "cannot escape '" + ch + "'";
        }
        // Literals are stored folded, so Match folds only the subject.
        literal(m.fold_ ? Fold(c) : c);
      }
    }
    if (escaped) return "dangling escape";
    close();
    return {};
  }

  std::string check() {
    for (std::size_t i = 0; i < m.rules_.size(); ++i) {
      Rule& r = m.rules_[i];
      if (r.verb == 0) {
        r.slen = 0;
        for (const char32_t c : r.subj) r.slen += detail::EncodedLength(c);
        continue;
      }
      if (r.verb != '!') continue;
      const std::string run = toUTF8(r.subj);
      if (run.size() == 2 && !m.extm_) return "bad pattern '" + run + "' for simple mode";
      // Only "*?" and "+?" pass, and only in Extended: "a*?b" becomes '*' with stop set, seeking
      // the first "b"; at the pattern's end stop stays false. "**" or any longer run is rejected.
      if (run.size() == 2 && (run == "*?" || run == "+?")) {
        r.verb = run[0];
        r.stop = i + 1 < m.rules_.size();
        r.subj.clear();
        continue;
      }
      return "bad pattern '" + run + "'";
    }
    return {};
  }
};

Compiled Compile(std::string_view pattern, std::initializer_list<Option> options) {
  Compiler c;
  for (const Option o : options) c.apply(o);
  std::string error = c.read(pattern);
  if (error.empty()) error = c.check();
  if (!error.empty()) return {std::nullopt, std::move(error)};
  return {std::move(c.m), {}};
}

bool Matcher::Match(std::string_view subject) const {
  // No rules (an empty pattern) match every subject.
  if (rules_.empty()) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
  const std::size_t len = subject.size();
  std::size_t pos = 0;
  Mode mode = Mode::anchored;
  const std::size_t count = rules_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Rule& r = rules_[i];
    const bool final = i + 1 == count;
    switch (r.verb) {
      case '*':
        // At the subject's end a '*' matches nothing, which succeeds only as the last rule.
        if (pos == len) return final;
        // '*' only sets the mode for the next literal: "*.txt" on "a.txt.txt" takes the last
        // ".txt" and ends at the subject's end.
        mode = r.stop ? Mode::first : Mode::last;
        break;
      case '+': {
        if (pos == len) return false;
        const auto d = Decode(p + pos, len - pos);
        if (d.cp == replacement) return false;
        pos += d.len;
        if (pos == len) return final;
        mode = r.stop ? Mode::first : Mode::last;
        break;
      }
      case '.':
      case '?': {
        // '?' may match nothing at the end when it is the last rule; '.' always needs one
        // character, so "ab?" matches "ab" and "ab." does not.
        if (pos == len) return r.verb == '?' && final;
        const auto d = Decode(p + pos, len - pos);
        if (d.cp == replacement) return false;
        pos += d.len;
        mode = Mode::anchored;
        break;
      }
      default:
        if (!findLiteral(r, fold_, p, len, pos, mode)) return false;
        mode = Mode::anchored;
        break;
    }
  }
  if (pos == len) return true;
  // Leftover text passes only after a trailing '*' or '+', which absorbs it.
  return rules_.back().verb == '*' || rules_.back().verb == '+';
}

std::string Matcher::String() const {
  std::string out;
  for (const Rule& r : rules_) {
    if (r.verb != 0) {
      out += r.verb;
      if (r.stop) out += '?';
      continue;
    }
    for (const char32_t c : r.subj) {
      // Metacharacters in literals are escaped; folded literals print folded, and a trailing "*?"
      // prints as "*".
      if (c == '*' || c == '+' || c == '.' || c == '?' || c == '\\') out += '\\';
      detail::Append(out, c);
    }
  }
  return out;
}

}  // namespace textmatch
