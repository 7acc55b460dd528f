/*
 * Tests ParseForm and ParseMultipartForm through real POST requests to handlers that print what
 * they parsed. formHandler picks the parser from the query string and can wrap the body in Limited
 * to impose an outside size cap. It replies with either the error text or a rendering of Form,
 * PostForm and any uploaded files. The multipart tests build bodies with part() and check when
 * file parts stay in memory or spill to one shared temporary file, along with the limits on parts,
 * fields and sizes.
 */
#include "net/multipart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "testserver.h"

namespace {

using nettest::Client;
using nettest::TestServer;

// Builds a raw HTTP/1.1 POST whose Content-Length is the body's exact size, so the server reads
// all of it and nothing more.
std::string post(std::string_view target, std::string_view contentType, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + std::string(contentType) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Renders each name as name=[v;v;] followed by a space; the expected strings rely on names coming
// out in sorted order and values in the order they were added.
std::string show(const net::Values& v) {
  std::string out;
  for (const auto& [name, list] : v) {
    out += name + "=[";
    for (const auto& x : list) out += x + ";";
    out += "] ";
  }
  return out;
}

// A limit that a framework would put around the body.
struct TooLarge {};
// Counts each read from the inner reader whole and throws TooLarge at the first read that would
// bring the total past the limit. With a limit of 4, the 8-byte body a=123456 cannot be read in
// full.
class Limited : public net::BodyReader {
 public:
  Limited(std::shared_ptr<net::BodyReader> inner, std::size_t limit)
      : inner_(std::move(inner)), left_(limit) {}
  std::size_t Read(char* buf, std::size_t n) override {
    std::size_t got = inner_->Read(buf, n);
    if (got > left_) throw TooLarge{};
    left_ -= got;
    return got;
  }

 private:
  std::shared_ptr<net::BodyReader> inner_;
  std::size_t left_;
};

// The query steers it: limit wraps the body before parsing, and multipart selects
// ParseMultipartForm with the allowance taken from mem. Parse failures and TooLarge become the
// reply text in place of the values.
std::shared_ptr<net::Handler> formHandler() {
  return net::MakeHandler([](net::ResponseWriter& w, net::Request& r) {
    if (r.Query().Has("limit")) r.SetBody(std::make_shared<Limited>(r.BodyPtr(), 4));
    try {
      if (r.Query().Has("multipart")) {
        net::ParseMultipartForm(r, std::stoll(r.Query().Get("mem")));
      } else {
        net::ParseForm(r);
      }
    } catch (const net::Failure& e) {
      w.Write(std::string("error: ") + e.what());
      return;
    } catch (const TooLarge&) {
      w.Write("limit");
      return;
    }
    std::string out = "form: " + show(*r.Form()) + "\npost: " + show(*r.PostForm());
    if (const auto* mp = r.Multipart()) {
      for (const auto& [name, files] : mp->file) {
        for (const auto& f : files) {
          // Writes one line per file: form name, file name, size, then disk when it has a
          // descriptor and memory otherwise, its Content-Type (empty if the part had none) and a
          // hash of its bytes.
          out += "\nfile " + name + " " + f->filename + " " + std::to_string(f->size) +
                 (f->Fd() >= 0 ? " disk " : " memory ") + f->header.Get("Content-Type") + " " +
                 std::to_string(std::hash<std::string>{}(f->ReadAll()));
        }
      }
    }
    w.Write(out);
  });
}

TEST(Form, URLEncodedBodyAndQuery) {
  TestServer server(formHandler());
  Client c(server.Port());
  auto resp =
      c.RoundTrip(post("/f?a=3&q=x", "application/x-www-form-urlencoded; charset=utf-8", "a=1&b=two+words"));
  // For a repeated name, Form lists body values before query values (a=[1;3;]), while PostForm
  // holds only body values; + decodes to a space.
  EXPECT_EQ(resp.body, "form: a=[1;3;] b=[two words;] q=[x;] \npost: a=[1;] b=[two words;] ");
  // Other media types leave the body alone.
  resp = c.RoundTrip(post("/f?a=3", "text/plain", "a=1"));
  EXPECT_EQ(resp.body, "form: a=[3;] \npost: ");
  resp = c.RoundTrip(post("/f", "application/x-www-form-urlencoded", "a=%zz&b=1"));
  EXPECT_EQ(resp.body, "error: invalid URL escape \"%zz\"");
  resp = c.RoundTrip(post("/f?limit", "application/x-www-form-urlencoded", "a=123456"));
  EXPECT_EQ(resp.body, "limit");
  resp = c.RoundTrip(
      post("/f", "application/x-www-form-urlencoded", "a=" + std::string(net::kMaxFormBody, 'x')));
  EXPECT_EQ(resp.body, "error: http: POST too large");
}

// The trailing CRLF belongs to the next delimiter, so the part's content ends just before it.
std::string part(const std::string& boundary, const std::string& disposition, const std::string& body,
                 const std::string& type = "") {
  std::string p = "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n";
  if (!type.empty()) p += "Content-Type: " + type + "\r\n";
  return p + "\r\n" + body + "\r\n";
}

TEST(Form, MultipartValuesAndFiles) {
  TestServer server(formHandler());
  Client c(server.Port());
  const std::string b = "XyZ-boundary";
  // File bytes that look like delimiters but are not, spread over many reads.
  std::string tricky;
  // Builds 20000 runs of text resembling the delimiter but differing at the end, enough to arrive
  // over many reads, so the parser must not split the file on them.
  for (int i = 0; i < 20000; ++i) tricky += "\r\n--XyZ-boundar" + std::to_string(i) + "\r\n-";
  // The preamble and epilogue are ignored, the empty second title becomes an empty value, the
  // attachment part is dropped, and the file name loses its dir/ prefix.
  std::string body =
      "preamble line\r\n" + part(b, "form-data; name=\"title\"", "hello world") +
      part(b, "form-data; name=\"title\"", "") +
      part(b, "form-data; name=\"upload\"; filename=\"dir/fw.bin\"", tricky, "application/x-fw") +
      part(b, "form-data; name=\"small\"; filename=\"s.txt\"", "tiny") +
      part(b, "attachment; name=\"ignored\"", "x") + "--" + b + "--\r\nepilogue";
  // The small part sent no Content-Type, hence the two spaces after memory; files come out in name
  // order, small before upload.
  const std::string expected =
      "form: mem=[MEM;] multipart=[;] title=[hello world;;] x=[1;] \npost: title=[hello world;;] "
      "\nfile small s.txt 4 memory  " +
      std::to_string(std::hash<std::string>{}("tiny")) + "\nfile upload fw.bin " +
      std::to_string(tricky.size()) + " memory application/x-fw " +
      std::to_string(std::hash<std::string>{}(tricky));
  const std::string ctype = "multipart/form-data; boundary=" + b;
  auto resp = c.RoundTrip(post("/m?multipart&mem=10485760&x=1", ctype, body));
  auto withMem = [](std::string text, const std::string& mem) {
    return text.replace(text.find("MEM"), 3, mem);
  };
  EXPECT_EQ(resp.body, withMem(expected, "10485760"));

  // A small allowance sends the larger file to a temporary file.
  resp = c.RoundTrip(post("/m?multipart&mem=100&x=1", ctype, body));
  std::string onDisk = withMem(expected, "100");
  // Swaps the upload's 7-character " memory" for " disk"; the small file's " memory" is followed
  // by two spaces, so the search does not match it.
  onDisk.replace(onDisk.find(" memory application"), 7, " disk");
  EXPECT_EQ(resp.body, onDisk);
}

// File parts past the memory allowance share the request's one temporary
// file (no descriptor per part); too many parts or fields are refused as
// FormTooLarge; nothing is left in the temporary directory either way.
TEST(Form, SpilledPartsShareOneFileAndCountsAreBounded) {
  // For this test only, TMPDIR points at a fresh directory, so spilled files land where they can
  // be counted; the old value is restored at the end.
  char tmpl[] = "/tmp/form-spill-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  auto handler = net::MakeHandler([](net::ResponseWriter& w, net::Request& r) {
    try {
      if (r.Query().Has("multipart")) {
        net::ParseMultipartForm(r, 0);
      } else {
        net::ParseForm(r);
      }
    } catch (const net::FormTooLarge& e) {
      w.Write(std::string("too large: ") + e.what());
      return;
    }
    // Counts distinct descriptors across all files; a count of 1 means every spilled part shares
    // one temporary file.
    std::set<int> fds;
    std::size_t files = 0, intact = 0;
    if (const auto* mp = r.Multipart()) {
      for (const auto& [name, list] : mp->file) {
        for (const auto& f : list) {
          ++files;
          fds.insert(f->Fd());
          if (f->ReadAll() == "content of " + name) ++intact;
        }
      }
    }
    w.Write("fields " + std::to_string(r.PostForm()->Size()) + " files " + std::to_string(files) +
            " intact " + std::to_string(intact) + " fds " + std::to_string(fds.size()));
  });
  TestServer server(handler);
  const std::string b = "bnd";
  auto filesBody = [&](int n) {
    std::string body;
    for (int i = 0; i < n; ++i) {
      const std::string name = "f" + std::to_string(i);
      body +=
          part(b, "form-data; name=\"" + name + "\"; filename=\"" + name + ".bin\"", "content of " + name);
    }
    return body + "--" + b + "--\r\n";
  };
  auto fieldsBody = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i) body += (i ? "&k" : "k") + std::to_string(i) + "=v";
    return body;
  };
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const std::string multipart = "multipart/form-data; boundary=" + b;
  const std::string urlencoded = "application/x-www-form-urlencoded";
  // 1000 parts and 10000 fields are accepted, while one more of either is refused as FormTooLarge.
  const Case cases[] = {
      {"50 spilled files", post("/m?multipart", multipart, filesBody(50)),
       "fields 0 files 50 intact 50 fds 1"},
      {"1000 parts", post("/m?multipart", multipart, filesBody(1000)),
       "fields 0 files 1000 intact 1000 fds 1"},
      {"1001 parts", post("/m?multipart", multipart, filesBody(1001)),
       "too large: multipart: too many parts"},
      {"10000 fields", post("/f", urlencoded, fieldsBody(10000)), "fields 10000 files 0 intact 0 fds 0"},
      {"10001 fields", post("/f", urlencoded, fieldsBody(10001)), "too large: http: too many form fields"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.Port());
    EXPECT_EQ(c.RoundTrip(tc.request).body, tc.answer);
    // The spill file is already gone once the reply has been read, after both success and refusal.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
  if (oldTmp) {
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(tmp);
}

// Each error text comes from the parser and is printed after "error: " by formHandler. An empty
// body fails at the first part with EOF, and a cut-off part fails with unexpected EOF.
TEST(Form, MalformedMultipartBodies) {
  TestServer server(formHandler());
  Client c(server.Port());
  const struct {
    const char* name;
    std::string contentType;
    std::string body;
    std::string error;
  } cases[] = {
      {"no boundary", "multipart/form-data", "x", "no multipart boundary param in Content-Type"},
      {"not multipart", "text/plain; boundary=b", "x", "request Content-Type isn't multipart/form-data"},
      {"empty body", "multipart/form-data; boundary=b", "", "multipart: NextPart: EOF"},
      {"no closing delimiter", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue without end",
       "multipart: NextPart: unexpected EOF"},
      {"bad part header", "multipart/form-data; boundary=b", "--b\r\nno colon here\r\n\r\nv\r\n--b--\r\n",
       "multipart: NextPart: malformed MIME header line: no colon here"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto resp = c.RoundTrip(post("/m?multipart&mem=1024", tc.contentType, tc.body));
    EXPECT_EQ(resp.body, "error: " + tc.error);
  }
  // Values beyond the allowance plus 10 MiB are refused.
  std::string big = part("b", "form-data; name=\"v\"", std::string((10 << 20) + 10, 'v')) + "--b--\r\n";
  // A single value of 10 MiB + 10 bytes with an allowance of 0 exceeds the allowance plus 10 MiB
  // by 10 bytes.
  auto resp = c.RoundTrip(post("/m?multipart&mem=0", "multipart/form-data; boundary=b", big));
  EXPECT_EQ(resp.body, "error: multipart: message too large");
}

}  // namespace
