// URL-encoded forms: the query and an application/x-www-form-urlencoded
// body, parsed into the request's Form and PostForm.
#pragma once

#include <cstdint>

#include "net/http.h"

namespace net {

// URL-encoded bodies beyond this size are refused by ParseForm.
inline constexpr std::int64_t kMaxFormBody = 10 << 20;
// A URL-encoded body or query with more fields than this is refused.
inline constexpr std::size_t kMaxFormFields = 10'000;

// The refusal of a form over one of the form limits: the client sent more
// than the service takes, not a malformed form.
class FormTooLarge : public BodyTooLarge {
 public:
  using BodyTooLarge::BodyTooLarge;
};

// Parses the request body as a URL-encoded form when the method is POST, PUT
// or PATCH and the media type is application/x-www-form-urlencoded, and the
// query in every case. Stores Form (body values first, then query values
// appended) and PostForm (body only) on the request; repeated calls do
// nothing. Throws net::Failure on a malformed body or query ("invalid URL
// escape ..."), FormTooLarge for a body over kMaxFormBody ("http: POST too
// large") or a body or query of more than kMaxFormFields fields ("http: too
// many form fields"), and lets exceptions of the body stream pass unchanged.
// A missing or malformed Content-Type of a POST gives an empty body form.
void ParseForm(Request& r);

}  // namespace net
