/*
 * Renders a LogItem as text, one piece at a time, through a caller's sink. The header is "- ", the
 * timestamp and ": ". cleanLines turns the message into lines free of control characters. One line
 * follows the header directly. Several become a "|" block with two-space indents. A "callstack"
 * attribute adds its frames below. render collects the pieces into one string for standard error.
 */
#include <time.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <vector>

#include "qel/detail.h"
#include "qel/item.h"

namespace qel {

namespace {

// 20240517_134205.123+0800, or ...123Z in UTC.
std::string timeStamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  // floor, not truncation, keeps the milliseconds in 0..999 for times before the epoch too.
  const auto secs = floor<seconds>(since);
  const auto millis = duration_cast<milliseconds>(since - secs).count();
  const time_t t = static_cast<time_t>(secs.count());
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::size_t n = strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  std::string out(buf, n);
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  // A zero offset prints "Z"; the offset is printed as sign and hhmm digits.
  if (local.tm_gmtoff == 0) return out + "Z";
  const long minutes = std::labs(local.tm_gmtoff) / 60;
  out += local.tm_gmtoff < 0 ? '-' : '+';
  // For example, tm_gmtoff -19800 gives 330 minutes, hhmm 530, printed "-0530".
  const long hhmm = minutes / 60 * 100 + minutes % 60;
  out += static_cast<char>('0' + hhmm / 1000);
  out += static_cast<char>('0' + hhmm / 100 % 10);
  out += static_cast<char>('0' + hhmm / 10 % 10);
  out += static_cast<char>('0' + hhmm % 10);
  return out;
}

bool printable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// One message becomes one or more lines free of control characters, so an
// item can never forge the start of another.
std::vector<std::string> cleanLines(std::string_view mesg) {
  // Trailing whitespace is trimmed, so a message ending in a newline does not produce an empty
  // last line.
  while (!mesg.empty() && std::string_view(" \t\r\n").find(mesg.back()) != std::string_view::npos)
    mesg.remove_suffix(1);
  std::vector<std::string> lines(1);
  const auto* s = reinterpret_cast<const uint8_t*>(mesg.data());
  const auto length = static_cast<int32_t>(mesg.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    // Ill-formed bytes come out as U+FFFD and i still advances past them, so the loop always ends.
    U8_NEXT_OR_FFFD(s, i, length, c);
    if (c == '\r' && i < length && s[i] == '\n') continue;  // CR LF counts once, as its LF
    if (c == '\r' || c == '\n') {
      lines.emplace_back();
    } else if (u_isUWhiteSpace(c)) {
      lines.back() += ' ';
    } else if (c == 0xFFFD) {
      lines.back() += "\xEF\xBF\xBD";  // also stands for ill-formed input
    } else if (printable(c)) {
      // Copies the code point's original bytes unchanged.
      lines.back().append(mesg.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return lines;
}

}  // namespace

dyn::Error LogItem::Flush(const Sink& sink) const {
  dyn::Error err;
  // Every piece is a write of its own; after the first failure nothing more is written.
  auto put = [&](std::string_view piece) {
    if (err.Empty() && !piece.empty()) err = sink(piece);
  };
  auto putLine = [&](std::string_view indent, std::string_view text) {
    put(indent);
    put(text);
    put("\n");
  };
  put("- ");
  put(timeStamp(When));
  put(": ");
  const auto lines = cleanLines(Mesg);
  if (lines.size() == 1) {
    putLine("", lines[0]);
  } else {
    put("|\n");
    for (const auto& line : lines) putLine("  ", line);
  }
  const auto callstack = Attr.find("callstack");
  if (callstack != Attr.end()) {
    put("  callstack:\n");
    // A list attribute gives one "  - " line per frame; any other value gives a single line of its
    // text.
    if (const auto* frames = callstack->second.If<dyn::List>()) {
      for (const auto& frame : *frames) putLine("  - ", frame.Text());
    } else {
      putLine("  - ", callstack->second.Text());
    }
  }
  return err;
}

namespace detail {

std::string render(const LogItem& item) {
  std::string out;
  // The sink never fails, so every piece is appended.
  item.Flush([&out](std::string_view piece) {
    out.append(piece);
    return dyn::Error();
  });
  return out;
}

}  // namespace detail

}  // namespace qel
