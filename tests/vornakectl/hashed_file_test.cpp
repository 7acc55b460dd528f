// A download's file and hash written on their own thread: the bytes land in
// order across many blocks and pieces that straddle them, the digest is the
// whole file's, and a failed write is an error of the download.
#include "vornakectl/hashed_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"
#include "sys/fd.h"

namespace {

using vornakectl::HashedFile;

TEST(HashedFile, WritesAndHashesEveryPieceInOrder) {
  testsupport::TempDir dir{"vornakectl-hashed"};
  // More than every block at once, in pieces of uneven sizes.
  std::string bytes;
  for (std::size_t i = 0; bytes.size() < (HashedFile::kBlocks + 2) * HashedFile::kBlockSize + 12345; ++i)
    bytes += std::to_string(i * 7919) + ",";
  const auto path = dir.path() / "image.bin";
  sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  HashedFile file(fd.Get(), path.string());
  for (std::size_t at = 0, size = 1; at < bytes.size(); at += size, size = size * 3 % 1'000'003 + 1)
    file.Add(std::string_view(bytes).substr(at, size));
  const auto digest = file.Finish();
  vornake::checksum::Sha256 whole;
  whole.Update(bytes);
  EXPECT_EQ(vornake::checksum::Hex(digest), vornake::checksum::Hex(whole.Final()));
  EXPECT_EQ(testsupport::ReadFile(path), bytes);
}

TEST(HashedFile, AFailedWriteIsAnError) {
  sys::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.Valid());
  HashedFile file(full.Get(), "/dev/full");
  const std::string block(HashedFile::kBlockSize, 'x');
  EXPECT_THROW(
      {
        for (std::size_t i = 0; i < 2 * HashedFile::kBlocks; ++i) file.Add(block);
        file.Finish();
      },
      std::runtime_error);
}

}  // namespace
