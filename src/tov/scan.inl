// Template part of tov::Vals::Scan; included by tov.h.
#pragma once

#include <type_traits>

namespace tov::detail {

[[noreturn]] void raiseScan(const char* message);

template <class T>
bool convert(const dyn::Value& v, T& out) {
  if constexpr (std::is_same_v<T, dyn::Value>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.Is<bool>()) return false;
    out = v.As<bool>();
    return true;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (const auto* i = v.If<dyn::Int>())
      out = static_cast<T>(i->value);
    else if (const auto* u = v.If<dyn::Uint>())
      out = static_cast<T>(u->value);
    else if (const auto* d = v.If<double>())
      out = static_cast<T>(*d);
    else
      return false;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.Is<std::string>()) return false;
    out = v.As<std::string>();
    return true;
  } else if constexpr (std::is_same_v<T, dyn::Error>) {
    if (v.IsNull()) {
      out = dyn::Error();
      return true;
    }
    if (!v.Is<dyn::Error>()) return false;
    out = v.As<dyn::Error>();
    return true;
  } else {
    static_assert(sizeof(T) == 0, "unsupported Scan destination");
  }
}

}  // namespace tov::detail

namespace tov {

template <class... T>
void Vals::Scan(T*... dest) const {
  checkCount(sizeof...(T));
  std::size_t i = 0;
  auto one = [&](auto* d) {
    if (d == nullptr) detail::raiseScan("tov:vals.scan(): argument must be pointer");
    if (!detail::convert(values_[i], *d)) detail::raiseScan("tov:vals.scan(): argument type mismatch");
    ++i;
  };
  (one(dest), ...);
}

}  // namespace tov
