#include "zub/arg/args.h"

#include <mutex>

#include "dyn/format.h"
#include "dyn/json.h"

namespace zub::arg {

namespace {

// Free containers beyond this many are deleted instead of kept: a burst of
// requests must not pin its peak memory for the life of the process.
constexpr std::size_t maxPooled = 1024;

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Args>> free;
  std::size_t outstanding = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: handles may be released during exit
  return *p;
}

}  // namespace

const std::vector<dyn::Value>* Args::Values(std::string_view name) const {
  const auto it = args_.find(internal::Key(name));
  return it == args_.end() ? nullptr : &it->second;
}

std::string Args::String() const {
  dyn::Map all;
  if (xtra_) {
    for (const auto& [name, texts] : *xtra_)
      all.insert_or_assign(name, dyn::List(texts.begin(), texts.end()));
  }
  for (const auto& [name, values] : args_) all.insert_or_assign(name, dyn::List(values));
  try {
    return dyn::ToJSON(dyn::Value(std::move(all)));
  } catch (const std::exception& e) {
    return e.what();
  }
}

void Args::Reset() {
  args_.clear();
  ctxt_.clear();
  xtra_.reset();
  i18n_.reset();
}

void Returner::operator()(Args* a) const noexcept {
  std::unique_ptr<Args> owned(a);
  owned->Reset();
  auto& p = pool();
  std::lock_guard lock(p.mu);
  --p.outstanding;
  if (p.free.size() < maxPooled) p.free.push_back(std::move(owned));
}

Handle Acquire() {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  ++p.outstanding;
  if (p.free.empty()) return Handle(new Args);
  Handle h(p.free.back().release());
  p.free.pop_back();
  return h;
}

std::size_t Outstanding() {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  return p.outstanding;
}

namespace detail {

void throwTypeMismatch(std::string_view key, const dyn::Value& got, const dyn::Value& want) {
  throw tov::Errorf("arg.gets: type of '%s' is '%T', not '%T'", key, got, want);
}

dyn::Error conversionError(const param::ParametricMessage& m) {
  return dyn::Error(dyn::Format(m.Text, m.Args));
}

}  // namespace detail

}  // namespace zub::arg
