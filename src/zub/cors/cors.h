// CORS procedures: given the response writer and the request, they add the
// cross-origin headers (and may answer a preflight). An endpoint without a
// procedure of its own takes the process-wide default on its first request.
//
// For a request with an "Origin" the procedures set
//   Access-Control-Allow-Origin       the origin, echoed
//   Access-Control-Allow-Credentials  true
//   Access-Control-Allow-Methods      GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH
//   Access-Control-Allow-Headers      Content-Type, Authorization, X-CSRF-Token
//   Vary                              Origin
// and answer a preflight (OPTIONS) with status 204; requests without an
// "Origin" pass untouched.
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

// Every origin gets the headers.
Handler AllowAll();
// Only the listed origins (exact texts, e.g. "https://ci.example.com") get
// the headers; a preflight from any other origin is answered 204 without them.
Handler AllowOrigins(std::vector<std::string> origins);

}  // namespace zub::cors
