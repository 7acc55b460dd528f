// multipart/form-data bodies: values and file parts, the file parts beyond
// a memory allowance spilled to one unlinked temporary file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/form.h"
#include "net/http.h"
#include "net/url.h"

namespace net {

// The in-memory allowance of multipart forms used by the framework.
inline constexpr std::int64_t kDefaultMaxMemory = 10 << 20;
// A multipart body with more parts than this is refused.
inline constexpr std::size_t kMaxFormParts = 1'000;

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

}  // namespace net
