// CORS procedures: given the response writer and the request, they add the
// cross-origin headers (and may answer a preflight). An endpoint without a
// procedure of its own takes the process-wide default on its first request.
#pragma once

#include <functional>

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

}  // namespace zub::cors
