#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "qel/detail.h"
#include "qel/qel.h"
#include "qel/state.h"
#include "sys/fs.h"

namespace qel {

namespace {

// Makes config.Path absolute, creates it and proves that a file can be made
// in it.
detail::OsError checkPath(LogConfig& config) {
  config.Path = sys::AbsoluteDir(config.Path);
  if (auto e = detail::makeDirs(config.Path)) return e;
  std::string probe = config.Path + "/.qel_permission_XXXXXX";
  detail::Fd fd(::mkostemp(probe.data(), O_CLOEXEC));
  if (!fd) return detail::osError("open", config.Path + "/.qel_permission_*", errno);
  if (const int e = fd.Close()) return detail::osError("close", probe, e);
  if (::unlink(probe.c_str()) != 0) return detail::osError("remove", probe, errno);
  return {};
}

dyn::Error installHandler(LogConfig config) {
  std::shared_ptr<Handler> handler;
  if (config.Path.empty()) {
    handler = StderrHandler();
  } else if (const auto e = checkPath(config)) {
    if (!e.permission || config.Debug) return e.err;
    handler = StderrHandler();
  } else {
    auto [rotating, err] = RotatedHandler(config.Path, config.Split, config.Keep);
    if (err) return err;
    handler = std::move(rotating);
  }
  // A replaced handler finishes the items it already has and closes when its
  // last user lets go of it.
  detail::exchangeHandler(std::move(handler));
  return {};
}

}  // namespace

dyn::Error InitLogging(const LogConfig* config) {
  LogConfig c;
  if (config != nullptr) {
    c = *config;
  } else {
    c.Debug = true;
  }
  try {
    if (auto err = installHandler(c)) return err;
  } catch (const std::exception& e) {
    return dyn::Error(e.what());
  }
  Debug(c.Debug);
  Trace(c.Trace);
  return {};
}

}  // namespace qel
