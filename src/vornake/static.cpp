#include "vornake/static.h"

#include <sys/stat.h>

#include <cerrno>

#include "net/url.h"

namespace vornake {

namespace {

class SpaHandler : public net::Handler {
 public:
  SpaHandler(std::string dir, std::shared_ptr<net::Handler> files)
      : dir_(std::move(dir)), files_(std::move(files)) {}

  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    if (r.Path().rfind("/api/", 0) == 0) {
      net::NotFound(w, r);
      return;
    }
    // Cleaning a rooted path resolves ".." within the root, so the lookup
    // never leaves the UI directory.
    const std::string local = dir_ + net::CleanPath("/" + r.Path());
    struct stat st {};
    if (::stat(local.c_str(), &st) == 0 || errno != ENOENT) {
      files_->ServeHTTP(w, r);
      return;
    }
    net::Request entry = r.WithPath("/");
    files_->ServeHTTP(w, entry);
  }

 private:
  std::string dir_;
  std::shared_ptr<net::Handler> files_;
};

}  // namespace

std::shared_ptr<net::Handler> spaHandler(const std::string& dir, std::shared_ptr<net::Handler> files) {
  return std::make_shared<SpaHandler>(dir, std::move(files));
}

}  // namespace vornake
