/*
 * Renders printf-style templates against a span of Values. Format returns the template unchanged
 * when there are no arguments and no '%'; otherwise a Formatter copies literal text and hands each
 * directive to directive(). directive() parses flags, an optional [n] argument index, width,
 * precision and a one-character verb, takes the next argument, renders it by value type and verb,
 * then pads it to the width. Formatter state carries across directives: out_ collects the result,
 * next_ is the argument the next directive takes, and reordered_ records whether any [n] appeared.
 * Misuse is written into the output as text and never stops the run.
 */
#include "dyn/format.h"

#include "dyn/escape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace dyn {

namespace {

// One parsed directive. A width or precision of -1 means none was given. A verb that is a
// multi-byte character is held as '?'.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1, precision = -1;
  char verb = 0;
};

// Puts a comma before each digit whose count of remaining digits is a multiple of three. For
// "1234567" (n=7), commas go before i=1 and i=4, giving "1,234,567". digits must hold no sign.
void appendGrouped(std::string& out, std::string_view digits) {
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
}

// 72 bytes covers the 64 digits of the widest base-2 value. upper is set only for %X.
std::string unsignedText(std::uint64_t v, int base, bool upper) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (upper)
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// group: the integer part gets a comma every three digits, as integers do
// (the exponent form's single leading digit never needs one).
std::string floatText(double d, bool group) {
  // These texts are written before to_chars is reached.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest text that reads back as the same number, exponent form only for
  // very large or small magnitudes.
  const double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r;
  // to_chars with no precision gives the shortest text that reads back exactly. Zero is kept out
  // of the magnitude test so that it prints in fixed form as "0".
  if (a != 0 && (a < 1e-4 || a >= 1e21))
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!group) return std::string(text);
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // integerPart is the index of the first '.' or 'e', or the whole length when there is neither;
  // min turns npos into size. For "-1234.5" the result is "-", then "1,234", then ".5".
  const std::size_t integerPart = std::min(text.find_first_not_of("0123456789"), text.size());
  appendGrouped(out, text.substr(0, integerPart));
  out += text.substr(integerPart);
  return out;
}

// Writes one code point as 1 to 4 UTF-8 bytes. Values above U+10FFFF and surrogate halves become
// U+FFFD. For example, 0xE9 gives C3 A9.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The %q form of text. Short escapes are tried first. Other control bytes and DEL become \xNN.
// Bytes from 0x80 up are copied as they are, so UTF-8 passes through unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (const char* esc = detail::ShortEscape(c)) {
      out += esc;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

class Formatter {
 public:
  Formatter(std::span<const Value> args, const FormatOptions& opts) : args_(args), opts_(opts) {}

  // Literal text up to each '%' is copied, and directive() returns the index where copying
  // resumes. Unused arguments are reported only when no [n] index appeared, because reordering
  // makes it unclear which arguments were meant.
  std::string Run(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size()) {
      const std::size_t pct = t.find('%', i);
      out_.append(t.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i));
      if (pct == std::string_view::npos) break;
      i = directive(t, pct + 1);
    }
    if (!reordered_ && next_ < args_.size()) extra();
    return std::move(out_);
  }

 private:
  // Parses one directive starting after '%'; returns the index after it.
  std::size_t directive(std::string_view t, std::size_t i) {
    Spec sp;
    // Flags may appear in any order and may repeat.
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '-')
        sp.minus = true;
      else if (c == '+')
        sp.plus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = true;
      else
        break;
    }
    bool badIndex = false;
    // An index may stand before the width or after the precision. Both calls set the same
    // badIndex.
    i = argIndex(t, i, badIndex);
    i = number(t, i, sp.width);
    // A '.' with no digits after it still sets precision 0.
    if (i < t.size() && t[i] == '.') {
      sp.precision = 0;
      i = number(t, i + 1, sp.precision);
    }
    i = argIndex(t, i, badIndex);
    // The template ended inside the directive, so no argument is consumed.
    if (i >= t.size()) {
      out_ += "%!(NOVERB)";
      return i;
    }
    // The verb is one UTF-8 character.
    std::size_t len = 1;
    // The lead byte gives the sequence length. ASCII and stray continuation bytes count as length
    // 1.
    const auto lead = static_cast<unsigned char>(t[i]);
    if (lead >= 0xF0)
      len = 4;
    else if (lead >= 0xE0)
      len = 3;
    else if (lead >= 0xC0)
      len = 2;
    const std::string_view verb = t.substr(i, len);
    i += verb.size();
    // '?' matches no verb case, so a multi-byte verb consumes an argument and is reported by
    // bad().
    sp.verb = len == 1 ? verb[0] : '?';
    // "%%" consumes no argument, and any flags or width before it are dropped.
    if (sp.verb == '%') {
      out_.push_back('%');
      return i;
    }
    if (badIndex) {
      out_ += "%!";
      out_ += verb;
      out_ += "(BADINDEX)";
      return i;
    }
    if (next_ >= args_.size()) {
      out_ += "%!";
      out_ += verb;
      out_ += "(MISSING)";
      return i;
    }
    // next_ moves past the argument taken, so "%[2]v %v" prints arguments 2 and 3.
    const Value& v = args_[next_++];
    if (len != 1) {
      bad(verb, v);
      return i;
    }
    pad(render(sp, v, verb), sp);
    return i;
  }

  // Reads "[n]", a 1-based position that must be all digits and within the arguments; a valid
  // index sets next_ to n-1. On failure it skips past ']', or to the end when there is none.
  // reordered_ is set even when the index is invalid.
  std::size_t argIndex(std::string_view t, std::size_t i, bool& badIndex) {
    if (i >= t.size() || t[i] != '[') return i;
    reordered_ = true;
    const std::size_t close = t.find(']', i);
    int n = 0;
    if (close == std::string_view::npos ||
        std::from_chars(t.data() + i + 1, t.data() + close, n).ptr != t.data() + close || n < 1 ||
        static_cast<std::size_t>(n) > args_.size()) {
      badIndex = true;
      return close == std::string_view::npos ? t.size() : close + 1;
    }
    next_ = static_cast<std::size_t>(n - 1);
    return close + 1;
  }

  // n is left unchanged when there are no digits, so width stays -1. Reading stops once the value
  // reaches 1,000,000.
  static std::size_t number(std::string_view t, std::size_t i, int& n) {
    const std::size_t start = i;
    int v = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && v < 1000000) v = v * 10 + (t[i++] - '0');
    if (i > start) n = v;
    return i;
  }

  // %T and %v accept every type. Every other verb is checked against the argument's type, and a
  // mismatch falls through to badText.
  std::string render(const Spec& sp, const Value& v, std::string_view verb) {
    if (sp.verb == 'T') return v.TypeName();
    if (sp.verb == 'v') return plain(v, sp);
    if (const auto* i = v.If<Int>())
      return integer(sp, i->value < 0,
                     static_cast<std::uint64_t>(i->value < 0 ? -(i->value + 1) + 1ULL : i->value), v, verb);
    if (const auto* u = v.If<Uint>()) return integer(sp, false, u->value, v, verb);
    if (const auto* s = v.If<std::string>()) return text(sp, *s, v, verb);
    if (const auto* e = v.If<Error>()) return text(sp, e->Message(), v, verb);
    if (const auto* o = v.If<Opaque>()) return text(sp, o->text, v, verb);
    if (const auto* b = v.If<bool>()) {
      if (sp.verb == 't') return *b ? "true" : "false";
    }
    // Floats accept only f, e and g, formatted with C printf and a default precision of 6. For
    // example, %.2f of 3.14159 gives "3.14".
    if (const auto* d = v.If<double>()) {
      if (sp.verb == 'f' || sp.verb == 'e' || sp.verb == 'g') {
        char buf[512];
        const char fmt[] = {'%', '.', '*', sp.verb, 0};
        std::snprintf(buf, sizeof buf, fmt, sp.precision < 0 ? 6 : sp.precision, *d);
        return buf;
      }
    }
    // Lists and maps print in their %v form under any verb.
    if (v.Is<List>() || v.Is<Map>()) return plain(v, sp);
    return badText(verb, v);
  }

  // The sign comes in separately so every base prints the digits of the magnitude. %c and %q make
  // a character: a negative value, or one capped at 0x110000, becomes U+FFFD in appendUTF8 instead
  // of wrapping when narrowed.
  std::string integer(const Spec& sp, bool negative, std::uint64_t magnitude, const Value& v,
                      std::string_view verb) {
    std::string digits;
    switch (sp.verb) {
      case 'd':
        digits = unsignedText(magnitude, 10, false);
        break;
      case 'x':
        digits = unsignedText(magnitude, 16, false);
        break;
      case 'X':
        digits = unsignedText(magnitude, 16, true);
        break;
      case 'o':
        digits = unsignedText(magnitude, 8, false);
        break;
      case 'b':
        digits = unsignedText(magnitude, 2, false);
        break;
      case 'c': {
        std::string s;
        appendUTF8(
            s, negative ? 0xFFFD : static_cast<std::uint32_t>(std::min<std::uint64_t>(magnitude, 0x110000)));
        return s;
      }
      case 'q': {
        std::string s = "'";
        appendUTF8(
            s, negative ? 0xFFFD : static_cast<std::uint32_t>(std::min<std::uint64_t>(magnitude, 0x110000)));
        return s + "'";
      }
      default:
        return badText(verb, v);
    }
    std::string out;
    // '-' takes priority over the '+' flag, and '+' over the ' ' flag.
    if (negative)
      out.push_back('-');
    else if (sp.plus)
      out.push_back('+');
    else if (sp.space)
      out.push_back(' ');
    // '#' adds a prefix only to hex. Octal and binary get none.
    if (sp.sharp && sp.verb == 'x') out += "0x";
    if (sp.sharp && sp.verb == 'X') out += "0X";
    // Only decimal digits are grouped.
    if (sp.verb == 'd' && opts_.groupDigits)
      appendGrouped(out, digits);
    else
      out += digits;
    return out;
  }

  std::string text(const Spec& sp, std::string_view s, const Value& v, std::string_view verb) {
    // Precision cuts bytes, and only for %s.
    if (sp.precision >= 0 && sp.verb == 's') s = s.substr(0, static_cast<std::size_t>(sp.precision));
    switch (sp.verb) {
      case 's':
        return std::string(s);
      case 'q':
        return quoted(s);
      case 'x':
      case 'X': {
        std::string out;
        // Each byte gives two hex digits: "hi" gives "6869".
        for (unsigned char c : s) {
          const char* hex = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        }
        return out;
      }
      default:
        return badText(verb, v);
    }
  }

  // The %v form. Only signed integers honour '+'. A list prints as "[1 2]", and a map as "map[a:1
  // b:2]" in key order. Elements are rendered with an empty Spec, so flags do not reach into
  // containers. Null and the empty Error print "<nil>".
  std::string plain(const Value& v, const Spec& sp) {
    if (const auto* i = v.If<Int>()) {
      std::string out;
      AppendInt(out, i->value, opts_.groupDigits);
      if (sp.plus && i->value >= 0) out.insert(out.begin(), '+');
      return out;
    }
    if (const auto* u = v.If<Uint>()) {
      std::string out;
      appendGroupedOrPlain(out, unsignedText(u->value, 10, false));
      return out;
    }
    if (const auto* b = v.If<bool>()) return *b ? "true" : "false";
    if (const auto* d = v.If<double>()) return floatText(*d, opts_.groupDigits);
    if (const auto* s = v.If<std::string>()) return *s;
    if (const auto* e = v.If<Error>()) return e->Empty() ? "<nil>" : e->Message();
    if (const auto* o = v.If<Opaque>()) return o->text;
    if (const auto* l = v.If<List>()) {
      std::string out = "[";
      for (std::size_t k = 0; k < l->size(); ++k) {
        if (k) out.push_back(' ');
        out += plain((*l)[k], Spec{});
      }
      return out + "]";
    }
    if (const auto* m = v.If<Map>()) {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : *m) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        out += plain(e, Spec{});
      }
      return out + "]";
    }
    return "<nil>";
  }

  void appendGroupedOrPlain(std::string& out, std::string_view digits) {
    if (opts_.groupDigits)
      appendGrouped(out, digits);
    else
      out += digits;
  }

  // Builds the misuse text, e.g. "%!d(string=abc)", or "%!d(<nil>)" for null.
  std::string badText(std::string_view verb, const Value& v) {
    std::string s = "%!";
    s += verb;
    s.push_back('(');
    if (v.IsNull()) {
      s += "<nil>";
    } else {
      s += v.TypeName();
      s.push_back('=');
      s += plain(v, Spec{});
    }
    s.push_back(')');
    return s;
  }

  void bad(std::string_view verb, const Value& v) { out_ += badText(verb, v); }

  // Width counts characters, not bytes, by skipping UTF-8 continuation bytes, so "é" counts as 1.
  // '-' pads on the right. The '0' flag puts zeros after any sign, so "-42" at width 6 becomes
  // "-00042". Text verbs always pad with spaces.
  void pad(const std::string& s, const Spec& sp) {
    std::size_t chars = 0;
    for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
    if (sp.width < 0 || chars >= static_cast<std::size_t>(sp.width)) {
      out_ += s;
      return;
    }
    const std::size_t fill = static_cast<std::size_t>(sp.width) - chars;
    if (sp.minus) {
      out_ += s;
      out_.append(fill, ' ');
    } else if (sp.zero && sp.verb != 's' && sp.verb != 'v' && sp.verb != 'T' && sp.verb != 'q') {
      std::size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
      out_.append(s, 0, signLen);
      out_.append(fill, '0');
      out_.append(s, signLen);
    } else {
      out_.append(fill, ' ');
      out_ += s;
    }
  }

  // Lists the arguments from next_ onward, e.g. "%!(EXTRA int=1, string=x)".
  void extra() {
    out_ += "%!(EXTRA ";
    for (std::size_t k = next_; k < args_.size(); ++k) {
      if (k > next_) out_ += ", ";
      out_ += args_[k].TypeName();
      out_.push_back('=');
      out_ += plain(args_[k], Spec{});
    }
    out_.push_back(')');
  }

  std::span<const Value> args_;
  // This is a reference, so the options must outlive the Formatter. Format builds and runs it
  // within one call.
  const FormatOptions& opts_;
  std::string out_;
  std::size_t next_ = 0;
  bool reordered_ = false;
};

}  // namespace

// 24 bytes holds the 20 characters of INT64_MIN. The sign is split off so that only digits are
// grouped.
void AppendInt(std::string& out, std::int64_t v, bool group) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!group) {
    out += s;
    return;
  }
  if (!s.empty() && s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  appendGrouped(out, s);
}

std::string Format(std::string_view tmpl, std::span<const Value> args, const FormatOptions& opts) {
  if (args.empty() && tmpl.find('%') == std::string_view::npos) return std::string(tmpl);
  return Formatter(args, opts).Run(tmpl);
}

}  // namespace dyn
