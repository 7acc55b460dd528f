/*
 * Parses a multipart/form-data request body into a MultipartForm and stores it on the request.
 * MultipartReader buffers the body through Request::ReadBody, skips the preamble, reads each
 * part's header lines and streams its data up to the next delimiter line. readForm walks the parts
 * in order: named value parts become strings, and file parts stay in memory until the allowance
 * runs out, after which Spill appends them to one unlinked temporary file that their FileHeaders
 * share. ParseMultipartForm checks Content-Type, runs the reader and merges the values into the
 * request's forms.
 */
#include "net/multipart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "net/mediatype.h"
#include "net/token.h"
#include "sys/text.h"

namespace net {
namespace {

// Streams the parts of a multipart body from the request body.
class MultipartReader {
 public:
  // "--" plus the boundary matches whole delimiter lines; "\n" plus that finds a delimiter inside
  // part data, so boundary text that does not start a line stays data.
  MultipartReader(Request& r, std::string boundary)
      : r_(r), dashBoundary_("--" + std::move(boundary)), nlDashBoundary_("\n" + dashBoundary_) {}

  // Moves to the next part and reads its header; false after the last part.
  bool NextPart(Headers& header) {
    if (finished_) return false;
    // The first call skips the preamble up to the first delimiter; later calls first drain what
    // the caller left unread of the current part, so parts can be skipped unread.
    if (!started_) {
      skipPreamble();
      started_ = true;
    } else {
      while (inPart_) skipPartData();
    }
    // The preamble or the drained part ended in the closing "--boundary--", so there is no next
    // part.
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
      // Matches followed by another character, as "\n--abcX" for boundary "abc", are data and the
      // search goes on past them; a match too close to the buffer end to judge stays a candidate.
      std::size_t nl = buf_.find(nlDashBoundary_, pos_);
      while (nl != std::string::npos && !isDelimiterAt(nl)) nl = buf_.find(nlDashBoundary_, nl + 1);
      // A delimiter whose line end or closing "--" has not arrived yet counts as not found, so its
      // bytes are held back until fill brings more.
      if (nl != std::string::npos && !delimiterComplete(nl)) nl = std::string::npos;
      std::size_t avail;
      if (nl != std::string::npos) {
        avail = nl - pos_;
        // The CR of a CRLF before the delimiter belongs to the delimiter, not to the data.
        if (avail > 0 && buf_[nl - 1] == '\r') --avail;
      } else {
        // Keep enough back to recognise a delimiter split across reads.
        std::size_t keep = nlDashBoundary_.size() + 4;
        // Example: boundary "abc" gives "\n--abc" of 6 bytes and keep 10, so with 100 unread bytes
        // and no delimiter, 90 are handed out.
        avail = buf_.size() - pos_ > keep ? buf_.size() - pos_ - keep : 0;
      }
      if (avail > 0) {
        // At most `limit` bytes per call; the rest stays in buf_ for the next call.
        std::size_t n = std::min(avail, limit);
        out.append(buf_, pos_, n);
        pos_ += n;
        compact();
        return n;
      }
      if (nl != std::string::npos) {
        // At the delimiter: step over it and what ends its line.
        pos_ = nl + nlDashBoundary_.size();
        // The closing delimiter "--boundary--" ends the whole body; bytes after it are never read.
        if (buf_.compare(pos_, 2, "--") == 0) {
          finished_ = true;
        } else {
          // delimiterComplete has already seen a '\n' after the delimiter, so this skips any
          // blanks and the line end up to it.
          std::size_t eol = buf_.find('\n', pos_);
          pos_ = eol + 1;
        }
        inPart_ = false;
        compact();
        return 0;
      }
      // The body ended inside a part, before its delimiter.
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
    // Otherwise the delimiter counts once the '\n' ending its line is in the buffer.
    return buf_.find('\n', after) != std::string::npos;
  }

  bool fill() {
    if (eof_) return false;
    std::array<char, 64 * 1024> chunk;
    // Reads at most 64 KiB per call; a read of 0 bytes marks the end of the body, after which fill
    // always returns false.
    std::size_t n = r_.ReadBody(chunk.data(), chunk.size());
    if (n == 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk.data(), n);
    return true;
  }

  void compact() {
    // Consumed bytes are erased only once more than 64 KiB of them pile up, so most reads just
    // advance pos_ instead of moving the buffer.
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
      // A preamble or header line with no '\n' in more than 64 KiB of unread bytes is refused
      // rather than buffered further.
      if (buf_.size() - pos_ > 64 * 1024) throw Failure("multipart: NextPart: line too long");
      if (!fill()) {
        // At the end of the body a last line without a line end is returned; the next call then
        // throws.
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
      // Lines are trimmed before comparing; every line that is neither the opening nor the closing
      // delimiter is preamble and skipped.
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
      // The empty line ends the header; the part data starts after it.
      if (line.empty()) return;
      std::size_t colon = line.find(':');
      // A line without ':' or starting with it, or a part's 10001st header line, is refused.
      if (colon == std::string::npos || colon == 0 || ++count > 10000) {
        throw Failure("multipart: NextPart: malformed MIME header line: " + line);
      }
      header.Add(sys::Trim(std::string_view(line).substr(0, colon), kHttpSpace),
                 std::string(sys::Trim(std::string_view(line).substr(colon + 1), kHttpSpace)));
    }
  }

  Request& r_;
  const std::string dashBoundary_, nlDashBoundary_;
  // Bytes read from the body and not yet dropped; pos_ is the first unconsumed byte, kept small by
  // compact.
  std::string buf_;
  std::size_t pos_ = 0;
  // finished_ is set at the closing delimiter, after which NextPart always returns false; inPart_
  // is true between a part's header and its delimiter.
  bool eof_ = false, started_ = false, inPart_ = false, finished_ = false;
};

// Clamps at the largest int64 instead of overflowing; the check holds for b >= 0, as with the 10
// MiB below. Example: a = max - 5 and b = 10 give max.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

// An unlinked temporary file below $TMPDIR (or /tmp), owned by the holder.
std::shared_ptr<int> openTempFile() {
  const char* dir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/multipart-XXXXXX";
  // mkostemp replaces XXXXXX with a unique name and opens the file with close-on-exec.
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) throw Failure("open " + templ + ": " + std::strerror(errno));
  ::unlink(templ.c_str());  // the open descriptor keeps the data alive
  // The descriptor closes when the last holder, a FileHeader or the Spill, releases it.
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
}

// The request's one spill file for file parts beyond the memory allowance,
// made when the first part needs it.
class Spill {
 public:
  // Appends bytes; returns where they start.
  std::int64_t write(std::string_view bytes) {
    // The file is made only when the first part spills.
    if (!file_) file_ = openTempFile();
    // size_ is the file length so far, since only this method writes to it; the start offset is
    // taken before writing.
    const std::int64_t at = size_;
    for (std::string_view rest = bytes; !rest.empty();) {
      // A write may take fewer bytes than asked; the loop goes on with the rest and retries after
      // EINTR.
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

std::shared_ptr<MultipartForm> readForm(MultipartReader& mr, std::int64_t maxMemory) {
  auto form = std::make_shared<MultipartForm>();
  // A negative allowance is taken as zero, so every non-empty file part spills.
  if (maxMemory < 0) maxMemory = 0;
  // Value parts may together use 10 MiB more than the allowance: with maxMemory 10 MiB, 20 MiB.
  std::int64_t maxValueBytes = saturatingAdd(maxMemory, 10 << 20);
  Headers header;
  Spill spill;
  std::size_t parts = 0;
  while (true) {
    header.Clear();
    if (!mr.NextPart(header)) break;
    // Parts are counted before their header is checked, so skipped parts count too.
    if (++parts > kMaxFormParts) throw FormTooLarge("multipart: too many parts");
    std::map<std::string, std::string, std::less<>> params;
    auto disposition = ParseMediaType(header.Get("Content-Disposition"), &params);
    // Parts that are not form-data or have no name are skipped; the next NextPart drains their
    // data.
    if (!disposition || *disposition != "form-data") continue;
    std::string name = params["name"];
    if (name.empty()) continue;
    std::string filename = params["filename"];
    if (filename.empty()) {
      std::string value;
      while (mr.ReadPart(value, 64 * 1024) > 0) {
        // The check runs after each chunk, so a value may pass the budget by up to one 64 KiB
        // chunk before it is refused.
        if (static_cast<std::int64_t>(value.size()) > maxValueBytes)
          throw Failure("multipart: message too large");
      }
      // Each value's size is taken from the shared budget left for the parts after it.
      maxValueBytes -= static_cast<std::int64_t>(value.size());
      form->value.Add(name, std::move(value));
      continue;
    }
    auto fh = std::make_shared<FileHeader>();
    std::size_t slash = filename.rfind('/');
    // Only the text after the last '/' is kept: "a/b.txt" gives "b.txt", while "dir/" stays whole
    // since nothing follows the slash.
    fh->filename =
        slash == std::string::npos || slash + 1 == filename.size() ? filename : filename.substr(slash + 1);
    fh->header = header;
    bool spilled = false;
    while (true) {
      std::size_t n = mr.ReadPart(fh->memory, 64 * 1024);
      if (n == 0) break;
      fh->size += static_cast<std::int64_t>(n);
      // The part spills once its own size exceeds the allowance left; the bytes held so far are
      // written first, so the file holds the part contiguously from offset on. Example: with 3 MiB
      // left, a 5 MiB file spills at the first chunk past 3 MiB.
      if (!spilled && fh->size > maxMemory) {
        spilled = true;
        fh->offset = spill.write(fh->memory);
        fh->memory.clear();
      } else if (spilled) {
        spill.write(fh->memory);
        fh->memory.clear();
      }
    }
    // Only parts kept in memory use up the allowance and the value budget; spilled ones point to
    // the shared file.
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

std::string FileHeader::ReadAll() const {
  if (!file) return memory;
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread reads at offset without moving the descriptor's position, which the file's other
    // spilled parts share.
    ssize_t n = ::pread(*file, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes before size bytes arrive is reported as "EOF".
    if (n <= 0)
      throw Failure(std::string("read multipart temp file: ") + (n < 0 ? std::strerror(errno) : "EOF"));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

int FileHeader::Fd() const {
  return file ? *file : -1;
}

void ParseMultipartForm(Request& r, std::int64_t maxMemory) {
  std::string formError;
  // ParseForm runs first when the request has no form yet; a too-large form fails at once, and any
  // other failure is kept and thrown only after the multipart form is stored.
  if (!r.Form()) {
    try {
      ParseForm(r);
    } catch (const FormTooLarge&) {
      throw;
    } catch (const Failure& e) {
      formError = e.what();
    }
  }
  // A form stored by an earlier call makes this return at once.
  if (r.Multipart()) return;
  std::string contentType = r.Header("Content-Type");
  std::map<std::string, std::string, std::less<>> params;
  // An empty Content-Type is refused without being parsed.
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
  // Copies of the existing forms get the multipart values appended, so both keep their earlier
  // values; file parts go only into the MultipartForm.
  auto form = std::make_shared<Values>(r.Form() ? *r.Form() : Values());
  auto postForm = std::make_shared<Values>(r.PostForm() ? *r.PostForm() : Values());
  for (const auto& [name, list] : multipart->value) {
    for (const auto& v : list) {
      form->Add(name, v);
      postForm->Add(name, v);
    }
  }
  r.SetForms(std::move(form), std::move(postForm), std::move(multipart));
  // The deferred ParseForm failure, thrown with the multipart form already set.
  if (!formError.empty()) throw Failure(formError);
}

}  // namespace net
