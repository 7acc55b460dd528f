/*
 * Parses a request's URL-encoded form data once, enforcing the body size and field-count limits
 * before any decoding.
 */
#include "net/form.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "net/mediatype.h"
#include "net/url.h"

namespace net {
namespace {

std::size_t countFields(std::string_view raw) {
  if (raw.empty()) return 0;
  // Fields are counted by '&' separators: "a=1&b=2" counts 2 and an empty string 0.
  return static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1;
}

}  // namespace

void ParseForm(Request& r) {
  if (r.Form()) return;
  auto postForm = std::make_shared<Values>();
  std::string firstError;
  const std::string_view method = r.Method();
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    auto mediaType = ParseMediaType(r.Header("Content-Type"));
    if (mediaType && *mediaType == "application/x-www-form-urlencoded") {
      std::string body;
      std::array<char, 16 * 1024> chunk;
      while (true) {
        std::size_t n = r.ReadBody(chunk.data(), chunk.size());
        if (n == 0) break;
        body.append(chunk.data(), n);
        // The check runs after each 16 KiB piece, so reading stops within one piece past
        // kMaxFormBody.
        if (static_cast<std::int64_t>(body.size()) > kMaxFormBody) throw FormTooLarge("http: POST too large");
      }
      if (countFields(body) > kMaxFormFields) throw FormTooLarge("http: too many form fields");
      *postForm = ParseQuery(body, &firstError);
    }
  }
  // Form starts as a copy of the body values, so PostForm keeps only the body's.
  auto form = std::make_shared<Values>(*postForm);
  std::string queryError;
  if (countFields(r.RawQuery()) > kMaxFormFields) throw FormTooLarge("http: too many form fields");
  Values query = ParseQuery(r.RawQuery(), &queryError);
  if (firstError.empty()) firstError = queryError;
  for (auto& [name, list] : query) {
    for (auto& v : list) form->Add(name, std::move(v));
  }
  r.SetForms(std::move(form), std::move(postForm), nullptr);
  // The first decoding error is thrown only after both forms are stored, a body error taking
  // precedence over a query error.
  if (!firstError.empty()) throw Failure(firstError);
}

}  // namespace net
