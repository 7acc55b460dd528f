/*
 * Turns a finished call's trace context into a flat Record and writes records as JSON: MakeRecord
 * copies every string out of the context so the record outlives the request, WriteRecord emits the
 * fields in a fixed order, and EncodeBatch wraps the records in the compact array the shipper
 * posts.
 */
#include <chrono>

#include "calllog/action.h"
#include "net/http.h"

namespace calllog {

namespace {

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void writeTexts(dyn::JsonWriter& json, const std::map<std::string, std::string>& texts) {
  json.BeginObject();
  // Keys come out in the map's sorted order, whatever order the attributes were set in.
  for (const auto& [k, v] : texts) json.Key(k).String(v);
  json.EndObject();
}

}  // namespace

Record MakeRecord(const zub::TraceContext& ctx) {
  Record rec;
  rec.traceparent = ctx.Traceparent();
  rec.prev_span = ctx.ParentSpanId;
  if (ctx.Service) {
    rec.environ = ctx.Service->Environ;
    rec.svcname = ctx.Service->Name;
    rec.svcaddr = ctx.Service->Address;
  }
  if (const net::Request* r = ctx.Request) {
    rec.http_method = r->Method();
    rec.api_path = r->Path();
    rec.cli_addr = r->RemoteAddr();
    rec.user_agent = r->Header("User-Agent");
  }
  rec.http_route = ctx.Route;
  for (const auto& [name, value] : ctx.Attrs) {
    // An empty name has no first character to sort it by; it is left out.
    if (name.empty()) continue;
    // For example "user" goes to props under "user", while "#uid" goes to indexes under "uid"; two
    // names differing only in the cut character share a key, and the one iterated later wins.
    if (isAlnum(name.front())) {
      rec.props[name] = value;
    } else {
      rec.indexes[name.substr(1)] = value;
    }
  }
  if (ctx.Args) rec.args = ctx.Args->String();
  if (ctx.Reply) rec.reply = ctx.Reply->String();
  rec.start_nano = ctx.StartTime;
  rec.spent_nano = ctx.EndTime - ctx.StartTime;
  // Wall-clock time of making the record; the shipper compares it with the wall clock to age a
  // waiting batch.
  rec.logged_nano = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return rec;
}

void WriteRecord(dyn::JsonWriter& json, const Record& rec) {
  json.BeginObject();
  json.Key("traceparent").String(rec.traceparent);
  json.Key("prev_span").String(rec.prev_span);
  json.Key("environ").String(rec.environ);
  json.Key("svcname").String(rec.svcname);
  json.Key("svcaddr").String(rec.svcaddr);
  json.Key("http_method").String(rec.http_method);
  json.Key("http_route").String(rec.http_route);
  json.Key("api_path").String(rec.api_path);
  json.Key("cli_addr").String(rec.cli_addr);
  json.Key("user_agent").String(rec.user_agent);
  json.Key("indexes");
  writeTexts(json, rec.indexes);
  json.Key("props");
  writeTexts(json, rec.props);
  json.Key("args").String(rec.args);
  json.Key("reply").String(rec.reply);
  json.Key("start_nano").Int(rec.start_nano);
  json.Key("spent_nano").Int(rec.spent_nano);
  json.Key("logged_nano").Int(rec.logged_nano);
  json.EndObject();
}

std::string EncodeBatch(const std::vector<Record>& batch) {
  std::string out;
  // About 512 bytes per record is reserved up front to spare regrowth while writing.
  out.reserve(batch.size() * 512);
  dyn::JsonWriter json(out);
  json.BeginArray();
  for (const auto& rec : batch) WriteRecord(json, rec);
  json.EndArray();
  out += '\n';
  return out;
}

}  // namespace calllog
