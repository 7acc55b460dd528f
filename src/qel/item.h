// A log item and its text form.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "dyn/value.h"

namespace qel {

// Takes one piece of an item's text; a non-empty error ends the flush.
using Sink = std::function<dyn::Error(std::string_view bytes)>;

struct LogItem {
  std::chrono::system_clock::time_point When;
  // Named attributes; the only one the library sets is "callstack", a list of
  // frame texts.
  dyn::Map Attr;
  std::string Mesg;

  // Writes the item piece by piece:
  //   "- 20240517_134205.123+0800: message\n"       (zone "Z" when UTC)
  // or, when the cleaned message has several lines,
  //   "- <stamp>: |\n" and "  <line>\n" per line,
  // then, with a callstack attribute, "  callstack:\n" and "  - <frame>\n" per
  // frame. Cleaning drops trailing blanks, tabs, CR and LF, turns CR LF and
  // lone CR into LF, other white space into a blank, and drops characters that
  // are not printable. Returns the first error of the sink.
  dyn::Error Flush(const Sink& sink) const;
};

}  // namespace qel
