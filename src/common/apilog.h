// ApiLog: the `api_log` section of the configuration. With a collector
// address (`logger`) set, Init compiles the filters and Start plugs the
// sampling decision and the call-record shipper into the API framework; with
// none, both do nothing and the framework keeps its own default sampling.
//
// The sampling decision: rate = 1 in debug mode, else Start's default rate;
// the first filter whose pattern matches the request's path ("path") or
// User-Agent ("ua") sets rate to its own; the call is sampled when rate is
// greater than a uniform draw from [0, 1). A caller's traceparent overrides it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "dyn/value.h"
#include "qel/qel.h"
#include "textmatch/textmatch.h"
#include "zub/trace.h"

namespace net {
class Request;
}

namespace common {

struct ApiLogFilter {
  std::string Subj;  // "path" (also when empty) or "ua", letter case ignored
  std::string Expr;  // extended wildcard pattern; empty matches everything
  double Rate = 0;   // >= 1 samples all, <= 0 none
  bool Fold = false;
  std::shared_ptr<const textmatch::Matcher> matcher;  // set by Init
};

struct ApiLog {
  std::string Logger;  // collector "host" or "host:port"; empty: off
  std::vector<ApiLogFilter> Filter;

  // Compiles the filters and normalises their subjects. Errors:
  // "ApiLog.Init(#N): <compile error>", "ApiLog.Init(#N): invalid 'subj': <subj>".
  dyn::Error Init();
  // Installs the sampling decision, the identity (when given) and the exit
  // hook. Call after Init, once logging is up.
  void Start(const qel::LogConfig* logging, const zub::ServiceInfo* service, double rate) const;
};

// The sampling decision Start installs, with the given filters and rate.
int Sample(const net::Request& r, const std::vector<ApiLogFilter>& filters, double rate);

// Reads the keys logger and filter (subj, expr, rate, fold) of a YAML map;
// a value of the wrong type throws the YAML library's exception.
void DecodeApiLog(const YAML::Node& node, ApiLog& log);

}  // namespace common
