// The two connection models side by side, serving the same small JSON answer
// with the same blocking handler:
//   model_server threads <port>   the net layer: a thread per connection
//   model_server events <port>    an event-driven core: Asio's io_context on
//                                 two threads reads and writes, the handler
//                                 runs on a pool of eight worker threads
// bench/load/connection_models.sh puts both under the same load.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

#include "net/server.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The handler both models run: a small JSON body, as /api/version answers.
std::string answerBody() {
  return R"({"code":200,"data":{"version":"bench"},"mesg":"OK"})";
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, asio::thread_pool& workers) : sock_(std::move(sock)), workers_(workers) {}

  void Read() {
    req_ = {};
    http::async_read(
        sock_, buf_, req_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
          if (ec) return;
          // The blocking handler never runs on the event threads.
          asio::post(self->workers_, [self] {
            const std::string body = answerBody();
            self->out_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
            asio::post(self->sock_.get_executor(), [self] { self->write(); });
          });
        });
  }

 private:
  void write() {
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (!ec) self->Read();
                      });
  }

  tcp::socket sock_;
  asio::thread_pool& workers_;
  boost::beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  std::string out_;
};

void accept(tcp::acceptor& acceptor, asio::thread_pool& workers) {
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket sock) {
    if (!ec) {
      sock.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(sock), workers)->Read();
    }
    accept(acceptor, workers);
  });
}

int serveEvents(unsigned short port) {
  asio::io_context io;
  asio::thread_pool workers(8);
  tcp::acceptor acceptor(io, tcp::endpoint(tcp::v4(), port));
  accept(acceptor, workers);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  return 0;
}

int serveThreads(const std::string& port) {
  auto handler = net::MakeHandler([](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(answerBody());
  });
  net::Limits limits;
  limits.IdleTimeout = std::chrono::minutes(10);
  net::ListenAndServe(":" + port, handler, limits);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "threads" && mode != "events") {
    std::fprintf(stderr, "usage: %s threads|events <port>\n", argv[0]);
    return 2;
  }
  try {
    if (mode == "events") return serveEvents(static_cast<unsigned short>(std::atoi(argv[2])));
    return serveThreads(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
