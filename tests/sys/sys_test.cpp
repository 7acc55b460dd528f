#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/text.h"
#include "sys/utf8.h"

namespace fs = std::filesystem;

namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

using testsupport::TempDir;

TEST(Fd, OwnsMovesAndReleases) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    sys::Fd a(raw);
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
    EXPECT_EQ(owner.Release(), raw);
  }
  EXPECT_TRUE(isOpen(raw));
  sys::Fd owner(raw);
  EXPECT_EQ(owner.Close(), 0);
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(owner.Close(), 0);  // closing twice is harmless
}

TEST(CleanPath, Table) {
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
  const mode_t old = ::umask(077);
  EXPECT_FALSE(sys::MakeDirs(deep.string(), 0755, true));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);         // the umask did not narrow it
  EXPECT_FALSE(sys::MakeDirs(deep.string()));  // existing tree: fine

  { std::ofstream((tmp.path() / "file").string()) << "x"; }
  const sys::DirError e = sys::MakeDirs((tmp.path() / "file/sub").string());
  EXPECT_EQ(e.err, ENOTDIR);
  EXPECT_EQ(e.path, (tmp.path() / "file").string());
}

TEST(AbsoluteDir, AnchorsAtTheWorkingDirectory) {
  const std::string cwd = fs::current_path().string();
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
    const sys::Rune r = sys::DecodeRune(c.text, 0);
    EXPECT_EQ(r.code, c.code) << c.text;
    EXPECT_EQ(r.length, c.length) << c.text;
  }
  EXPECT_TRUE(sys::ValidUTF8("版本 1.2"));
  EXPECT_FALSE(sys::ValidUTF8("ok\xff"));
  EXPECT_EQ(sys::DecodeRune("x\xe4\xb8\xad", 1).length, 3u);
}

TEST(IsSpace, UnicodeWhiteSpace) {
  for (char32_t c : {U' ', U'\t', U'\r', U'\u0085', U'\u00a0', U'\u2003', U'\u3000'}) {
    EXPECT_TRUE(sys::IsSpace(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200b', U'\u4e2d'}) EXPECT_FALSE(sys::IsSpace(c)) << static_cast<unsigned>(c);
}

TEST(Text, EscapesForHtmlAndHeaders) {
  EXPECT_EQ(sys::HtmlEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(sys::HeaderSafe("a\r\nSet-Cookie: x"), "a  Set-Cookie: x");
}

}  // namespace
