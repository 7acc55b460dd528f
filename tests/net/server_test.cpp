/*
 * Runs a net::Server over real TCP connections through the TestServer and Client helpers, sending
 * raw HTTP/1.x bytes and checking both what handlers see and what reaches the wire. Most tests use
 * describe(), which echoes request fields as key=value lines that field() reads back. The cases
 * cover request parsing, body framing with Content-Length, chunked coding and 100-continue,
 * keep-alive and pipelining, header size limits, Transfer-Encoding values that leave the body
 * length unclear, response framing and listener setup. A request that is refused gets Connection:
 * close, and a later connection is still served.
 */
#include "net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net/form.h"
#include "testserver.h"

namespace {

using nettest::Client;
using nettest::Get;
using nettest::TestServer;

// Describes the request it got, one "key=value" per line.
std::shared_ptr<net::Handler> describe() {
  // Reads the body to its end before writing, since ReadBody returns 0 only at the end. The body
  // line therefore holds everything the framing delivered.
  return net::MakeHandler([](net::ResponseWriter& w, net::Request& r) {
    std::string body;
    char buf[1000];
    while (std::size_t n = r.ReadBody(buf, sizeof buf)) body.append(buf, n);
    std::string out = "method=" + std::string(r.Method()) + "\ntarget=" + std::string(r.Target()) +
                      "\npath=" + r.Path() + "\nescaped=" + r.EscapedPath() + "\nquery=" + r.RawQuery() +
                      "\nhost=" + r.Host() + "\nlength=" + std::to_string(r.ContentLength()) +
                      "\nbody=" + body + "\nx-tag=";
    // The name is asked for as "x-TAG" to show that header lookup ignores case. Each value gets a
    // trailing comma, so "one" and "two" come out as "one,two,".
    for (const auto& v : r.HeaderValues("x-TAG")) out += v + ",";
    out += "\nremote=" + r.RemoteAddr() + "\nproto=" + std::string(r.Proto());
    for (const auto& c : r.Cookies()) out += "\ncookie " + c.name + "=" + c.value;
    w.Header().Set("Content-Type", "text/plain");
    w.Write(out);
  });
}

// Returns the text after the first "key=" up to the next newline. For the last line, find returns
// npos, and substr clamps that length to the end of the string. A missing key yields "<absent>".
std::string field(const std::string& body, const std::string& key) {
  auto at = body.find(key + "=");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 1;
  return body.substr(at, body.find('\n', at) - at);
}

TEST(Server, RequestPartsReachTheHandler) {
  TestServer server(describe());
  Client c(server.Port());
  // In Path, "%2F" and "%20" are decoded, while EscapedPath keeps them as sent. The query keeps
  // "%41" encoded. The cookie "bad name=3" is dropped while "c=3" on the same line survives, and
  // the quotes around "two" are removed.
  auto resp = c.RoundTrip(
      "POST /a%2Fb/c%20d?x=1&y=%41 HTTP/1.1\r\nHost: example:8080\r\nX-Tag: one\r\nx-tag: two\r\n"
      "Cookie: a=1; b=\"two\"\r\nCookie: bad name=3; c=3\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(field(resp.body, "method"), "POST");
  EXPECT_EQ(field(resp.body, "target"), "/a%2Fb/c%20d?x=1&y=%41");
  EXPECT_EQ(field(resp.body, "path"), "/a/b/c d");
  EXPECT_EQ(field(resp.body, "escaped"), "/a%2Fb/c%20d");
  EXPECT_EQ(field(resp.body, "query"), "x=1&y=%41");
  EXPECT_EQ(field(resp.body, "host"), "example:8080");
  EXPECT_EQ(field(resp.body, "length"), "5");
  EXPECT_EQ(field(resp.body, "body"), "hello");
  EXPECT_EQ(field(resp.body, "x-tag"), "one,two,");
  EXPECT_EQ(field(resp.body, "remote").rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(resp.body.find("cookie a=1\ncookie b=two\ncookie c=3"), std::string::npos) << resp.body;
  EXPECT_EQ(resp.body.find("bad name"), std::string::npos);
}

TEST(Server, ChunkedAndContinuedBodiesAreDecoded) {
  TestServer server(describe());
  Client c(server.Port());
  // The body has a chunk extension (";ext=1") and a trailer after the last chunk. Neither reaches
  // the body, and with no declared length ContentLength reports -1.
  auto resp = c.RoundTrip(
      "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n5;ext=1\r\ndefgh\r\n0\r\nTrailer: x\r\n\r\n");
  EXPECT_EQ(field(resp.body, "body"), "abcdefgh");
  EXPECT_EQ(field(resp.body, "length"), "-1");

  // The client waits for "100 Continue" before it sends the body.
  c.Send("POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  c.Send("data");
  resp = c.Read();
  EXPECT_EQ(field(resp.body, "body"), "data");
}

TEST(Server, BrokenBodiesFailTheReadInTheHandler) {
  // A read after a failed one fails the same way (the parser is never handed
  // the input it refused again).
  auto handler = net::MakeHandler([](net::ResponseWriter& w, net::Request& r) {
    char buf[64];
    try {
      while (r.ReadBody(buf, sizeof buf) > 0) {
      }
      w.Write("read all");
    } catch (const net::Failure& first) {
      try {
        r.ReadBody(buf, sizeof buf);
        w.Write("a second read after a failure succeeded");
      } catch (const net::Failure& again) {
        // As the expected bodies show, net::Error writes the message followed by a newline.
        net::Error(w, std::string(first.what()) == again.what() ? again.what() : "a different failure", 400);
      }
    }
  });
  TestServer server(handler);
  Client chunk(server.Port());
  auto resp = chunk.RoundTrip("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(resp.status, 400);
  EXPECT_NE(resp.body.find("chunk"), std::string::npos) << resp.body;

  Client cut(server.Port());
  cut.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nonly a part");
  ::shutdown(cut.Fd(), SHUT_WR);
  resp = cut.Read();
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "unexpected EOF\n");

  // Cut inside the trailers after the last chunk.
  Client trailer(server.Port());
  // The last chunk is followed by a trailer line that is cut off before its CRLF.
  trailer.Send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n0");
  ::shutdown(trailer.Fd(), SHUT_WR);
  resp = trailer.Read();
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "unexpected EOF\n");
}

TEST(Server, KeepAliveAndPipelinedRequestsShareOneConnection) {
  TestServer server(describe());
  Client c(server.Port());
  // Responses to HTTP/1.1 requests that keep the connection open carry no Connection header.
  for (int i = 0; i < 3; ++i) {
    auto resp = c.RoundTrip(Get("/seq/" + std::to_string(i)));
    EXPECT_EQ(field(resp.body, "path"), "/seq/" + std::to_string(i));
    EXPECT_FALSE(resp.header.Has("Connection"));
  }
  // Three requests go out in one write and are answered in order. The POST's 3-byte body must be
  // consumed exactly, or "/p/3" would not parse.
  c.Send(Get("/p/1") + "POST /p/2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + Get("/p/3"));
  EXPECT_EQ(field(c.Read().body, "path"), "/p/1");
  auto second = c.Read();
  EXPECT_EQ(field(second.body, "path"), "/p/2");
  EXPECT_EQ(field(second.body, "body"), "abc");
  EXPECT_EQ(field(c.Read().body, "path"), "/p/3");

  auto last = c.RoundTrip(Get("/bye", "Connection: close\r\n"));
  EXPECT_EQ(last.header.Get("Connection"), "close");
  EXPECT_TRUE(c.Closed());
}

// Each bad request uses its own connection, and afterwards a fresh connection must still get a
// 200.
TEST(Server, MalformedRequestsGet400AndTheServerCarriesOn) {
  TestServer server(describe());
  const struct {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"relative target", "GET abc HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: a\r\nBroken header\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", 400},
      {"star without OPTIONS", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"huge header", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client bad(server.Port());
    try {
      bad.Send(tc.raw);
    } catch (const std::exception&) {
      // The server may close while a huge request is still being sent.
    }
    auto resp = bad.Read();
    EXPECT_EQ(resp.status, tc.status);
    EXPECT_EQ(resp.header.Get("Connection"), "close");
    EXPECT_TRUE(bad.Closed());
    Client good(server.Port());
    EXPECT_EQ(good.RoundTrip(Get("/ok")).status, 200);
  }
}

// A body whose length cannot be known for sure is never guessed at: what
// follows would be read as the next request, one the client never sent in
// the open.
TEST(Server, TransferEncodingsOtherThanAFinalChunkedAreRefusedAndClose) {
  std::mutex mu;
  std::vector<std::string> seen;
  // Records each dispatched path in seen, shared with the test under mu. seen shows whether the
  // request hidden after a body was ever handled.
  TestServer server(net::MakeHandler([&](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.Path());
    }
    char buf[256];
    while (r.ReadBody(buf, sizeof buf) > 0) {
    }
    w.Write("ok");
  }));
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  // A complete chunked body of "hello", followed by a whole second request on the same connection.
  const std::string chunkedSmuggle =
      "5\r\nhello\r\n0\r\n\r\n" + smuggled;  // a chunked body, then the hidden request
  const struct {
    const char* name;
    std::string head;
    std::string body;
    int status;
  } cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", smuggled, 400},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", chunkedSmuggle, 400},
      {"gzip after chunked", "Transfer-Encoding: chunked, gzip\r\n", chunkedSmuggle, 400},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", smuggled, 400},
      {"gzip before chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedSmuggle, 400},
      {"second field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunkedSmuggle, 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunkedSmuggle, 400},
      {"unknown coding with length", "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n", smuggled, 400},
      {"chunked with length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunkedSmuggle, 400},
      {"empty", "Transfer-Encoding: \r\n", smuggled, 400},
      {"parameter", "Transfer-Encoding: chunked;q=1\r\n", chunkedSmuggle, 400},
      // Accepted: one final chunked, letter case and blanks aside. The
      // request after the body is then a real, visible one.
      {"chunked", "Transfer-Encoding: chunked\r\n", chunkedSmuggle, 200},
      {"Chunked with blanks", "Transfer-Encoding:  Chunked , \r\n", chunkedSmuggle, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    Client c(server.Port());
    c.Send("POST /first HTTP/1.1\r\nHost: a\r\n" + tc.head + "\r\n" + tc.body);
    auto resp = c.Read();
    EXPECT_EQ(resp.status, tc.status);
    // For a refused coding no handler may run at all, not even for "/first". For an accepted one,
    // both requests are handled in order.
    if (tc.status == 400) {
      EXPECT_EQ(resp.header.Get("Connection"), "close");
      EXPECT_TRUE(c.Closed());
      std::lock_guard lock(mu);
      EXPECT_TRUE(seen.empty()) << "a handler ran for " << seen.front();
    } else {
      EXPECT_EQ(c.Read().status, 200);
      std::lock_guard lock(mu);
      EXPECT_EQ(seen, (std::vector<std::string>{"/first", "/smuggled"}));
    }
  }
  // HTTP/1.0 knows no chunked coding.
  Client old(server.Port());
  // Has no Host header, and chunked coding is refused for HTTP/1.0.
  old.Send("POST /old HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(old.Read().status, 400);
}

// A body whose framing is broken is answered as such and the connection
// closes, whether the handler reads the body or not: a chunk size that is
// no number or overflows (checked before any handler runs when it comes
// with the header), and trailers past their limit.
TEST(Server, BrokenChunkedFramingIsAnsweredWhetherOrNotTheHandlerReads) {
  // Counts handler calls, so each case can tell whether the framing error was caught before
  // dispatch.
  std::atomic<int> runs{0};
  auto handler = net::MakeHandler([&runs](net::ResponseWriter& w, net::Request& r) {
    ++runs;
    if (r.Path() == "/read") {
      char buf[4096];
      try {
        while (r.ReadBody(buf, sizeof buf) > 0) {
        }
      } catch (const net::Failure&) {
      }
    }
    w.Write("handled");
  });
  TestServer server(handler);
  std::string trailers;
  for (int i = 0; i < 100; ++i)
    trailers += "X-T" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
  const struct {
    const char* name;
    std::string body;
    int status;
    bool handlerRuns;
  } cases[] = {
      {"overflowing size", "fffffffffffffffff\r\nabc\r\n0\r\n\r\n", 400, false},
      {"negative size", "-1\r\nabc\r\n0\r\n\r\n", 400, false},
      {"size of letters", "zz\r\n", 400, false},
      {"overflow in a later chunk", "3\r\nabc\r\n10000000000000000\r\nabc\r\n0\r\n\r\n", 400, true},
      {"100 KB of trailers", "3\r\nabc\r\n0\r\n" + trailers + "\r\n", 431, true},
      {"well framed", "3\r\nabc\r\n0\r\n\r\n", 200, true},
  };
  // "/read" reads the body and swallows the failure, while "/ignore" never reads, so the server
  // itself must find the broken framing. Both must end with the same status.
  for (const char* path : {"/read", "/ignore"}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(path) + " " + tc.name);
      runs = 0;
      Client c(server.Port());
      c.Send("POST " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
             tc.body);
      const auto resp = c.Read();
      EXPECT_EQ(resp.status, tc.status) << resp.body;
      EXPECT_EQ(runs.load(), tc.handlerRuns ? 1 : 0);
      if (tc.status != 200) {
        EXPECT_TRUE(c.Closed());
      }
    }
  }
}

TEST(Server, OversizedHeaderFieldsAndTrailersGet431) {
  TestServer server(describe());
  auto chunked = [](const std::string& trailers) {
    return "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailers +
           "\r\n";
  };
  std::string manyTrailers;
  for (int i = 0; i < 100; ++i)
    manyTrailers += "X-T" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
  const struct {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"64 KiB value", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(64 << 10, 'v') + "\r\n\r\n", 431},
      {"1000 KiB value", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1000 << 10, 'v') + "\r\n\r\n",
       431},
      {"64 KiB name", "GET / HTTP/1.1\r\nHost: a\r\nX-" + std::string(64 << 10, 'n') + ": v\r\n\r\n", 431},
      {"64 KiB host", "GET / HTTP/1.1\r\nHost: " + std::string(64 << 10, 'h') + "\r\n\r\n", 431},
      {"2 MB trailer", chunked("X-Trail: " + std::string(2 << 20, 't') + "\r\n"), 431},
      {"64 KiB trailer field", chunked("X-Trail: " + std::string(64 << 10, 't') + "\r\n"), 431},
      {"100 KB of trailers", chunked(manyTrailers), 431},
      {"60 KB value", "GET / HTTP/1.1\r\nHost: a\r\nX-Tag: " + std::string(60000, 'v') + "\r\n\r\n", 200},
      {"small trailer", chunked("X-Trail: t\r\n"), 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.Port());
    try {
      c.Send(tc.raw);
    } catch (const std::exception&) {
      // The server may close while a huge request is still being sent.
    }
    auto resp = c.Read();
    EXPECT_EQ(resp.status, tc.status);
    if (tc.status == 431) {
      EXPECT_EQ(resp.header.Get("Connection"), "close");
      EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.body, "431 Request Header Fields Too Large\n");
      EXPECT_TRUE(c.Closed());
    } else if (std::string(tc.name) == "small trailer") {
      EXPECT_EQ(field(resp.body, "body"), "abc");
    }
  }
}

TEST(Server, ResponseFraming) {
  auto handler = net::MakeHandler([](net::ResponseWriter& w, net::Request& r) {
    const std::string& p = r.Path();
    if (p == "/small") {
      w.Write("<html><body>hi</body></html>");
    } else if (p == "/large") {
      // Nothing is declared and 100000 bytes are written, so the response is chunked. Byte 99000
      // starts write 99, whose letter is 'a' + 99 % 26 = 'a' + 21 = 'v'.
      for (int i = 0; i < 100; ++i) w.Write(std::string(1000, static_cast<char>('a' + i % 26)));
    } else if (p == "/declared") {
      // The declared 10000 equals ten writes of 1000 bytes, so the body is sent as is, not
      // chunked.
      w.Header().Set("Content-Length", "10000");
      for (int i = 0; i < 10; ++i) w.Write(std::string(1000, 'z'));
    } else if (p == "/status") {
      w.WriteHeader(201);
      // Only the first WriteHeader counts, so the status stays 201.
      w.WriteHeader(500);
      w.Write("created");
    } else if (p == "/nobody") {
      w.WriteHeader(204);
      // A 204 has no body: the written bytes are dropped and no Content-Length is sent.
      w.Write("ignored");
    } else if (p == "/inject") {
      // CR and LF in a value are each turned into a space, so "a\r\nX-Injected: 1" goes out as "a
      // X-Injected: 1" on one header line.
      w.Header().Set("X-A", "a\r\nX-Injected: 1");
      w.Write("x");
    } else if (p == "/flush") {
      w.Write("part1");
      // Flushing sends the headers before the length is known, so the rest goes out chunked.
      w.Flush();
      w.Write("part2");
    }
  });
  TestServer server(handler);
  Client c(server.Port());

  auto small = c.RoundTrip(Get("/small"));
  // The 28-byte body was written in full before the handler returned, so it gets a Content-Length,
  // and its type is detected from the leading "<html".
  EXPECT_EQ(small.header.Get("Content-Length"), "28");
  EXPECT_EQ(small.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(small.header.Has("Date"));

  auto large = c.RoundTrip(Get("/large"));
  EXPECT_TRUE(large.chunked);
  ASSERT_EQ(large.body.size(), 100000u);
  EXPECT_EQ(large.body.substr(99000, 3), "vvv");

  auto declared = c.RoundTrip(Get("/declared"));
  EXPECT_FALSE(declared.chunked);
  EXPECT_EQ(declared.body, std::string(10000, 'z'));

  auto status = c.RoundTrip(Get("/status"));
  EXPECT_EQ(status.status, 201);
  EXPECT_EQ(status.body, "created");

  auto nobody = c.RoundTrip(Get("/nobody"));
  EXPECT_EQ(nobody.status, 204);
  EXPECT_FALSE(nobody.header.Has("Content-Length"));

  auto inject = c.RoundTrip(Get("/inject"));
  EXPECT_FALSE(inject.header.Has("X-Injected"));
  EXPECT_EQ(inject.header.Get("X-A"), "a  X-Injected: 1");

  auto flushed = c.RoundTrip(Get("/flush"));
  EXPECT_TRUE(flushed.chunked);
  EXPECT_EQ(flushed.body, "part1part2");

  // HEAD: the headers of GET, no body bytes, and the connection stays usable.
  auto head = c.RoundTrip(Get("/small", "", "HEAD"), true);
  EXPECT_EQ(head.header.Get("Content-Length"), "28");
  auto head2 = c.RoundTrip(Get("/large", "", "HEAD"), true);
  EXPECT_EQ(head2.status, 200);
  EXPECT_EQ(c.RoundTrip(Get("/small")).body, "<html><body>hi</body></html>");

  // HTTP/1.0 without keep-alive: the body ends with the connection.
  Client old(server.Port());
  // An HTTP/1.0 client cannot take chunked coding, so the body runs until the connection closes.
  auto resp = old.RoundTrip("GET /large HTTP/1.0\r\n\r\n");
  EXPECT_EQ(resp.body.size(), 100000u);
  EXPECT_TRUE(old.Closed());
  Client oldKeep(server.Port());
  // With keep-alive asked for, the server echoes the header and keeps the connection for the next
  // request.
  resp = oldKeep.RoundTrip("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(resp.header.Get("Connection"), "keep-alive");
  EXPECT_EQ(oldKeep.RoundTrip("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").status, 200);
}

TEST(Server, LengthMismatchesAreCaught) {
  std::atomic<bool> overflowRefused{false};
  // Every response declares 4 bytes. Writing 8 bytes throws net::Failure and sends none of them,
  // so "ok!!" still fits. Writing 2 bytes leaves the response short, and the connection ends after
  // them.
  auto handler = net::MakeHandler([&](net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Content-Length", "4");
    if (r.Path() == "/over") {
      try {
        w.Write("too long");
      } catch (const net::Failure&) {
        overflowRefused = true;
        w.Write("ok!!");
      }
    } else {
      w.Write("ab");  // fewer bytes than declared
    }
  });
  TestServer server(handler);
  Client c(server.Port());
  EXPECT_EQ(c.RoundTrip(Get("/over")).body, "ok!!");
  EXPECT_TRUE(overflowRefused);
  c.Send(Get("/under"));
  EXPECT_THROW(c.Read(), std::runtime_error);  // two bytes, then the connection ends
}

TEST(Server, UnreadBodiesAreDrainedOrTheConnectionCloses) {
  auto handler = net::MakeHandler([](net::ResponseWriter& w, net::Request&) { w.Write("ignored body"); });
  TestServer server(handler);
  Client c(server.Port());
  // A 10-byte unread body is drained, so the next request on the same connection is parsed
  // cleanly.
  auto resp = c.RoundTrip("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(c.RoundTrip(Get("/next")).status, 200);

  Client big(server.Port());
  // A 1 MiB unread body is not drained: the server answers and closes. The Send may fail once the
  // server stops reading.
  std::string body(1 << 20, 'b');
  big.Send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  try {
    big.Send(body);
  } catch (const std::exception&) {
  }
  EXPECT_EQ(big.Read().status, 200);
  EXPECT_TRUE(big.Closed());
}

TEST(Server, AFailingHandlerEndsOnlyItsConnection) {
  auto handler = net::MakeHandler([](net::ResponseWriter& w, net::Request& r) {
    // The throw closes only this connection, as the requests on "other" and "fresh" show.
    if (r.Path() == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  TestServer server(handler);
  Client other(server.Port());
  EXPECT_EQ(other.RoundTrip(Get("/a")).body, "fine");
  Client failing(server.Port());
  failing.Send(Get("/throw"));
  EXPECT_TRUE(failing.Closed());
  EXPECT_EQ(other.RoundTrip(Get("/b")).body, "fine");
  Client fresh(server.Port());
  EXPECT_EQ(fresh.RoundTrip(Get("/c")).body, "fine");
}

TEST(Server, ASecondListenerOnThePortFails) {
  for (std::string host : {"127.0.0.1", ""}) {
    SCOPED_TRACE("host '" + host + "'");
    net::Server first(describe());
    // Port 0 lets the system choose a free port, which Port() then returns. An empty host listens
    // on every interface.
    first.Listen(host + ":0");
    const std::string addr = host + ":" + std::to_string(first.Port());
    net::Server second(describe());
    try {
      second.Listen(addr);
      ADD_FAILURE() << "second listen succeeded";
    } catch (const net::Failure& e) {
      // The message has the form "listen tcp <addr>: bind: address already in use", with addr
      // exactly as given.
      EXPECT_EQ(std::string(e.what()), "listen tcp " + addr + ": bind: address already in use");
    }
  }
  net::Server bad(describe());
  EXPECT_THROW(bad.Listen("127.0.0.1:notaport"), net::Failure);
}

TEST(Server, RemoteAddressesOnADualStackListener) {
  net::Server server(
      net::MakeHandler([](net::ResponseWriter& w, net::Request& r) { w.Write(r.RemoteAddr()); }));
  // ":0" listens on both IPv4 and IPv6 loopback on one port. An IPv6 peer shows in brackets, so
  // the body after the headers starts with "[::1]:".
  server.Listen(":0");
  std::thread serving([&] { server.Serve(); });
  {
    Client v4(server.Port());
    EXPECT_EQ(v4.RoundTrip(Get("/")).body.rfind("127.0.0.1:", 0), 0u);
  }
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(server.Port());
  addr.sin6_addr = in6addr_loopback;
  // The IPv6 check runs only when the socket and connect succeed, so hosts without IPv6 skip it.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = Get("/");
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("\r\n\r\n[::1]:"), std::string::npos);
  }
  if (fd >= 0) ::close(fd);
  // Close makes Serve return, which lets the thread be joined.
  server.Close();
  serving.join();
}

TEST(Server, OptionsStarAndRequestCopies) {
  auto handler = net::MakeHandler([](net::ResponseWriter& w, net::Request& r) {
    // WithPath returns a changed copy: the copy's RequestURI keeps the query, while r still
    // reports its own path.
    net::Request root = r.WithPath("/");
    w.Write(root.Path() + " " + root.RequestURI() + " " + r.Path());
  });
  TestServer server(handler);
  Client c(server.Port());
  auto star = c.RoundTrip("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(star.status, 200);
  // The handler always writes text, so a Content-Length of 0 shows it was not called for "OPTIONS
  // *".
  EXPECT_EQ(star.header.Get("Content-Length"), "0");
  EXPECT_EQ(c.RoundTrip(Get("/app/settings?tab=2")).body, "/ /?tab=2 /app/settings");
  EXPECT_EQ(c.RoundTrip(Get("http://other.host/abs?q")).body, "/ /?q /abs");
}

}  // namespace
