// Start-up: command line, configuration, logging, the build database, the
// build manager, the endpoints, the web UI, then serving until killed.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dyn/format.h"
#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "internal/handler/handler.h"
#include "net/fileserver.h"
#include "net/router.h"
#include "net/server.h"
#include "proc/proc.h"
#include "qel/qel.h"
#include "tov/tov.h"
#include "vornake/conf.h"
#include "vornake/flags.h"
#include "vornake/static.h"
#include "vornake/ver.h"
#include "zub/zub.h"

namespace {

// Hands the error-flow diagnostics to the service log, one item per line.
class ServiceLogSink : public tov::Sink {
 public:
  explicit ServiceLogSink(std::shared_ptr<qel::Writer> w) : w_(std::move(w)) {}
  void Write(std::string_view bytes) override { w_->Write(bytes); }

 private:
  std::shared_ptr<qel::Writer> w_;
};

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void serve(const vornake::Config& cfg) {
  using namespace vornake;

  if (auto err = qel::InitLogging(&cfg.Logging)) throw err;
  tov::SetLogWriter(std::make_shared<ServiceLogSink>(qel::NewWriter()));

  zub::LoadLanguage("zh");

  zub::WithPanicLogger([](const std::string& mesg, const std::vector<std::string>& stack) {
    tov::LogText(mesg);
    for (const auto& line : stack) tov::Log("- %s", line);
  });

  // Killed build scripts can leave grandchildren behind; this process adopts
  // and reaps them.
  proc::BecomeSubreaper();

  auto database = db::Open(cfg.Workdir);
  auto manager = builder::New(database, builder::Config{
                                            .RepoDir = cfg.Repo,
                                            .Workdir = cfg.Workdir,
                                            .BuildScript = cfg.BuildScript,
                                            .OutputDir = cfg.OutputDir,
                                            .MaxConcurrent = static_cast<int>(cfg.MaxConcurrentBuilds),
                                        });
  handler::Setup(database, *manager, cfg.Repo, cfg.Workdir);
  zub::cors::SetGlobalPolicy(cfg.CorsOrigins.empty() ? zub::cors::AllowAll()
                                                     : zub::cors::AllowOrigins(cfg.CorsOrigins));

  if (!cfg.UI.empty()) net::DefaultRouter().Handle("/", spaHandler(cfg.UI, net::FileServer(cfg.UI)));

  qel::Logf("vornake: listening on :%d", cfg.HttpPort);
  net::ListenAndServe(dyn::Sprintf(":%d", cfg.HttpPort));
  // ListenAndServe returns only by throwing.
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = vornake::ParseFlags(args, argv[0]);
  if (parsed.exitStatus >= 0) {
    writeStderr(parsed.message);
    return parsed.exitStatus;
  }
  if (parsed.flags.version) {
    std::printf("%s\n", vornake::SysVer().c_str());
    return 0;
  }
  try {
    vornake::Config cfg;
    vornake::loadConfig(parsed.flags.conf, cfg);
    serve(cfg);
  } catch (...) {
    writeStderr(tov::ErrorOf(std::current_exception()).Message() + "\n");
    return 1;
  }
}
