/*
 * Tests the SHA-256 hasher and the sums helpers. The first test checks known digests fed whole and
 * in 4097-byte pieces, hex and base64 round trips, reuse after Final, and rejection of malformed
 * hex. The second test hashes a directory tree and checks which entries HashTree keeps and what
 * text WriteSums leaves beside the directory. It also checks that ReadSums and HashTree return
 * empty for missing paths.
 */
#include "internal/checksum/checksum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace vornake::checksum;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Hashes the bytes in a single Update call and returns the hex digest, the whole-input reference
// for the piecewise checks.
std::string hexOf(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return Hex(h.Final());
}

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string input, hex;
  };
  const std::string million(1000000, 'a');
  for (const auto& c : std::vector<Case>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
       }) {
    EXPECT_EQ(hexOf(c.input), c.hex);
    Sha256 pieces;
    // 4097 is not a multiple of the 64-byte block, so chunks end mid-block. The million-byte input
    // takes 245 Updates, the last of 332 bytes; the empty input takes none.
    for (std::size_t at = 0; at < c.input.size(); at += 4097)
      pieces.Update(std::string_view(c.input).substr(at, 4097));
    EXPECT_EQ(Hex(pieces.Final()), c.hex);
    EXPECT_EQ(Hex(*FromHex(c.hex)), c.hex);
  }
  // The hasher starts afresh after Final.
  Sha256 again;
  again.Update("x");
  again.Final();
  again.Update("abc");
  EXPECT_EQ(Hex(again.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Base64(*FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")),
            "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // An empty string, a too-short string and a string with non-hex characters must each give no
  // value.
  for (const char* bad : {"", "abc", "zz7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})
    EXPECT_FALSE(FromHex(bad)) << bad;
}

TEST(Sums, EveryRegularFileBelowTheDirectoryIsHashedAndKeptBesideIt) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.path() / "artifacts" / "7";
  WriteFile(dir / "a.bin", "abc");
  WriteFile(dir / "sub" / "b.bin", "");
  WriteFile(dir / "line\nfeed", "x");
  WriteFile(tmp.path() / "outside", "secret");
  fs::create_symlink(tmp.path() / "outside", dir / "out-link");
  fs::create_symlink("a.bin", dir / "in-link");

  const auto tree = HashTree(dir);
  // Only regular files appear, sorted and relative to dir; neither symlink is listed, whether it
  // points outside or inside the tree.
  EXPECT_THAT(tree, ::testing::ElementsAre(::testing::Key("a.bin"), ::testing::Key("line\nfeed"),
                                           ::testing::Key("sub/b.bin")));
  // The trailing slash still names the sums file after the directory itself; an empty string is
  // the expected success result.
  EXPECT_EQ(WriteSums(dir.string() + "/"), "");
  EXPECT_EQ(SumsPath(dir.string()), dir.string() + ".sha256");
  const std::string text = ReadFile(dir.string() + ".sha256");
  // The name containing a newline is in the tree but absent from the sums text.
  EXPECT_EQ(text,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  a.bin\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  sub/b.bin\n");
  EXPECT_FALSE(fs::exists(dir.string() + ".sha256.part"));
  const auto read = ReadSums(dir.string() + ".sha256");
  EXPECT_EQ(read.size(), 2u);
  EXPECT_EQ(read.at("sub/b.bin"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(ReadSums((tmp.path() / "none.sha256").string()).empty());
  EXPECT_TRUE(HashTree((tmp.path() / "none").string()).empty());
}

}  // namespace
