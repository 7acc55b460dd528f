// Following a growing build log by byte ranges and validators, and the
// artifact directory downloaded whole as a .tar.gz (read back with
// libarchive), with symbolic links that never lead out of the directory.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <random>

#include "fixture.h"

namespace handlertest {
namespace {

using ::testing::HasSubstr;

std::string path(std::int64_t id, const std::string& tail = "") {
  return "/api/builds/" + std::to_string(id) + tail;
}

// A task row whose log and artifact directory the test made itself.
std::int64_t insertRow(const std::string& status, const std::string& logPath, const std::string& artifactDir,
                       const std::string& branch = "main") {
  auto r = sqon::Exec(Host::DB(),
                      "INSERT INTO builds(repo,branch,commit_hash,status,created_at,log_path,artifact_dir) "
                      "VALUES('follow-repo',?,'abc1234',?,'2001-01-01 00:00:00',?,?)",
                      branch, status, logPath.empty() ? std::optional<std::string>() : logPath,
                      artifactDir.empty() ? std::optional<std::string>() : artifactDir);
  return sqon::LastInsertId(r);
}

void appendFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

// HEAD on a file endpoint answers as GET would, without the body: the same
// status, length and validators.
TEST(LogFollow, HeadAnswersAsGetWithoutTheBody) {
  WriteFile(Host::Work() / "logs" / "head.log", "a log of some bytes\n");
  WriteFile(Host::Work() / "artifacts" / "head" / "a.bin", std::string(1000, 'a'));
  const auto id = insertRow("success", "logs/head.log", "artifacts/head");
  for (const std::string& target : {path(id, "/log"), path(id, "/artifacts/download?path=a.bin")}) {
    SCOPED_TRACE(target);
    const auto get = Do(Req("GET", target));
    const auto head = Do(Req("HEAD", target));
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_FALSE(get.Header("Last-Modified").empty());
    for (const char* h : {"ETag", "Last-Modified", "Content-Type", "Repr-Digest"}) {
      EXPECT_EQ(head.Header(h), get.Header(h)) << h;
    }
  }
}

TEST(LogFollow, RangesOfALog) {
  const std::string text = "line one\nline two\nline three\n";  // 29 bytes
  WriteFile(Host::Work() / "logs" / "follow-ranges.log", text);
  const auto id = insertRow("running", "logs/follow-ranges.log", "");
  const std::string total = "/" + std::to_string(text.size());

  struct Case {
    std::string range;  // "" sends no Range
    int status;
    std::string body;          // for 200 and 206
    std::string contentRange;  // expected Content-Range ("" for none)
  };
  const Case cases[] = {
      {"", 200, text, ""},
      {"bytes=0-", 206, text, "bytes 0-28" + total},
      {"bytes=9-", 206, text.substr(9), "bytes 9-28" + total},
      {"bytes=28-", 206, "\n", "bytes 28-28" + total},
      {"bytes=5-7", 206, "one", "bytes 5-7" + total},
      {"bytes= 5-", 206, text.substr(5), "bytes 5-28" + total},
      {"bytes=20-1000", 206, text.substr(20), "bytes 20-28" + total},
      {"bytes=-6", 206, "three\n", "bytes 23-28" + total},
      {"bytes=-1000", 206, text, "bytes 0-28" + total},
      // At or past the end: nothing to send, the current size to go on from.
      {"bytes=29-", 416, "", "bytes */29"},
      {"bytes=4000-", 416, "", "bytes */29"},
      // Reversed, several, malformed or another unit: refused, never the whole log.
      {"bytes=7-5", 416, "", "bytes */29"},
      {"bytes=0-1,5-7", 416, "", "bytes */29"},
      {"bytes=0-1, 5-", 416, "", "bytes */29"},
      {"bytes=x-", 416, "", "bytes */29"},
      {"bytes=-", 416, "", "bytes */29"},
      {"bytes=5", 416, "", "bytes */29"},
      {"bytes=99999999999999999999-", 416, "", "bytes */29"},
      {"items=0-", 416, "", "bytes */29"},
      {"", 200, text, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    auto resp = Do(Req("GET", path(id, "/log"), headers));
    EXPECT_EQ(resp.status, c.status) << c.range;
    EXPECT_EQ(resp.Header("Content-Range"), c.contentRange) << c.range;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(resp.body, c.body) << c.range;
      EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8") << c.range;
    }
    EXPECT_FALSE(resp.Header("ETag").empty()) << c.range;
  }

  // Two Range fields are several ranges too.
  auto twice = Do(Req("GET", path(id, "/log"), {{"Range", "bytes=0-"}, {"Range", "bytes=5-"}}));
  EXPECT_EQ(twice.status, 416);
}

// The way a client follows a running build: ask from the offset it has,
// with the ETag it has; unchanged costs a 304, new bytes come as a 206.
TEST(LogFollow, PollingAGrowingLog) {
  const fs::path file = Host::Work() / "logs" / "follow-grow.log";
  WriteFile(file, "");
  const auto id = insertRow("running", "logs/follow-grow.log", "");

  auto empty = Do(Req("GET", path(id, "/log")));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  auto emptyRange = Do(Req("GET", path(id, "/log"), {{"Range", "bytes=-262144"}}));
  EXPECT_EQ(emptyRange.status, 416);
  EXPECT_EQ(emptyRange.Header("Content-Range"), "bytes */0");

  std::string seen;
  std::string etag = emptyRange.Header("ETag");
  auto poll = [&] {
    auto resp = Do(Req("GET", path(id, "/log"),
                       {{"Range", "bytes=" + std::to_string(seen.size()) + "-"}, {"If-None-Match", etag}}));
    if (resp.status == 206) {
      seen += resp.body;
      etag = resp.Header("ETag");
    }
    return resp;
  };

  appendFile(file, "# start\n");
  auto first = poll();
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.Header("Content-Range"), "bytes 0-7/8");

  auto unchanged = poll();
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  EXPECT_EQ(unchanged.Header("ETag"), etag);

  // Bytes written within the same second still change the validator.
  appendFile(file, "compiling 1/2\n");
  EXPECT_EQ(poll().status, 206);
  appendFile(file, "compiling 2/2\n");
  EXPECT_EQ(poll().status, 206);
  EXPECT_EQ(poll().status, 304);
  EXPECT_EQ(seen, ReadFile(file));

  // Without the validator, a client at the end learns the size from a 416.
  auto atEnd = Do(Req("GET", path(id, "/log"), {{"Range", "bytes=" + std::to_string(seen.size()) + "-"}}));
  EXPECT_EQ(atEnd.status, 416);
  EXPECT_EQ(atEnd.Header("Content-Range"), "bytes */" + std::to_string(seen.size()));

  // A whole-log request with the validator is a 304 as well; Last-Modified
  // is sent for clients that use dates.
  auto whole = Do(Req("GET", path(id, "/log")));
  EXPECT_EQ(whole.status, 200);
  EXPECT_THAT(whole.Header("Last-Modified"), HasSubstr("GMT"));
  EXPECT_EQ(whole.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(Do(Req("GET", path(id, "/log"), {{"If-None-Match", whole.Header("ETag")}})).status, 304);
}

// The entries of a .tar.gz: name → content (symbolic links as "-> target",
// directories, named with their trailing "/", as "/").
std::map<std::string, std::string> untar(const std::string& gz) {
  std::map<std::string, std::string> out;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), gz.data(), gz.size()) != ARCHIVE_OK) {
    ADD_FAILURE() << "not an archive: " << archive_error_string(a.get());
    return out;
  }
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(e);
    if (archive_entry_filetype(e) == AE_IFDIR) {
      out[name] = "/";
    } else if (archive_entry_filetype(e) == AE_IFLNK) {
      out[name] = std::string("-> ") + archive_entry_symlink(e);
    } else {
      std::string data;
      char buf[65536];
      la_ssize_t n;
      while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0)
        data.append(buf, static_cast<std::size_t>(n));
      EXPECT_EQ(n, 0) << name << ": " << archive_error_string(a.get());
      out[name] = data;
    }
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a.get());
  return out;
}

TEST(ArtifactArchive, WholeDirectoryOfARealBuild) {
  WaitIdle();
  const auto id = CreateTask("feature/x", "feature/x");
  ASSERT_EQ(str(WaitFinal(id).data(), "status"), "success");
  auto resp = Do(Req("GET", path(id, "/artifacts/archive")));
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.Header("Content-Type"), "application/gzip");
  const std::string name = "fw-feature-x-" + std::to_string(id) + ".tar.gz";
  EXPECT_EQ(resp.Header("Content-Disposition"),
            "attachment; filename=\"" + name + "\"; filename*=UTF-8''" + name);
  // The sums computed at collection end the archive.
  EXPECT_EQ(untar(resp.body),
            (std::map<std::string, std::string>{
                {"SHA256SUMS",
                 "63c1dd951ffedf6f7fd968ad4efa39b8ed584f162f46e715114ee184f8de9201  a.bin\n"
                 "6bc14bdc4517a7a682c6910de2e2946eb8e1ecd04090728fef6d092a7ceb62c5  img/boot.bin\n"
                 "a203a34bfe0c57896a33576a1a7447059e218a3086963e6922531693d94f14f9  manifest.json\n"
                 "2f858775d71cc4ece5f46f497c58c01167cd6fc301e56e935070f5e81bfe5890  sub/b.bin\n"},
                {"a.bin", "AAAA"},
                {"img/", "/"},
                {"img/boot.bin", "0123456789abcdefghij"},
                {"manifest.json", "{\"name\":\"fw\"}\n"},
                {"sub/", "/"},
                {"sub/b.bin", "BBBBBBBB"},
            }));
}

TEST(ArtifactArchive, LinksNeverLeadOutOfTheDirectory) {
  const fs::path dir = Host::Work() / "artifacts" / "follow-links";
  fs::create_directories(dir / "sub");
  WriteFile(Host::Work() / "artifacts" / "secret.txt", "SECRET\n");
  WriteFile(dir / "fw.bin", "FIRMWARE");
  // A name that is not ASCII goes in as its bytes (it once crashed the service).
  WriteFile(dir / "版本 β.txt", "NOTES");
  fs::create_symlink("版本 β.txt", dir / "notes-ü");
  // Larger than any buffer on the way, to show the streaming keeps every byte.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  WriteFile(dir / "sub" / "big.img", big);
  fs::create_symlink("fw.bin", dir / "latest.bin");
  fs::create_symlink("../fw.bin", dir / "sub" / "up-inside.bin");
  fs::create_symlink("../secret.txt", dir / "escape.txt");
  fs::create_symlink("sub/../../secret.txt", dir / "escape2.txt");
  fs::create_symlink((Host::Work() / "artifacts" / "secret.txt").string(), dir / "absolute.txt");
  fs::create_symlink("/etc", dir / "etc");
  fs::create_symlink("..", dir / "parent");
  fs::create_symlink("missing.bin", dir / "dangling.bin");
  const auto id = insertRow("success", "", "artifacts/follow-links", "rel/2.0");

  auto resp = Do(Req("GET", path(id, "/artifacts/archive")));
  ASSERT_EQ(resp.status, 200) << resp.body;
  const std::string name = "follow-repo-rel-2.0-" + std::to_string(id) + ".tar.gz";
  EXPECT_THAT(resp.Header("Content-Disposition"), HasSubstr("filename=\"" + name + "\""));
  auto entries = untar(resp.body);
  EXPECT_TRUE(entries["sub/big.img"] == big) << entries["sub/big.img"].size() << " bytes";
  entries.erase("sub/big.img");
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {"fw.bin", "FIRMWARE"},
                         {"latest.bin", "-> fw.bin"},
                         {"notes-ü", "-> 版本 β.txt"},
                         {"sub/", "/"},
                         {"sub/up-inside.bin", "-> ../fw.bin"},
                         {"版本 β.txt", "NOTES"},
                     }));
  EXPECT_THAT(resp.body, ::testing::Not(HasSubstr("SECRET")));
}

// A client that leaves in the middle of an archive costs the service
// nothing but that response.
TEST(ArtifactArchive, AClientLeavingMidwayLeavesTheServiceWell) {
  const fs::path dir = Host::Work() / "artifacts" / "follow-leaving";
  std::string big(16 * 1024 * 1024, '\0');
  std::mt19937 rng(11);
  for (auto& c : big) c = static_cast<char>(rng());
  WriteFile(dir / "image.bin", big);
  const auto id = insertRow("success", "", "artifacts/follow-leaving");
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(Host::Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET " + path(id, "/artifacts/archive") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char head[4096];
    EXPECT_GT(::recv(fd, head, sizeof head, 0), 0);
    ::close(fd);
  }
  auto whole = Do(Req("GET", path(id, "/artifacts/archive")));
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(untar(whole.body)["image.bin"] == big);
}

TEST(ArtifactArchive, RefusalsAreTheServiceMessages) {
  const fs::path artifacts = Host::Work() / "artifacts";
  fs::create_directories(artifacts / "follow-empty");
  // A stored directory replaced by a link (to a directory that has files):
  // not entered, as the list and the download do not enter it.
  WriteFile(artifacts / "follow-moved" / "fw.bin", "FIRMWARE");
  fs::create_directory_symlink("follow-moved", artifacts / "follow-replaced");
  const auto replaced = insertRow("success", "", "artifacts/follow-replaced");
  struct Case {
    std::string what;
    std::int64_t id;
    int code;
    std::string mesg;
  };
  const Case cases[] = {
      {"no such task", 987654, 404, "任务不存在"},
      {"still running, nothing collected", insertRow("running", "", ""), 404, "该任务没有产物"},
      {"failed without artifacts", insertRow("failed", "", ""), 404, "该任务没有产物"},
      {"directory gone", insertRow("success", "", "artifacts/follow-gone"), 404, "该任务没有产物"},
      {"directory replaced by a link", replaced, 404, "该任务没有产物"},
  };
  for (const auto& c : cases) {
    auto e = Get(path(c.id, "/artifacts/archive"));
    EXPECT_EQ(e.status, 200) << c.what;
    EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.body;
    EXPECT_EQ(e.mesg(), c.mesg) << c.what;
  }
  auto list = Get(path(replaced, "/artifacts"));
  EXPECT_TRUE(list.code() == 200 && list.data().IsArray() && list.data().Empty()) << list.body;
  EXPECT_EQ(Get(path(replaced, "/artifacts/download?path=fw.bin")).mesg(), "文件不存在");
  // An empty directory is an empty archive, not a refusal.
  auto empty = Do(Req("GET", path(insertRow("success", "", "artifacts/follow-empty"), "/artifacts/archive")));
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(untar(empty.body).empty());
  EXPECT_EQ(Get("/api/builds/0/artifacts/archive").code(), 400);
}

}  // namespace
}  // namespace handlertest
