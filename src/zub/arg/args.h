// Args: the arguments of one request. Declared parameters hold typed values
// (bool, std::string, param::Int, param::Int64) under their key; every other
// argument the request carried is kept as raw texts (the extras). Containers
// are pooled: Acquire hands out a Handle that empties the container and
// returns it to the pool when it goes away, so nothing outlives its request.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dyn/value.h"
#include "tov/tov.h"
#include "zub/internal/i18n.h"
#include "zub/internal/utils.h"
#include "zub/param/param.h"

namespace zub::arg {

// Raw arguments: name to the ordered list of texts sent under it.
using RawArgs = std::unordered_map<std::string, std::vector<std::string>>;

class Args {
 public:
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  Args& WithLocalizer(internal::LocalizerPtr i18n) {
    i18n_ = std::move(i18n);
    return *this;
  }
  const internal::LocalizerPtr& Localizer() const { return i18n_; }

  // The values stored under `name` (a parameter key) become `values`.
  void Set(std::string name, std::vector<dyn::Value> values) {
    args_.insert_or_assign(std::move(name), std::move(values));
  }
  void SetExtras(RawArgs xtra) { xtra_ = std::move(xtra); }
  // Whether a declared parameter has an entry under Key(name).
  bool Has(std::string_view name) const { return args_.find(internal::Key(name)) != args_.end(); }

  // The stored values under Key(name); null when there is no entry.
  const std::vector<dyn::Value>* Values(std::string_view name) const;
  // The undeclared arguments; null until set.
  const RawArgs* Extras() const { return xtra_ ? &*xtra_ : nullptr; }
  // Per-request context values.
  std::map<std::string, dyn::Value, std::less<>>& Context() { return ctxt_; }

  // Compact JSON of extras and values (values win on equal names), names in
  // ascending order; the encoder's error text if it fails.
  std::string String() const;

  // Empties the container, keeping its maps' storage for reuse.
  void Reset();

 private:
  std::unordered_map<std::string, std::vector<dyn::Value>> args_;
  std::map<std::string, dyn::Value, std::less<>> ctxt_;
  std::optional<RawArgs> xtra_;
  internal::LocalizerPtr i18n_;
};

// Returns a container to the pool (emptied) when a Handle lets it go.
struct Returner {
  void operator()(Args* a) const noexcept;
};
using Handle = std::unique_ptr<Args, Returner>;

// A container from the process-wide pool: empty, no extras, no localizer.
Handle Acquire();
// Empties the container and returns it to the pool.
inline void Release(Handle& h) {
  h.reset();
}
// Containers handed out and not yet back.
std::size_t Outstanding();

namespace detail {
[[noreturn]] void throwTypeMismatch(std::string_view key, const dyn::Value& got, const dyn::Value& want);
dyn::Error conversionError(const param::ParametricMessage& m);
}  // namespace detail

// All values of the declared parameter `name`, which must be of type T;
// a stored value of another type throws
// "arg.gets: type of '<key>' is '<type>', not '<T>'".
template <param::Supported T>
std::vector<T> Gets(const Args& a, std::string_view name) {
  std::vector<T> out;
  const auto* values = a.Values(name);
  if (values == nullptr) return out;
  out.reserve(values->size());
  for (const auto& v : *values) {
    auto t = param::ValueType<T>::FromValue(v);
    if (!t) detail::throwTypeMismatch(internal::Key(name), v, param::ToValue(T{}));
    out.push_back(std::move(*t));
  }
  return out;
}

// The first value of Gets, or T's zero value.
template <param::Supported T>
T Get(const Args& a, std::string_view name) {
  const auto* values = a.Values(name);
  if (values == nullptr || values->empty()) return T{};
  auto t = param::ValueType<T>::FromValue(values->front());
  if (!t) detail::throwTypeMismatch(internal::Key(name), values->front(), param::ToValue(T{}));
  return std::move(*t);
}

// The text value of `name` split at every comma (empty pieces kept, nothing
// trimmed), each piece converted to T. An empty or absent value gives an
// empty list; a piece that does not convert gives its conversion error.
template <param::Supported T>
std::pair<std::vector<T>, dyn::Error> GetCSV(const Args& a, std::string_view name) {
  const std::string text = Get<std::string>(a, name);
  std::vector<T> out;
  if (text.empty()) return {out, {}};
  const auto convert = std::is_same_v<T, std::string> ? nullptr : param::New<T>("csv");
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(std::move(piece));
    } else {
      auto parsed = convert->ParseValues(std::span<const std::string>(&piece, 1));
      if (!parsed.messages.empty()) return {{}, detail::conversionError(parsed.messages.front())};
      out.insert(out.end(), parsed.values.begin(), parsed.values.end());
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return {out, {}};
}

}  // namespace zub::arg
