/*
 * Builds the exit hook run after each traced call; every copy of the hook shares one writer and
 * one shipper.
 */
#include "calllog/action.h"

#include <memory>

#include "calllog/shipper.h"
#include "qel/qel.h"

namespace calllog {

zub::PostResponseTrace Logger(const std::string& addr, bool debug) {
  const auto writer = qel::NewWriter(qel::WithWriterDebugMode(debug));
  const auto shipper = std::make_shared<detail::Shipper>(addr);
  return [writer, shipper, debug](zub::TraceContext& ctx) {
    // An unsampled call outside debug mode leaves no trace; skip the work.
    if (ctx.Flags == 0 && !debug) return;
    Record rec = MakeRecord(ctx);
    // A nonzero flag marks a sampled call; Put can block this request thread while the shipper's
    // queue holds 256 records.
    if (ctx.Flags != 0) {
      shipper->Put(std::move(rec));
      return;
    }
    std::string out;
    dyn::JsonWriter json(out, dyn::JsonOptions{.indent = "    ", .escapeHTML = false});
    WriteRecord(json, rec);
    out += '\n';
    writer->Write(out);
  };
}

}  // namespace calllog
