/*
 * Configures call logging: DecodeApiLog fills an ApiLog from YAML, Init compiles its filters in
 * place, and Start installs Sample, with the filters copied in, as the framework's sampling
 * decision beside the call-record hook.
 */
#include "common/apilog.h"

#include <algorithm>

#include "calllog/action.h"
#include "dyn/format.h"
#include "net/http.h"
#include "sys/text.h"
#include "tov/tov.h"
#include "zub/random.h"

namespace common {

namespace {}  // namespace

dyn::Error ApiLog::Init() {
  if (Logger.empty()) return {};
  // Filters are checked in order and the first failure returns, naming its index.
  for (std::size_t i = 0; i < Filter.size(); ++i) {
    ApiLogFilter& f = Filter[i];
    auto compiled = f.Fold ? textmatch::Compile(f.Expr, {textmatch::Extended, textmatch::CaseInsensitive})
                           : textmatch::Compile(f.Expr, {textmatch::Extended});
    if (!compiled.matcher) return tov::Errorf("ApiLog.Init(#%d): %v", i, compiled.error);
    // Subjects are lowercased, so "UA" and "Path" pass; an empty one becomes "path".
    f.Subj = sys::AsciiLower(f.Subj);
    if (f.Subj.empty()) f.Subj = "path";
    if (f.Subj != "path" && f.Subj != "ua")
      return tov::Errorf("ApiLog.Init(#%d): invalid 'subj': %s", i, f.Subj);
    // The compiled matcher is shared, so copies of the filter made by Start reuse it.
    f.matcher = std::make_shared<const textmatch::Matcher>(std::move(*compiled.matcher));
  }
  return {};
}

int Sample(const net::Request& r, const std::vector<ApiLogFilter>& filters, double rate) {
  for (const auto& f : filters) {
    const bool byPath = f.Subj != "ua";
    const bool hit = byPath ? f.matcher->Match(r.Path()) : f.matcher->Match(r.Header("User-Agent"));
    if (hit) {
      rate = f.Rate;
      break;
    }
  }
  // RandomUnit draws from [0, 1), so a rate of 0.25 samples about a quarter of calls, 1 or more
  // samples each one and 0 or less samples none.
  return rate > zub::RandomUnit() ? 1 : 0;
}

void ApiLog::Start(const qel::LogConfig* logging, const zub::ServiceInfo* service, double rate) const {
  if (Logger.empty()) return;
  const bool debug = logging != nullptr && logging->Debug;
  // In debug mode the default rises to 1, but a matching filter still sets its own rate.
  const double base = debug ? 1.0 : rate;
  zub::WithTraceFlagFunc(
      [filters = Filter, base](const net::Request& r) { return Sample(r, filters, base); });
  if (service) zub::WithServiceInfo(*service);
  zub::WithPostResponseTrace(calllog::Logger(Logger, debug));
}

void DecodeApiLog(const YAML::Node& node, ApiLog& log) {
  if (const auto logger = node["logger"]; logger && !logger.IsNull()) log.Logger = logger.as<std::string>();
  const auto filters = node["filter"];
  if (!filters || filters.IsNull()) return;
  if (!filters.IsSequence()) throw YAML::TypedBadConversion<std::vector<ApiLogFilter>>(filters.Mark());
  for (const auto& item : filters) {
    ApiLogFilter f;
    // A null entry still appends a default filter.
    if (!item.IsNull()) {
      if (!item.IsMap()) throw YAML::TypedBadConversion<ApiLogFilter>(item.Mark());
      if (const auto v = item["subj"]; v && !v.IsNull()) f.Subj = v.as<std::string>();
      if (const auto v = item["expr"]; v && !v.IsNull()) f.Expr = v.as<std::string>();
      if (const auto v = item["rate"]; v && !v.IsNull()) f.Rate = v.as<double>();
      if (const auto v = item["fold"]; v && !v.IsNull()) f.Fold = v.as<bool>();
    }
    log.Filter.push_back(std::move(f));
  }
}

}  // namespace common
