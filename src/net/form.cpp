#include "net/form.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "sys/text.h"

namespace net {
namespace {

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return c > 0x20 && c < 0x7f && kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

// The white space trimmed around header fields, cookies and parameters.
constexpr std::string_view kHttpSpace = " \t\r\n";

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string; nullopt when neither is there.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

// name*=charset'lang'percent-encoded (only UTF-8 and US-ASCII are decoded).
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = toLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PathUnescape(v.substr(q2 + 1));
}

bool validCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/multipart-XXXXXX";
    fd_ = ::mkstemp(templ.data());
    if (fd_ < 0) throw Failure("open " + templ + ": " + std::strerror(errno));
    ::unlink(templ.c_str());  // the open descriptor keeps the data alive
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Failure(std::string("write multipart temp file: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::shared_ptr<int> release() {
    int fd = fd_;
    fd_ = -1;
    return std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

 private:
  int fd_ = -1;
};

// Streams the parts of a multipart body from the request body.
class MultipartReader {
 public:
  MultipartReader(Request& r, std::string boundary)
      : r_(r), dashBoundary_("--" + std::move(boundary)), nlDashBoundary_("\n" + dashBoundary_) {}

  // Moves to the next part and reads its header; false after the last part.
  bool NextPart(Headers& header) {
    if (finished_) return false;
    if (!started_) {
      skipPreamble();
      started_ = true;
    } else {
      while (inPart_) skipPartData();
    }
    if (finished_) return false;
    readPartHeader(header);
    inPart_ = true;
    return true;
  }

  // Reads part data into out (up to `limit` bytes in total for this call's
  // result); returns the number of bytes added, 0 at the end of the part.
  std::size_t ReadPart(std::string& out, std::size_t limit) {
    if (!inPart_) return 0;
    while (true) {
      std::size_t nl = buf_.find(nlDashBoundary_, pos_);
      while (nl != std::string::npos && !isDelimiterAt(nl)) nl = buf_.find(nlDashBoundary_, nl + 1);
      if (nl != std::string::npos && !delimiterComplete(nl)) nl = std::string::npos;
      std::size_t avail;
      if (nl != std::string::npos) {
        avail = nl - pos_;
        if (avail > 0 && buf_[nl - 1] == '\r') --avail;
      } else {
        // Keep enough back to recognise a delimiter split across reads.
        std::size_t keep = nlDashBoundary_.size() + 4;
        avail = buf_.size() - pos_ > keep ? buf_.size() - pos_ - keep : 0;
      }
      if (avail > 0) {
        std::size_t n = std::min(avail, limit);
        out.append(buf_, pos_, n);
        pos_ += n;
        compact();
        return n;
      }
      if (nl != std::string::npos) {
        // At the delimiter: step over it and what ends its line.
        pos_ = nl + nlDashBoundary_.size();
        if (buf_.compare(pos_, 2, "--") == 0) {
          finished_ = true;
        } else {
          std::size_t eol = buf_.find('\n', pos_);
          pos_ = eol + 1;
        }
        inPart_ = false;
        compact();
        return 0;
      }
      if (!fill()) throw Failure("multipart: NextPart: unexpected EOF");
    }
  }

 private:
  // After "\n--boundary": "--", or optional blanks and a line end.
  bool isDelimiterAt(std::size_t nl) {
    std::size_t after = nl + nlDashBoundary_.size();
    if (after >= buf_.size()) return true;  // undecided: wait for more bytes
    char c = buf_[after];
    return c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  }
  bool delimiterComplete(std::size_t nl) {
    std::size_t after = nl + nlDashBoundary_.size();
    if (after + 2 > buf_.size()) return eof_ && after + 2 <= buf_.size();
    if (buf_.compare(after, 2, "--") == 0) return true;
    if (buf_[after] == '-') return false;
    return buf_.find('\n', after) != std::string::npos;
  }

  bool fill() {
    if (eof_) return false;
    std::array<char, 64 * 1024> chunk;
    std::size_t n = r_.ReadBody(chunk.data(), chunk.size());
    if (n == 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk.data(), n);
    return true;
  }

  void compact() {
    if (pos_ > 64 * 1024) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  // One line without its line end; throws at the end of the body.
  std::string readLine() {
    while (true) {
      std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        compact();
        return line;
      }
      if (buf_.size() - pos_ > 64 * 1024) throw Failure("multipart: NextPart: line too long");
      if (!fill()) {
        if (pos_ < buf_.size()) {
          std::string line = buf_.substr(pos_);
          pos_ = buf_.size();
          return line;
        }
        throw Failure("multipart: NextPart: EOF");
      }
    }
  }

  void skipPreamble() {
    while (true) {
      std::string line(sys::Trim(readLine(), kHttpSpace));
      if (line == dashBoundary_) return;
      if (line == dashBoundary_ + "--") {
        finished_ = true;
        return;
      }
    }
  }

  void skipPartData() {
    std::string sink;
    while (ReadPart(sink, 64 * 1024) > 0) sink.clear();
  }

  void readPartHeader(Headers& header) {
    std::size_t count = 0;
    while (true) {
      std::string line = readLine();
      if (line.empty()) return;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0 || ++count > 10000) {
        throw Failure("multipart: NextPart: malformed MIME header line: " + line);
      }
      header.Add(sys::Trim(std::string_view(line).substr(0, colon), kHttpSpace),
                 std::string(sys::Trim(std::string_view(line).substr(colon + 1), kHttpSpace)));
    }
  }

  Request& r_;
  const std::string dashBoundary_, nlDashBoundary_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false, started_ = false, inPart_ = false, finished_ = false;
};

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

// The request's one spill file for file parts beyond the memory allowance,
// made when the first part needs it.
class Spill {
 public:
  // Appends bytes; returns where they start.
  std::int64_t write(std::string_view bytes) {
    if (!file_) {
      TempFile made;
      file_ = made.release();
    }
    const std::int64_t at = size_;
    for (std::string_view rest = bytes; !rest.empty();) {
      ssize_t n = ::write(*file_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Failure(std::string("write multipart temp file: ") + std::strerror(errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    size_ += static_cast<std::int64_t>(bytes.size());
    return at;
  }
  const std::shared_ptr<int>& file() const { return file_; }

 private:
  std::shared_ptr<int> file_;
  std::int64_t size_ = 0;
};

std::size_t countFields(std::string_view raw) {
  if (raw.empty()) return 0;
  return static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1;
}

std::shared_ptr<MultipartForm> readForm(MultipartReader& mr, std::int64_t maxMemory) {
  auto form = std::make_shared<MultipartForm>();
  if (maxMemory < 0) maxMemory = 0;
  std::int64_t maxValueBytes = saturatingAdd(maxMemory, 10 << 20);
  Headers header;
  Spill spill;
  std::size_t parts = 0;
  while (true) {
    header.Clear();
    if (!mr.NextPart(header)) break;
    if (++parts > kMaxFormParts) throw FormTooLarge("multipart: too many parts");
    std::map<std::string, std::string, std::less<>> params;
    auto disposition = ParseMediaType(header.Get("Content-Disposition"), &params);
    if (!disposition || *disposition != "form-data") continue;
    std::string name = params["name"];
    if (name.empty()) continue;
    std::string filename = params["filename"];
    if (filename.empty()) {
      std::string value;
      while (mr.ReadPart(value, 64 * 1024) > 0) {
        if (static_cast<std::int64_t>(value.size()) > maxValueBytes)
          throw Failure("multipart: message too large");
      }
      maxValueBytes -= static_cast<std::int64_t>(value.size());
      form->value.Add(name, std::move(value));
      continue;
    }
    auto fh = std::make_shared<FileHeader>();
    std::size_t slash = filename.rfind('/');
    fh->filename =
        slash == std::string::npos || slash + 1 == filename.size() ? filename : filename.substr(slash + 1);
    fh->header = header;
    bool spilled = false;
    while (true) {
      std::size_t n = mr.ReadPart(fh->memory, 64 * 1024);
      if (n == 0) break;
      fh->size += static_cast<std::int64_t>(n);
      if (!spilled && fh->size > maxMemory) {
        spilled = true;
        fh->offset = spill.write(fh->memory);
        fh->memory.clear();
      } else if (spilled) {
        spill.write(fh->memory);
        fh->memory.clear();
      }
    }
    if (spilled) {
      fh->file = spill.file();
    } else {
      maxMemory -= fh->size;
      maxValueBytes -= fh->size;
    }
    form->file[name].push_back(std::move(fh));
  }
  return form;
}

}  // namespace

std::vector<Cookie> ParseCookies(std::string_view header, std::string_view filter) {
  std::vector<Cookie> out;
  std::string_view rest = sys::Trim(header, kHttpSpace);
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view part = sys::Trim(rest.substr(0, semi), kHttpSpace);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string_view name = sys::Trim(part.substr(0, eq), kHttpSpace);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return isTokenChar(static_cast<unsigned char>(c)) || c == '/' || c == '[' || c == ']' || c == '?' ||
                 c == '=' || c == '@' || c == ':';
        })) {
      continue;
    }
    if (!filter.empty() && filter != name) continue;
    bool quoted = false;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
      quoted = true;
    }
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return validCookieValueByte(static_cast<unsigned char>(c)); })) {
      continue;
    }
    out.push_back(Cookie{std::string(name), std::string(value), quoted});
  }
  return out;
}

std::optional<std::string> ParseMediaType(std::string_view v,
                                          std::map<std::string, std::string, std::less<>>* params) {
  std::size_t semi = v.find(';');
  std::string mediaType = toLower(sys::Trim(v.substr(0, semi), kHttpSpace));
  if (mediaType.empty()) return std::nullopt;
  {
    std::string_view t = mediaType;
    std::string_view major = consumeToken(t);
    if (major.empty()) return std::nullopt;
    if (!t.empty()) {
      if (t.front() != '/') return std::nullopt;
      t.remove_prefix(1);
      if (consumeToken(t).empty() || !t.empty()) return std::nullopt;
    }
  }
  if (!params) return mediaType;
  params->clear();
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (true) {
    rest = sys::Trim(rest, kHttpSpace);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    rest = sys::Trim(rest, kHttpSpace);
    if (rest.empty()) break;  // a trailing ';' is tolerated
    std::string key = toLower(consumeToken(rest));
    if (key.empty()) return std::nullopt;
    rest = sys::Trim(rest, kHttpSpace);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    rest = sys::Trim(rest, kHttpSpace);
    auto value = consumeValue(rest);
    if (!value) return std::nullopt;
    if (key.back() == '*') {
      key.pop_back();
      if (auto decoded = decodeExtendedValue(*value)) (*params)[key] = std::move(*decoded);
      continue;
    }
    if (params->count(key)) return std::nullopt;  // a duplicate parameter
    (*params)[key] = std::move(*value);
  }
  return mediaType;
}

std::string FileHeader::ReadAll() const {
  if (!file) return memory;
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(*file, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw Failure(std::string("read multipart temp file: ") + (n < 0 ? std::strerror(errno) : "EOF"));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

int FileHeader::Fd() const {
  return file ? *file : -1;
}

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
        if (static_cast<std::int64_t>(body.size()) > kMaxFormBody) throw Failure("http: POST too large");
      }
      if (countFields(body) > kMaxFormFields) throw FormTooLarge("http: too many form fields");
      *postForm = ParseQuery(body, &firstError);
    }
  }
  auto form = std::make_shared<Values>(*postForm);
  std::string queryError;
  if (countFields(r.RawQuery()) > kMaxFormFields) throw FormTooLarge("http: too many form fields");
  Values query = ParseQuery(r.RawQuery(), &queryError);
  if (firstError.empty()) firstError = queryError;
  for (auto& [name, list] : query) {
    for (auto& v : list) form->Add(name, std::move(v));
  }
  r.SetForms(std::move(form), std::move(postForm), nullptr);
  if (!firstError.empty()) throw Failure(firstError);
}

void ParseMultipartForm(Request& r, std::int64_t maxMemory) {
  std::string formError;
  if (!r.Form()) {
    try {
      ParseForm(r);
    } catch (const FormTooLarge&) {
      throw;
    } catch (const Failure& e) {
      formError = e.what();
    }
  }
  if (r.Multipart()) return;
  std::string contentType = r.Header("Content-Type");
  std::map<std::string, std::string, std::less<>> params;
  auto mediaType = contentType.empty() ? std::nullopt : ParseMediaType(contentType, &params);
  if (!mediaType || *mediaType != "multipart/form-data") {
    throw Failure("request Content-Type isn't multipart/form-data");
  }
  auto boundary = params.find("boundary");
  if (boundary == params.end() || boundary->second.empty()) {
    throw Failure("no multipart boundary param in Content-Type");
  }
  MultipartReader reader(r, boundary->second);
  auto multipart = readForm(reader, maxMemory);
  auto form = std::make_shared<Values>(r.Form() ? *r.Form() : Values());
  auto postForm = std::make_shared<Values>(r.PostForm() ? *r.PostForm() : Values());
  for (const auto& [name, list] : multipart->value) {
    for (const auto& v : list) {
      form->Add(name, v);
      postForm->Add(name, v);
    }
  }
  r.SetForms(std::move(form), std::move(postForm), std::move(multipart));
  if (!formError.empty()) throw Failure(formError);
}

}  // namespace net
