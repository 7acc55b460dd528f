// checksum: SHA-256 of artifact files, through OpenSSL's implementation.
//
// Sha256 hashes a stream piece by piece (a download as it arrives, a file as
// it is read), so memory never grows with what is hashed. FileSha256 reads a
// file in large pieces; HashTree hashes every regular file below a directory.
// Digests are given as lower-case hex (the form of sha256sum and of the
// artifact list) or as the base64 of the bytes (the form of Repr-Digest).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vornake::checksum {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given; the hasher starts afresh afterwards.
  std::array<std::uint8_t, 32> Final();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string Hex(const std::array<std::uint8_t, 32>& digest);
std::string Base64(const std::array<std::uint8_t, 32>& digest);
// The bytes of a 64-digit hex digest (either case); none for anything else.
std::optional<std::array<std::uint8_t, 32>> FromHex(std::string_view hex);

// The digest of the regular file `name` below the directory open as dirFd
// (no link followed on the way); none when it cannot be opened or read.
std::optional<std::array<std::uint8_t, 32>> FileSha256(int dirFd, const std::string& name);

// Every regular file below the directory `dir` (links are neither followed
// nor hashed), by its path relative to dir with "/" separators, as hex.
std::map<std::string, std::string> HashTree(const std::string& dir);

// The sums of a collected artifact directory are kept beside it, in
// "<dir>.sha256", so that nothing is added among the build's own outputs;
// whoever deletes the directory deletes that file with it.
std::string SumsPath(const std::string& artifactDir);

// Hashes every file below the artifact directory `dir` and writes the sums
// to SumsPath(dir), whole or not at all (a temporary file renamed). The
// error's text when that fails, else "".
std::string WriteSums(const std::string& dir);

// The sums a sums file holds, path -> hex; empty when there is none.
std::map<std::string, std::string> ReadSums(const std::string& file);

// Sums in the form sha256sum -c reads: "<hex>  <path>" lines in path order.
// Paths holding a line feed or a backslash (which sha256sum would escape)
// are left out.
std::string SumsText(const std::map<std::string, std::string>& sums);

}  // namespace vornake::checksum
