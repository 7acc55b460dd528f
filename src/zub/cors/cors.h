// CORS procedures: given the response writer and the request, they add the
// cross-origin headers (and may answer a preflight). An endpoint without a
// procedure of its own takes the process-wide default on its first request.
//
// For a request with an "Origin" the procedures set
//   Access-Control-Allow-Origin       the origin, echoed
//   Access-Control-Allow-Credentials  true (listed origins only)
//   Access-Control-Allow-Methods      GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH
//   Access-Control-Allow-Headers      Content-Type, Authorization, X-CSRF-Token
//   Vary                              Origin
// and answer a preflight (OPTIONS) with status 204; requests without an
// "Origin" pass untouched.
//
// Cross-site writes: a request that changes something (any method but GET,
// HEAD and OPTIONS) sent by a page of another site is refused before any
// handler runs, whatever CORS allows it to read: a form posted from another
// site needs no preflight, and the browser adds the user's credentials to
// it. It comes from another site when its "Origin" names another host than
// the request's own (the Host header; ports are not compared, as a browser's
// notion of a site does not) and is not a trusted origin, or, without an
// "Origin", when "Sec-Fetch-Site" says cross-site. Requests without those
// headers (scripts, curl) are not browsers' and pass.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace net {
class Request;
class ResponseWriter;
}  // namespace net

namespace zub::cors {

using Handler = std::function<void(net::ResponseWriter&, const net::Request&)>;

// Sets the process-wide default; call at start-up, before serving.
void SetGlobalPolicy(Handler policy);
// The process-wide default; empty until set.
Handler GlobalPolicy();

// Every origin gets the headers, without credentials: any page may read
// what needs none.
Handler AllowAll();
// Only the listed origins (exact texts, e.g. "https://ci.example.com") get
// the headers, with credentials; a preflight from any other origin is
// answered 204 without them.
Handler AllowOrigins(std::vector<std::string> origins);

// The origins of other sites whose pages may write (exact texts, as for
// AllowOrigins); none until set. Call at start-up, before serving.
void SetTrustedOrigins(std::vector<std::string> origins);
// Whether the request is a write from another site that no trusted origin
// sent (see above).
bool IsCrossSiteWrite(const net::Request& r);

}  // namespace zub::cors
