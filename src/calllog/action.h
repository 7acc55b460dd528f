// The call-record shipper. Logger makes the exit hook the API framework calls
// when a traced call ends: it turns the context into a Record on the
// request's thread, queues the records of sampled calls (at most 256 wait;
// a full queue makes the hook wait) and, in debug mode, writes the records of
// unsampled calls to the service log as indented JSON.
//
// One shipper thread per Logger collects queued records into batches of at
// most 128 and posts each batch, at the latest about a second after its first
// record, as a compact JSON array to "http://ADDR/api/submit". All sends run
// on that thread through one libcurl multi handle: at most 16 are in flight,
// each bounded to 3 seconds, so a dead or slow collector never slows a
// request. A batch flushed while 16 sends are in flight is dropped, with one
// report a second carrying the count. A failed send (transport, status other
// than 200, a body that is not a reply envelope, a reply code other than 200)
// is reported with its stack through the error-flow log; the batch is lost,
// never retried. The shipper lives as long as the hook (and its copies).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dyn/json.h"
#include "zub/trace.h"

namespace calllog {

// One API call as shipped; members are written in declaration order.
struct Record {
  std::string traceparent;
  std::string prev_span;
  std::string environ;
  std::string svcname;
  std::string svcaddr;
  std::string http_method;
  std::string http_route;
  std::string api_path;
  std::string cli_addr;
  std::string user_agent;
  std::map<std::string, std::string>
      indexes;                               // attributes not starting with a letter or digit, that char cut
  std::map<std::string, std::string> props;  // attributes starting with an ASCII letter or digit
  std::string args;                          // the Args' JSON text; empty when never collected
  std::string reply;                         // the reply's JSON text; empty when none
  std::int64_t start_nano = 0;
  std::int64_t spent_nano = 0;
  std::int64_t logged_nano = 0;
};

// Copies everything the record needs out of the context, now.
Record MakeRecord(const zub::TraceContext& ctx);
void WriteRecord(dyn::JsonWriter& json, const Record& rec);
// The body of one post: a compact JSON array of the records and a line feed.
std::string EncodeBatch(const std::vector<Record>& batch);

// The exit hook shipping to the collector at `addr` (host or host:port).
zub::PostResponseTrace Logger(const std::string& addr, bool debug);

}  // namespace calllog
