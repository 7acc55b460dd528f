/*
 * Turns a Paginated into a dynamic value or into JSON text with head, list and total, and clamps a
 * negative total to 0 in both paths, which must stay in step.
 */
#include <algorithm>

#include "common/pager.h"

namespace common {

dyn::Value Paginated::ToDyn() const {
  return dyn::Map{
      {"head", sqon::ToDyn(Head)},
      {"list", sqon::ToDyn(List)},
      {"total", dyn::Value::OfInt64(std::max<std::int64_t>(Total, 0))},
  };
}

void WriteJSON(dyn::JsonWriter& w, const Paginated& p) {
  w.BeginObject();
  w.Key("head");
  sqon::WriteJSON(w, p.Head);
  w.Key("list");
  sqon::WriteJSON(w, p.List);
  w.Key("total").Int(std::max<std::int64_t>(p.Total, 0));
  w.EndObject();
}

std::string ToJSON(const Paginated& p) {
  std::string out;
  dyn::JsonWriter w(out);
  WriteJSON(w, p);
  return out;
}

}  // namespace common
