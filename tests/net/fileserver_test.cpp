/*
 * Checks net::FileServer and the ServeFile and ServeContent helpers over real connections. A
 * suite-wide fixture builds one tree under a per-process temporary directory: files typed by
 * extension or by content, a secret file just outside the served root, symbolic links that stay
 * inside or leave it, and a 48 MiB patterned file. One TestServer serves that tree to every
 * fixture test and is deleted before the tree is removed. Tests loop over case tables through one
 * Client each, naming the case with SCOPED_TRACE. Two tests start their own server: one replaces
 * the root while serving, and one wraps ServeFile in a handler.
 */
#include "net/fileserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/router.h"
#include "testserver.h"

namespace {

namespace fs = std::filesystem;
using nettest::Client;
using nettest::Get;
using nettest::TestServer;

// Creates parent directories first, so any path can be named; binary mode keeps the bytes exact,
// and the temporary stream is closed and flushed before the function returns.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Bytes that differ from position to position, so misplaced ranges show.
std::string pattern(std::size_t n) {
  // Each byte is the low 8 bits of a 32-bit shift-and-xor sequence; the fixed seed gives the same
  // bytes on every run, so big_ matches the file.
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class FileServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("net-files-" + std::to_string(::getpid()));
    root_ = base_ / "root";
    // Placed beside the root, not inside it: the escape tests look for its text to show that
    // nothing outside the root is served.
    writeFile(base_ / "secret.txt", "top secret");
    writeFile(root_ / "index.html", "<html>home</html>");
    writeFile(root_ / "style.css", "body{}");
    writeFile(root_ / "app.mjs", "export {}");
    writeFile(root_ / "data.json", "{}");
    writeFile(root_ / "fw.hex", ":00000001FF\n");
    writeFile(root_ / "image.PNG", "not really a png");
    // Files without an extension are typed from their first bytes; this one starts with spaces and
    // must still come out as HTML.
    writeFile(root_ / "page", "  <!DOCTYPE html><p>x</p>");
    writeFile(root_ / "notes", "plain words\n");
    // The explicit lengths copy every byte; the next string holds a zero byte that would otherwise
    // end it early.
    writeFile(root_ / "blob", std::string("\x01\x02\x03 binary", 10));
    writeFile(root_ / "archive", std::string("\x1f\x8b\x08\x00rest", 8));
    writeFile(root_ / "pic", "\x89PNG\x0D\x0A\x1A\x0A....");
    writeFile(root_ / "doc", "%PDF-1.4 ...");
    writeFile(root_ / "ten.txt", "0123456789");
    writeFile(root_ / "empty.txt", "");
    writeFile(root_ / "sub" / "index.html", "<html>sub</html>");
    writeFile(root_ / "list" / "a.txt", "a");
    writeFile(root_ / "list" / "b&c.txt", "b");
    fs::create_directories(root_ / "list" / "dir");
    // Link targets are relative to the link's own directory: to_ten and to_sub stay inside the
    // root, while to_secret, abs_secret, up and slash lead out of it.
    fs::create_symlink("ten.txt", root_ / "to_ten");
    fs::create_symlink("sub", root_ / "to_sub");
    fs::create_symlink("../secret.txt", root_ / "to_secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "abs_secret");
    fs::create_symlink("..", root_ / "up");
    fs::create_symlink("/", root_ / "slash");
    big_ = pattern(48 << 20);
    writeFile(root_ / "big.bin", big_);
    // A fixed modification time for the conditional requests.
    utimbuf times{1700000000, 1700000000};
    ::utime((root_ / "ten.txt").c_str(), &times);
    server_ = new TestServer(net::FileServer(root_));
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(base_);
  }

  static inline fs::path base_, root_;
  static inline std::string big_;
  static inline TestServer* server_ = nullptr;
};

// A known extension decides the type, matched regardless of case as image.PNG shows; otherwise the
// content decides, and an empty file counts as plain text.
TEST_F(FileServerTest, ContentTypeFromExtensionOrFirstBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/style.css", "text/css; charset=utf-8"},
      {"/app.mjs", "text/javascript; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/fw.hex", "application/octet-stream"},
      {"/image.PNG", "image/png"},
      {"/page", "text/html; charset=utf-8"},
      {"/notes", "text/plain; charset=utf-8"},
      {"/blob", "application/octet-stream"},
      {"/archive", "application/x-gzip"},
      {"/pic", "image/png"},
      {"/doc", "application/pdf"},
      {"/empty.txt", "text/plain; charset=utf-8"},
  };
  // One client serves every case, so each reply must end exactly where its length says, or the
  // next case reads garbage.
  Client c(server_->Port());
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    auto resp = c.RoundTrip(Get(path));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header.Get("Content-Type"), type);
    EXPECT_EQ(resp.header.Get("Accept-Ranges"), "bytes");
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  const std::string modified = "Tue, 14 Nov 2023 22:13:20 GMT";  // the file's time
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  // An equal If-Modified-Since gives 304, and an earlier or unparsable one gives the file.
  // If-Unmodified-Since fails with 412 only for a time before the file's. An existing file matches
  // *, while a specific If-Match tag fails.
  const struct {
    std::string headers;
    int status;
  } cases[] = {
      {"", 200},
      {"If-Modified-Since: " + modified + "\r\n", 304},
      {"If-Modified-Since: " + before + "\r\n", 200},
      {"If-Modified-Since: not a date\r\n", 200},
      {"If-Unmodified-Since: " + before + "\r\n", 412},
      {"If-Unmodified-Since: " + modified + "\r\n", 200},
      {"If-None-Match: *\r\n", 304},
      {"If-Match: \"some-tag\"\r\n", 412},
      {"If-Match: *\r\n", 200},
  };
  Client c(server_->Port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers);
    auto resp = c.RoundTrip(Get("/ten.txt", tc.headers));
    EXPECT_EQ(resp.status, tc.status);
    if (tc.status == 304) {
      EXPECT_FALSE(resp.header.Has("Content-Type"));
      EXPECT_FALSE(resp.header.Has("Content-Length"));
    }
    if (tc.status == 200) {
      EXPECT_EQ(resp.header.Get("Last-Modified"), modified);
      EXPECT_EQ(resp.body, "0123456789");
    }
  }
}

TEST_F(FileServerTest, ByteRanges) {
  // The case 0-8,1-9 asks for 9 + 9 = 18 bytes of a 10-byte file, so the whole file comes back
  // with 200.
  const struct {
    std::string headers;
    int status;
    const char* contentRange;
    const char* body;
  } cases[] = {
      {"Range: bytes=0-4\r\n", 206, "bytes 0-4/10", "01234"},
      {"Range: bytes=7-\r\n", 206, "bytes 7-9/10", "789"},
      {"Range: bytes=-3\r\n", 206, "bytes 7-9/10", "789"},
      {"Range: bytes=5-100\r\n", 206, "bytes 5-9/10", "56789"},
      {"Range: bytes=-100\r\n", 206, "bytes 0-9/10", "0123456789"},
      {"Range: bytes=10-\r\n", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"Range: bytes=20-30, 40-\r\n", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"Range: bytes=5-2\r\n", 416, "", "invalid range\n"},
      {"Range: items=0-1\r\n", 416, "", "invalid range\n"},
      // Ranges adding up to more than the file: the whole file.
      {"Range: bytes=0-8,1-9\r\n", 200, "", "0123456789"},
      // If-Range with another time: the whole file.
      {"Range: bytes=0-1\r\nIf-Range: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200, "", "0123456789"},
      {"Range: bytes=0-1\r\nIf-Range: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 206, "bytes 0-1/10", "01"},
  };
  Client c(server_->Port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers);
    auto resp = c.RoundTrip(Get("/ten.txt", tc.headers));
    EXPECT_EQ(resp.status, tc.status);
    EXPECT_EQ(resp.header.Get("Content-Range"), tc.contentRange);
    EXPECT_EQ(resp.body, tc.body);
  }
  // An empty file ignores a range it cannot satisfy.
  EXPECT_EQ(c.RoundTrip(Get("/empty.txt", "Range: bytes=0-10\r\n")).status, 200);
}

// Three ranges give a multipart reply whose boundary is read back from Content-Type; the suffix -1
// means the last byte, so that part is labelled 9-9.
TEST_F(FileServerTest, MultipleRangesComeAsMultipartByteranges) {
  Client c(server_->Port());
  auto resp = c.RoundTrip(Get("/ten.txt", "Range: bytes=0-1, 5-6,-1\r\n"));
  ASSERT_EQ(resp.status, 206);
  std::string ctype = resp.header.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.rfind(prefix, 0), 0u) << ctype;
  std::string b = ctype.substr(prefix.size());
  EXPECT_EQ(resp.header.Get("Content-Length"), std::to_string(resp.body.size()));
  const std::string expected =
      "--" + b +
      "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
      "\r\n--" +
      b +
      "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
      "\r\n--" +
      b +
      "\r\nContent-Range: bytes 9-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n9"
      "\r\n--" +
      b + "--\r\n";
  EXPECT_EQ(resp.body, expected);
}

// A directory named with a trailing slash serves its index.html. Without the slash, a relative
// redirect adds it and keeps the query. Asking for index.html redirects to ./, and a file named
// with a trailing slash redirects to its plain name.
TEST_F(FileServerTest, DirectoriesIndexPagesAndRedirects) {
  const struct {
    const char* target;
    int status;
    const char* expect;  // body for 200/404, Location for 301
  } cases[] = {
      {"/", 200, "<html>home</html>"},
      {"/sub/", 200, "<html>sub</html>"},
      {"/sub", 301, "sub/"},
      {"/sub?x=1", 301, "sub/?x=1"},
      {"/index.html", 301, "./"},
      {"/sub/index.html", 301, "./"},
      {"/style.css/", 301, "../style.css"},
      {"/missing", 404, "404 page not found\n"},
      {"/sub/missing/deeper", 404, "404 page not found\n"},
  };
  Client c(server_->Port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto resp = c.RoundTrip(Get(tc.target));
    EXPECT_EQ(resp.status, tc.status);
    if (tc.status == 301) {
      EXPECT_EQ(resp.header.Get("Location"), tc.expect);
    } else {
      EXPECT_EQ(resp.body, tc.expect);
    }
  }
  // A directory without index.html gets a generated listing in the order a.txt, b&c.txt, dir/. The
  // & is escaped in both link and text, and directories are marked by a trailing slash.
  auto list = c.RoundTrip(Get("/list/"));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(list.body.find("<a href=\"a.txt\">a.txt</a>\n<a href=\"b&amp;c.txt\">b&amp;c.txt</a>\n"
                           "<a href=\"dir/\">dir/</a>"),
            std::string::npos)
      << list.body;
}

// A link is followed when its target resolves inside the root, whether file or directory. A target
// that leaves the root, by a relative path, an absolute path, .. or /, answers 404 like a missing
// file, also when path parts follow the link.
TEST_F(FileServerTest, LinksAreFollowedOnlyWhileTheyStayInsideTheRoot) {
  const struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/to_ten", 200, "0123456789"},
      {"/to_sub/", 200, "<html>sub</html>"},
      {"/to_secret", 404, "404 page not found\n"},
      {"/abs_secret", 404, "404 page not found\n"},
      {"/up/secret.txt", 404, "404 page not found\n"},
      {"/slash/etc/passwd", 404, "404 page not found\n"},
      {"/slash/", 404, "404 page not found\n"},
  };
  Client c(server_->Port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto resp = c.RoundTrip(Get(tc.target));
    EXPECT_EQ(resp.status, tc.status);
    EXPECT_EQ(resp.body, tc.body);
  }
}

TEST_F(FileServerTest, RangesThatWouldAmplifyTheReplyGetTheWholeFile) {
  // Builds n one-byte ranges at multiples of step; a step of 0 repeats 0-0 n times.
  auto ranges = [](std::size_t n, std::size_t step) {
    std::string h = "Range: bytes=";
    for (std::size_t i = 0; i < n; ++i)
      h += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    return h + "\r\n";
  };
  // Overlapping or nested ranges, or more than 16 disjoint ones, give the plain file with 200; 16
  // disjoint ranges, or ranges that merely touch, still get 206.
  const struct {
    std::string name;
    std::string header;
    int status;
  } cases[] = {
      {"16,000 overlapping 0-0", ranges(16000, 0), 200},
      {"two overlapping", "Range: bytes=0-5,3-8\r\n", 200},
      {"a range inside another", "Range: bytes=0-100,10-20\r\n", 200},
      {"17 disjoint", ranges(17, 1000), 200},
      {"16 disjoint", ranges(16, 1000), 206},
      {"adjacent", "Range: bytes=0-9,10-19\r\n", 206},
  };
  Client c(server_->Port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto resp = c.RoundTrip(Get("/big.bin", tc.header));
    EXPECT_EQ(resp.status, tc.status);
    if (tc.status == 200) {
      EXPECT_TRUE(resp.body == big_) << "not the whole file";
    }
    // Bounds every reply at the file size plus an allowance of 200 bytes for each of at most 16
    // parts, so repeated ranges cannot multiply the reply's size.
    EXPECT_LE(resp.body.size(), big_.size() + 16 * 200);
  }
}

TEST_F(FileServerTest, NothingOutsideTheRootCanBeNamed) {
  Client c(server_->Port());
  // Tries .. written plainly, percent-encoded, with encoded slashes or a backslash, and a NUL
  // byte; none may answer 200 or show the secret's text.
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/..%2f..%2fsecret.txt",
                             "/sub/%2e%2e/%2e%2e/secret.txt", "/..%5csecret.txt", "/a%00b"}) {
    SCOPED_TRACE(target);
    auto resp = c.RoundTrip(Get(target));
    EXPECT_EQ(resp.body.find("top secret"), std::string::npos);
    EXPECT_NE(resp.status, 200);
  }
}

TEST_F(FileServerTest, LargeFilesAreStreamedWhole) {
  Client c(server_->Port());
  auto resp = c.RoundTrip(Get("/big.bin"));
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Get("Content-Length"), std::to_string(big_.size()));
  EXPECT_TRUE(resp.body == big_) << "body differs from the file";

  const std::size_t from = (20 << 20) + 3, to = (30 << 20) + 7;
  resp = c.RoundTrip(
      Get("/big.bin", "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to) + "\r\n"));
  ASSERT_EQ(resp.status, 206);
  EXPECT_TRUE(resp.body == big_.substr(from, to - from + 1)) << "range differs from the file";

  // HEAD still reports the full length; the GET after it on the same connection shows that no body
  // bytes followed the HEAD reply.
  auto head = c.RoundTrip(Get("/big.bin", "", "HEAD"), true);
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(big_.size()));
  EXPECT_EQ(c.RoundTrip(Get("/ten.txt")).body, "0123456789");  // nothing stray on the connection
}

// A new UI moved into place of the old one while serving: new files are
// found at once, and a file in both is served from the new one once the
// server lets go of the old root (soon; waited for here with a generous
// deadline). A root removed outright answers 404.
TEST(FileServerRoot, ReplacedRootIsServedAsItIsNow) {
  const fs::path base = fs::temp_directory_path() / ("net-root-" + std::to_string(::getpid()));
  const fs::path root = base / "ui";
  writeFile(root / "app.js", "old");
  TestServer server(net::FileServer(root));
  Client c(server.Port());
  EXPECT_EQ(c.RoundTrip(Get("/app.js")).body, "old");

  fs::rename(root, base / "ui.old");
  writeFile(root / "app.js", "new");
  std::string body;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    body = c.RoundTrip(Get("/app.js")).body;
    if (body == "new") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(body, "new");

  fs::rename(root, base / "ui.older");
  writeFile(root / "added.js", "added");
  EXPECT_EQ(c.RoundTrip(Get("/added.js")).body, "added");

  fs::remove_all(root);
  EXPECT_EQ(c.RoundTrip(Get("/app.js")).status, 404);
  fs::remove_all(base);
}

TEST(ServeFileDirect, ServesOneFileAndRefusesDotDotURLs) {
  auto dir = fs::temp_directory_path() / ("net-servefile-" + std::to_string(::getpid()));
  writeFile(dir / "artifact.bin", "firmware image");
  writeFile(dir / "noext", "<html><b>x</b></html>");
  // With mem in the query, the reply is an in-memory string with no name and a zero time;
  // otherwise the file named by the name value is served.
  auto handler = net::MakeHandler([dir](net::ResponseWriter& w, net::Request& r) {
    auto q = r.Query();
    if (q.Has("mem")) {
      net::ServeContent(w, r, "", net::Time{}, net::StringContent("in memory text"));
      return;
    }
    net::ServeFile(w, r, dir / q.Get("name"));
  });
  TestServer server(handler);
  Client c(server.Port());
  // The .bin extension gives octet-stream and the extensionless HTML file is typed by its content.
  // A missing file gets 404, and a request path containing .. gets 400 even though the file
  // exists.
  auto resp = c.RoundTrip(Get("/download?name=artifact.bin"));
  EXPECT_EQ(resp.body, "firmware image");
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(resp.header.Has("Content-Disposition"));
  EXPECT_EQ(c.RoundTrip(Get("/download?name=noext")).header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(c.RoundTrip(Get("/download?name=none")).status, 404);
  EXPECT_EQ(c.RoundTrip(Get("/x/../download?name=artifact.bin")).status, 400);
  // In "in memory text", index 3 is the m after the space and index 8 is the y, so bytes 3-8 are
  // "memory"; the zero time leaves out Last-Modified.
  resp = c.RoundTrip(Get("/m?mem=1", "Range: bytes=3-8\r\n"));
  EXPECT_EQ(resp.status, 206);
  EXPECT_EQ(resp.body, "memory");
  EXPECT_FALSE(resp.header.Has("Last-Modified"));
  fs::remove_all(dir);
}

}  // namespace
