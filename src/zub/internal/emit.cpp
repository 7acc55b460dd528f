// Writing replies to the response writer.
#include <cstdio>
#include <string>

#include "dyn/format.h"
#include "net/http.h"
#include "sys/text.h"
#include "zub/internal/reply.h"
#include "zub/internal/utils.h"

namespace zub::internal {

namespace {

// Copies in 32 KiB chunks until the stream stops being good. The last, short read sets end-of-file
// but still reports its bytes through gcount, so they are written before the loop ends.
void copyStream(std::istream& in, net::ResponseWriter& w) {
  char buf[32 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) w.Write(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  }
  // End-of-file and the fail bit of that short read are normal; only a bad stream throws. By then
  // the status and earlier chunks are already sent, and emitRaw catches and reports the exception.
  if (in.bad()) throw std::runtime_error("read error on the reply's byte stream");
}

}  // namespace

// Example: Code 500 with no message gives "HTTP/500 " followed by net::StatusText(500), while the
// message "db down" gives "HTTP/500 db down".
std::string Reply::Error() const {
  std::string mesg = Mesg();
  if (mesg.empty()) mesg = std::string(net::StatusText(Code));
  return dyn::Sprintf("HTTP/%d %s", Code, mesg);
}

void Reply::Emit(net::ResponseWriter& w) {
  if (Raw) {
    emitRaw(w);
  } else {
    emitEnvelope(w);
  }
}

void Reply::emitEnvelope(net::ResponseWriter& w) {
  try {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    // The whole text is made before anything is written, so data that cannot
    // be written leaves an empty answer instead of half an object.
    std::string body = MarshalJSON(dyn::JsonOptions{.indent = "    "});
    body += '\n';
    w.Write(body);
  } catch (const std::exception& e) {
    ReportLine("zub.Reply.Emit:", e.what());
  }
}

void Reply::emitRaw(net::ResponseWriter& w) {
  try {
    // The chosen type is kept in mime_, so a later Emit reuses it: code 200 gets
    // application/octet-stream and 404 gets UTF-8 plain text.
    if (mime_.empty()) mime_ = Code < 400 ? "application/octet-stream" : "text/plain; charset=utf-8";
    w.Header().Set("Content-Type", mime_);
    if (std::string mesg = Mesg(); !mesg.empty()) {
      if (!ValidUTF8(mesg)) mesg = Base64(mesg);
      w.Header().Set("X-Zub-Mesg", sys::HeaderSafe(mesg));
      // An error reply without data also sends its message as the body, so a client that ignores
      // headers still sees it.
      if (Code >= 400 && !HasData()) Data = Bytes{std::move(mesg)};
    }
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(Code);
    if (const auto* b = std::get_if<Bytes>(&Data)) {
      w.Write(b->bytes);
    } else if (const auto* s = std::get_if<Stream>(&Data)) {
      copyStream(**s, w);
    }
  } catch (const std::exception& e) {
    ReportLine("zub.RawReply:", e.what());
  }
}

Reply ApiPanicHandler(net::ResponseWriter& w, const dyn::Error&) {
  Reply reply = Reply(500).WithData(dyn::Value("")).WithHelp(std::string(failureMessage));
  reply.WithLocalizer(NewLocalizer(w.Header().Get("Content-Language")));
  reply.Emit(w);
  return reply;
}

}  // namespace zub::internal
