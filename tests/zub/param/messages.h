#pragma once

#include <string>
#include <vector>

#include "dyn/format.h"
#include "zub/param/param.h"

namespace zub::param::testing {

// A message as the client would read it in English.
inline std::string Plain(const ParametricMessage& m) {
  return dyn::Format(m.Text, m.Args);
}

inline std::vector<std::string> Plain(const std::vector<ParametricMessage>& ms) {
  std::vector<std::string> out;
  for (const ParametricMessage& m : ms) out.push_back(Plain(m));
  return out;
}

template <class... A>
ParametricMessage Msg(std::string text, const A&... args) {
  return {std::move(text), ToValues(args...)};
}

}  // namespace zub::param::testing
