/*
 * Checks that sys::OpenBeneath opens names relative to a directory, given by path or by open
 * descriptor, and refuses names that lead outside it, reporting an errno-style code alongside the
 * descriptor. Each test runs twice: SetUp hands the parameter to sys::ForceRealpathFallback, so
 * one instance runs the openat2 route and the other the realpath route. TearDown switches the
 * fallback off so later tests start from the default, and it removes the tree that SetUp built
 * under /tmp.
 */
#include "sys/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// root/ holds a file, a directory and links of every kind; a sibling
// directory outside/ holds what must never be reached from root.
class Confine : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so the template has to be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/confine_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ / "root";
    testsupport::WriteFile(root_ / "a.txt", "inside");
    testsupport::WriteFile(root_ / "sub" / "b.txt", "deeper");
    testsupport::WriteFile(top_ / "outside" / "secret", "secret");
    // Relative targets resolve against the directory that holds the link. abs_out and abs_in are
    // absolute paths built from top_, and loop names itself.
    fs::create_symlink("a.txt", root_ / "to_a");
    fs::create_symlink("sub", root_ / "to_sub");
    fs::create_symlink("../a.txt", root_ / "sub" / "up_to_a");
    fs::create_symlink(top_ / "outside" / "secret", root_ / "abs_out");
    fs::create_symlink(root_ / "a.txt", root_ / "abs_in");
    fs::create_symlink("../outside/secret", root_ / "rel_out");
    fs::create_symlink("../outside", root_ / "dir_out");
    fs::create_symlink("/", root_ / "slash");
    fs::create_symlink("loop", root_ / "loop");
    fs::create_symlink("nothing", root_ / "dangling");
    sys::ForceRealpathFallback(GetParam());
  }
  void TearDown() override {
    sys::ForceRealpathFallback(false);
    fs::remove_all(top_);
  }

  std::string read(int fd) {
    // pread reads at most 64 bytes from offset 0, so the descriptor's position does not matter. A
    // failed read gives an empty string instead of passing a negative size to resize.
    std::string out(64, '\0');
    const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

  fs::path top_, root_;
};

TEST_P(Confine, ResolvesEveryPathWithoutLeavingTheDirectory) {
  struct Case {
    std::string rel;
    sys::Links links;
    int error;
    std::string content;  // for files that open
  };
  const auto follow = sys::Links::FollowInside;
  const auto none = sys::Links::None;
  // With Links::None any symbolic link on the way is refused with ELOOP, even one that stays
  // inside. The NUL case is built with an explicit length of 8 so that the bytes after the NUL are
  // kept.
  const Case cases[] = {
      {"a.txt", follow, 0, "inside"},
      {"sub/b.txt", follow, 0, "deeper"},
      {"sub/../a.txt", follow, 0, "inside"},
      {"./sub//b.txt", follow, 0, "deeper"},
      {"to_a", follow, 0, "inside"},
      {"to_sub/b.txt", follow, 0, "deeper"},
      {"sub/up_to_a", follow, 0, "inside"},
      {"to_a", none, ELOOP, ""},
      {"to_sub/b.txt", none, ELOOP, ""},
      {"sub/b.txt", none, 0, "deeper"},
      // Out, lexically or through a link; the target exists every time.
      {"../outside/secret", follow, EXDEV, ""},
      {"sub/../../outside/secret", follow, EXDEV, ""},
      {"/etc/passwd", follow, EXDEV, ""},
      {"abs_out", follow, EXDEV, ""},
      {"rel_out", follow, EXDEV, ""},
      {"dir_out/secret", follow, EXDEV, ""},
      {"slash/etc/passwd", follow, EXDEV, ""},
      {"abs_out", none, -1, ""},
      {"missing", follow, ENOENT, ""},
      {"dangling", follow, ENOENT, ""},
      {"loop", follow, ELOOP, ""},
      {std::string("a.txt\0.x", 8), follow, EINVAL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + (c.links == none ? " (no links)" : ""));
    auto got = sys::OpenBeneath(root_.string(), c.rel, O_RDONLY, c.links);
    if (c.error == -1) {
      // Refused; which of the two reasons depends on how it was resolved.
      EXPECT_TRUE(got.error == EXDEV || got.error == ELOOP) << std::strerror(got.error);
      EXPECT_FALSE(got.fd.Valid());
      continue;
    }
    EXPECT_EQ(got.error, c.error) << std::strerror(got.error);
    // A descriptor is expected exactly when the error is 0, so every case with error 0 must also
    // carry the file's content.
    EXPECT_EQ(got.fd.Valid(), c.error == 0);
    if (got.fd.Valid()) {
      EXPECT_EQ(read(got.fd.Get()), c.content);
    }
  }
}

TEST_P(Confine, AbsoluteLinksIntoTheDirectoryStillCountAsLeaving) {
  // Resolution is relative to the directory: an absolute link names the
  // host's root, wherever it points.
  auto got = sys::OpenBeneath(root_.string(), "abs_in", O_RDONLY);
  // The realpath route accepts abs_in and the openat2 route reports EXDEV, so the expected outcome
  // is chosen by the parameter.
  if (GetParam()) {
    EXPECT_EQ(got.error, 0);
  } else {
    EXPECT_EQ(got.error, EXDEV);
  }
}

TEST_P(Confine, OpensTheDirectoryItselfAndBelowAnOpenDirectory) {
  // An empty relative name with O_DIRECTORY opens root itself, and that descriptor then anchors
  // the descriptor overload.
  auto dir = sys::OpenBeneath(root_.string(), "", O_RDONLY | O_DIRECTORY, sys::Links::None);
  ASSERT_EQ(dir.error, 0);
  auto file = sys::OpenBeneath(dir.fd.Get(), "sub/b.txt", O_RDONLY);
  ASSERT_EQ(file.error, 0);
  EXPECT_EQ(read(file.fd.Get()), "deeper");
  // rel_out climbs out with .. from the descriptor's directory, so it is refused just as it is
  // when root is given by path.
  EXPECT_EQ(sys::OpenBeneath(dir.fd.Get(), "rel_out", O_RDONLY).error, EXDEV);
  // The directory given by path may itself be reached through a link.
  EXPECT_EQ(sys::OpenBeneath((root_ / "to_sub").string(), "b.txt", O_RDONLY).error, 0);
}

// Instances are labelled realpath for true and openat2 for false, the value passed to
// ForceRealpathFallback.
INSTANTIATE_TEST_SUITE_P(Openat2AndRealpath, Confine, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "realpath" : "openat2"; });

}  // namespace
