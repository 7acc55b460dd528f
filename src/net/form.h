// Request bodies: URL-encoded forms, multipart forms and cookies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/url.h"

namespace net {

// The in-memory allowance of multipart forms used by the framework.
inline constexpr std::int64_t kDefaultMaxMemory = 10 << 20;
// URL-encoded bodies beyond this size are refused by ParseForm.
inline constexpr std::int64_t kMaxFormBody = 10 << 20;
// A URL-encoded body or query with more fields than this is refused.
inline constexpr std::size_t kMaxFormFields = 10'000;
// A multipart body with more parts than this is refused.
inline constexpr std::size_t kMaxFormParts = 1'000;

// The refusal of a form over one of the limits above: the client sent more
// than the service takes, not a malformed form.
class FormTooLarge : public Failure {
 public:
  using Failure::Failure;
};

// Parses the value of one Cookie header ("a=1; b=2"); malformed pairs are
// skipped. Optionally only the cookies with the name `filter`.
std::vector<Cookie> ParseCookies(std::string_view header, std::string_view filter = {});

// One file part of a multipart form. Its bytes are in memory while the form
// stays within its allowance, beyond it in the request's one unlinked
// temporary file (shared by all its spilled parts), from `offset` on.
class FileHeader {
 public:
  std::string filename;
  Headers header;
  std::int64_t size = 0;

  // The whole content (reads the temporary file when there is one).
  std::string ReadAll() const;
  // The temporary file's descriptor, -1 when the bytes are in memory.
  int Fd() const;

  std::string memory;
  std::int64_t offset = 0;    // where the part starts in the temporary file
  std::shared_ptr<int> file;  // owning descriptor holder (closed on last release)
};

struct MultipartForm {
  Values value;
  std::map<std::string, std::vector<std::shared_ptr<FileHeader>>, std::less<>> file;
};

// Parses the request body as a URL-encoded form when the method is POST, PUT
// or PATCH and the media type is application/x-www-form-urlencoded, and the
// query in every case. Stores Form (body values first, then query values
// appended) and PostForm (body only) on the request; repeated calls do
// nothing. Throws net::Failure on a malformed body or query ("invalid URL
// escape ..."), a body over kMaxFormBody ("http: POST too large"),
// FormTooLarge for a body or query of more than kMaxFormFields fields
// ("http: too many form fields"), and lets
// exceptions of the body stream pass unchanged. A missing or malformed
// Content-Type of a POST gives an empty body form.
void ParseForm(Request& r);

// Parses a multipart/form-data body (and the URL-encoded parts as ParseForm
// does). Values and file parts together may use maxMemory bytes of memory;
// file parts beyond go to one unlinked temporary file; value parts beyond
// maxMemory plus 10 MiB are refused ("multipart: message too large"), and so
// is a body of more than kMaxFormParts parts (FormTooLarge "multipart: too
// many parts").
// Throws net::Failure ("request Content-Type isn't multipart/form-data",
// "no multipart boundary param in Content-Type", "multipart: NextPart: EOF",
// ...) on malformed input; repeated calls do nothing.
void ParseMultipartForm(Request& r, std::int64_t maxMemory = kDefaultMaxMemory);

// The media type of a Content-Type value: the part before ';', trimmed and
// lower-cased; parameters go to *params (names lower-cased). nullopt when
// the value is malformed.
std::optional<std::string> ParseMediaType(std::string_view v,
                                          std::map<std::string, std::string, std::less<>>* params = nullptr);

}  // namespace net
