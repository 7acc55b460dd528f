/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, converts them to and from hex and
 * base64, and keeps sums files in sha256sum's format. WriteSums drives the main path: HashTree
 * walks the directory, FileSha256 opens each regular file beneath it without following links,
 * hashFd streams the file through Sha256, and SumsText formats the result. The text goes to a
 * ".part" file that is renamed over the sums file. ReadSums parses such a file back and keeps only
 * well-formed lines. Sha256 owns one EVP context, which Final resets so the object can be reused.
 */
#include "internal/checksum/checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sys/confine.h"
#include "sys/fd.h"
#include "sys/walk.h"

namespace vornake::checksum {

struct Sha256::Ctx {
  // A failed allocation leaves md null, which the constructor turns into an exception.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("EVP_DigestInit_ex(sha256) failed");
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("EVP_DigestUpdate failed");
}

std::array<std::uint8_t, 32> Sha256::Final() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // The context is initialised again after finishing, so the next Update starts a new digest; a
  // length other than 32 is treated as failure.
  if (EVP_DigestFinal_ex(ctx_->md, out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("EVP_DigestFinal_ex failed");
  return out;
}

std::string Hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint8_t b : digest) {
    // The high nibble comes first, so byte 0xa7 becomes "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Base64(const std::array<std::uint8_t, 32>& digest) {
  // 32 bytes encode to 44 characters plus the NUL that EVP_EncodeBlock appends; n counts the 44.
  unsigned char out[48];
  const int n = EVP_EncodeBlock(out, digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::optional<std::array<std::uint8_t, 32>> FromHex(std::string_view hex) {
  // Checking the size first keeps the indexes up to hex[63] in range.
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {

std::optional<std::array<std::uint8_t, 32>> hashFd(int fd) {
  // Large reads: the hash, not the system calls, should bound the speed.
  std::vector<char> buf(1 << 20);
  Sha256 h;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read of 0 is end of file; FileSha256 passes in only regular files, so it never comes from
    // an empty FIFO.
    if (n == 0) return h.Final();
    if (n < 0) {
      // A read interrupted by a signal is retried; any other error gives no digest at all, not a
      // digest of part of the file.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> FileSha256(int dirFd, const std::string& name) {
  // O_NONBLOCK: a FIFO left among the outputs must not hold the hasher.
  const auto opened = sys::OpenBeneath(dirFd, name, O_RDONLY | O_NONBLOCK, sys::Links::None);
  if (!opened.fd.Valid()) return std::nullopt;
  struct stat st {};
  // fstat checks the opened descriptor, so the type tested is that of the file that is read; a
  // FIFO or device opened without blocking is rejected here.
  if (::fstat(opened.fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return hashFd(opened.fd.Get());
}

std::map<std::string, std::string> HashTree(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A directory that is itself a symbolic link, or that cannot be opened, yields an empty map.
  const sys::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid()) return out;
  sys::Walk(root.Get(), [&](const std::string& rel, const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
      // A file that cannot be opened or read is left out, and the rest of the tree is still
      // hashed.
      if (const auto digest = FileSha256(root.Get(), rel)) out.emplace(rel, Hex(*digest));
    }
    return true;
  });
  return out;
}

std::string SumsPath(const std::string& artifactDir) {
  std::string dir = artifactDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + ".sha256";
}

std::string SumsText(const std::map<std::string, std::string>& sums) {
  std::string text;
  for (const auto& [path, hex] : sums) {
    if (path.find_first_of("\n\\") != std::string::npos) continue;
    // Two blanks separate the hex from the path, which is sha256sum's text-mode form.
    text += hex + "  " + path + "\n";
  }
  return text;
}

std::string WriteSums(const std::string& dir) {
  // The sums and ".part" files sit beside dir, not below it, so HashTree never hashes them.
  const std::string text = SumsText(HashTree(dir));
  const std::string file = SumsPath(dir), part = file + ".part";
  std::string err;
  {
    // O_TRUNC overwrites a ".part" left from an earlier attempt.
    const sys::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.Valid()) return "open " + part + ": " + std::strerror(errno);
    // Partial writes continue from where they stopped; the first error ends the loop.
    for (std::size_t done = 0; done < text.size() && err.empty();) {
      const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        err = "write " + part + ": " + std::strerror(errno);
      else
        done += static_cast<std::size_t>(n);
    }
  }
  // rename replaces the old sums file in one step, so readers see either the old file or the new
  // one, whole.
  if (err.empty() && ::rename(part.c_str(), file.c_str()) != 0)
    err = "rename " + part + ": " + std::strerror(errno);
  // On any failure only the ".part" file is removed, and a previous sums file stays as it was.
  if (!err.empty()) ::unlink(part.c_str());
  return err;
}

std::map<std::string, std::string> ReadSums(const std::string& file) {
  std::map<std::string, std::string> sums;
  const sys::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return sums;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends reading like end of file, and whatever was read is still parsed.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    // Only "<64 hex digits>  <non-empty path>" lines are kept; anything else is skipped. When a
    // path repeats, emplace keeps the first digest, in the case it was written.
    if (line.size() > 66 && line.substr(64, 2) == "  " && FromHex(line.substr(0, 64)))
      sums.emplace(std::string(line.substr(66)), std::string(line.substr(0, 64)));
    // A last line without a line feed is still read; start then passes the end of the text and the
    // loop stops.
    start = end + 1;
  }
  return sums;
}

}  // namespace vornake::checksum
