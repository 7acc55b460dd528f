/*
 * Unit tests for the sys helpers: the owning descriptor wrapper, lexical path cleaning, directory
 * creation and listing, absolute directory names, UTF-8 decoding, Unicode white space, and
 * escaping for HTML and headers. Tests that touch the file system work inside a TempDir that
 * removes itself. The MakeDirs and ListDir tests also depend on process-wide state, the umask and
 * the number of open descriptors, so they restore or measure it around the calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "sys/dir.h"
#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/text.h"
#include "sys/utf8.h"

namespace fs = std::filesystem;

namespace {

// F_GETFD fails on a closed descriptor, which shows whether a wrapper has closed it.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

using testsupport::TempDir;

TEST(Fd, OwnsMovesAndReleases) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    sys::Fd a(raw);
    // Moving leaves the source invalid. Moving b into c hands the descriptor on, and it is closed
    // once, when c leaves the block.
    sys::Fd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
    sys::Fd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    sys::Fd owner(raw);
    // Release returns the number and gives up ownership, so the destructor of owner leaves raw
    // open.
    EXPECT_EQ(owner.Release(), raw);
  }
  EXPECT_TRUE(isOpen(raw));
  sys::Fd owner(raw);
  EXPECT_EQ(owner.Close(), 0);
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(owner.Close(), 0);  // closing twice is harmless
}

TEST(CleanPath, Table) {
  // Each pair is input and expected output. Duplicate slashes and . are dropped, and .. removes
  // the name before it. A .. at the root of an absolute path vanishes, while leading .. in a
  // relative path is kept. An empty input becomes a dot.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"mkimg.sh", "mkimg.sh"},
      {"./mkimg.sh", "mkimg.sh"},
      {"/w//builds/./fw/feature/x/", "/w/builds/fw/feature/x"},
      {"/w/builds/fw/main/scripts/../mkimg.sh", "/w/builds/fw/main/mkimg.sh"},
      {"/../a", "/a"},
      {"../a/../../b", "../../b"},
      {"a/../..", ".."},
      {"a/..", "."},
      {"/", "/"},
      {"//", "/"},
      {"/api/builds/7", "/api/builds/7"},
      {"a/b.", "a/b."},
      {"a/.b/..c", "a/.b/..c"},
      {"a/", "a"},
      {".", "."},
      {"..", ".."},
      {"/a/.", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sys::CleanPath(in), out) << in;
}

TEST(MakeDirs, CreatesTreesAndNamesWhatStoppedIt) {
  TempDir tmp;
  const fs::path deep = tmp.path() / "a/b/c";
  // A 077 umask would normally strip the group and other bits, yet the test expects the
  // intermediate directory at 0755. The umask is restored before the ASSERT below can end the
  // test.
  const mode_t old = ::umask(077);
  EXPECT_FALSE(sys::MakeDirs(deep.string(), 0755, true));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);         // the umask did not narrow it
  EXPECT_FALSE(sys::MakeDirs(deep.string()));  // existing tree: fine

  { std::ofstream((tmp.path() / "file").string()) << "x"; }
  // The first component that is a regular file stops creation with ENOTDIR, and the error names
  // that component rather than the full requested path.
  const sys::DirError e = sys::MakeDirs((tmp.path() / "file/sub").string());
  EXPECT_EQ(e.err, ENOTDIR);
  EXPECT_EQ(e.path, (tmp.path() / "file").string());
}

// Open descriptors of this process.
std::size_t openDescriptors() {
  std::size_t n = 0;
  // /proc/self/fd is Linux-specific. The iterator's own descriptor is counted while it is open,
  // but that adds the same amount to every call, so comparisons between calls stay exact.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Listings by path and through a descriptor the caller keeps: the caller's
// descriptor is neither moved (a second listing sees everything again) nor
// closed, and no descriptor is left behind, failures included.
TEST(ListDir, ByPathAndByDescriptorLeavingNothingOpen) {
  TempDir tmp;
  { std::ofstream((tmp.path() / "b.bin").string()) << "x"; }
  fs::create_directory(tmp.path() / "a");
  { std::ofstream((tmp.path() / "file").string()) << "x"; }
  // Taken after the files are written, so the final comparison sees only descriptors opened later
  // in the test.
  const std::size_t before = openDescriptors();

  std::vector<sys::DirEntry> entries;
  ASSERT_EQ(sys::ListDir(tmp.path().string(), entries), 0);
  EXPECT_EQ(entries.size(), 3u);
  for (const auto& e : entries)
    EXPECT_TRUE(e.type == DT_UNKNOWN || (e.type == DT_DIR) == (e.name == "a")) << e.name;

  const sys::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> names;
    ASSERT_EQ(sys::SortedNames(dir.Get(), names), 0) << "round " << round;
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b.bin", "file"})) << "round " << round;
  }
  // The listings must not clear the close-on-exec flag on the caller's descriptor.
  EXPECT_EQ(::fcntl(dir.Get(), F_GETFD), FD_CLOEXEC);

  EXPECT_EQ(sys::ListDir((tmp.path() / "none").string(), entries), ENOENT);
  EXPECT_EQ(sys::ListDir((tmp.path() / "file").string(), entries), ENOTDIR);
  const sys::Fd file(::open((tmp.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(sys::ListDir(file.Get(), entries), ENOTDIR);
  EXPECT_EQ(sys::ListDir(-1, entries), EBADF);
  // The failing listings, by path, by a file descriptor and by -1, must close whatever they opened
  // themselves.
  EXPECT_EQ(openDescriptors(), before + 2);  // dir and file alone
}

TEST(AbsoluteDir, AnchorsAtTheWorkingDirectory) {
  const std::string cwd = fs::current_path().string();
  // An empty name gives the working directory itself. Relative names are prefixed with it and
  // cleaned, and absolute ones are only cleaned.
  EXPECT_EQ(sys::AbsoluteDir(""), cwd);
  EXPECT_EQ(sys::AbsoluteDir("./work/"), cwd + "/work");
  EXPECT_EQ(sys::AbsoluteDir("/srv//work/../w"), "/srv/w");
}

TEST(DecodeRune, Table) {
  struct Case {
    std::string text;
    char32_t code;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe4\xb8\xad", U'\u4e2d', 3},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xc0\xaf", 0xFFFD, 0},          // overlong "/"
      {"\xed\xa0\x80", 0xFFFD, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 0},  // past U+10FFFF
      {"\xe4\xb8", 0xFFFD, 0},          // cut short
      {"\x80", 0xFFFD, 0},              // lone continuation byte
  };
  for (const auto& c : cases) {
    // Decoding starts at the given byte offset. A rejected sequence reports U+FFFD with length 0,
    // so the length tells a rejection apart from a decoded character.
    const sys::Rune r = sys::DecodeRune(c.text, 0);
    EXPECT_EQ(r.code, c.code) << c.text;
    EXPECT_EQ(r.length, c.length) << c.text;
  }
  EXPECT_TRUE(sys::ValidUTF8("版本 1.2"));
  EXPECT_FALSE(sys::ValidUTF8("ok\xff"));
  // Offset 1 skips the ASCII x and decodes the three-byte character that follows it.
  EXPECT_EQ(sys::DecodeRune("x\xe4\xb8\xad", 1).length, 3u);
}

TEST(IsSpace, UnicodeWhiteSpace) {
  // Unicode spaces beyond ASCII count, such as no-break and ideographic space. Below, zero-width
  // space U+200B is expected not to count.
  for (char32_t c : {U' ', U'\t', U'\r', U'\u0085', U'\u00a0', U'\u2003', U'\u3000'}) {
    EXPECT_TRUE(sys::IsSpace(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200b', U'\u4e2d'}) EXPECT_FALSE(sys::IsSpace(c)) << static_cast<unsigned>(c);
}

TEST(Text, EscapesForHtmlAndHeaders) {
  // Both kinds of quote become numeric character references, so the output fits inside attributes
  // delimited by either quote.
  EXPECT_EQ(sys::HtmlEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // CR and LF each become a space, which leaves two spaces where the line break was, so no second
  // header line can start.
  EXPECT_EQ(sys::HeaderSafe("a\r\nSet-Cookie: x"), "a  Set-Cookie: x");
}

}  // namespace
