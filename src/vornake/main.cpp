// Start-up: command line, configuration, logging, the build database, the
// build manager, the endpoints, the web UI, then serving until killed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/texts.h"
#include "dyn/format.h"
#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "internal/gitutil/gitutil.h"
#include "internal/handler/handler.h"
#include "internal/trigger/mirror.h"
#include "internal/trigger/scheduler.h"
#include "internal/trigger/watcher.h"
#include "net/fileserver.h"
#include "net/router.h"
#include "net/server.h"
#include "proc/proc.h"
#include "qel/qel.h"
#include "tov/tov.h"
#include "vornake/api.h"
#include "vornake/conf.h"
#include "vornake/flags.h"
#include "vornake/operations.h"
#include "vornake/static.h"
#include "vornake/ver.h"
#include "zub/api/api.h"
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

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

[[noreturn]] void serve(const vornake::Config& cfg) {
  using namespace vornake;

  // SIGTERM and SIGINT are taken by one thread with sigwait: blocked before
  // any other thread starts, so that every thread inherits the mask.
  const sigset_t stopSet = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);

  // Before any thread: every git run of the process reads what this settles.
  if (auto err = gitutil::Locate(cfg.Repo)) throw err;
  if (auto err = qel::InitLogging(&cfg.Logging)) throw err;
  tov::SetLogWriter(std::make_shared<ServiceLogSink>(qel::NewWriter()));
  cfg.ApiLog.Start(&cfg.Logging, nullptr, 0.01);
  for (const auto& warning : cfg.Warnings) qel::Logf("%s", warning);
  for (const auto& line : builder::UnbuildableRepos(cfg.Repo)) qel::Logf("%s", line);

  zub::LoadLanguage("zh");
  // The service's own texts for the clients that ask for English.
  zub::LoadLanguage("en", common::texts::English());

  zub::WithPanicLogger([](const std::string& mesg, const std::vector<std::string>& stack) {
    tov::LogText(mesg);
    for (const auto& line : stack) tov::Log("- %s", line);
  });

  // Killed build scripts can leave grandchildren behind; this process adopts
  // and reaps them.
  proc::BecomeSubreaper();

  // Builds whose cluster jobs outlived the last run stay running, to be
  // taken up again below.
  std::vector<std::int64_t> goingOn;
  auto database = db::Open(cfg.Workdir, [&](sqon::Operator& d) {
    goingOn = builder::SettleLeftovers(cfg.Workdir, d, cfg.Executor);
    return goingOn;
  });
  // Downloads remember ended builds' paths; both deleters of builds forget them.
  const auto ended = std::make_shared<db::EndedPaths>();
  Operations operations(cfg, database, ended);
  auto manager = builder::New(database, builder::Config{
                                            .RepoDir = cfg.Repo,
                                            .Workdir = cfg.Workdir,
                                            .BuildScript = cfg.BuildScript,
                                            .OutputDir = cfg.OutputDir,
                                            .MaxConcurrent = static_cast<int>(cfg.MaxConcurrentBuilds),
                                            .GitTimeout = cfg.GitTimeout,
                                            .Executor = cfg.Executor,
                                            .Slurm = cfg.Slurm,
                                            .CacheDir = cfg.CacheDir,
                                        });
  manager->SetObserver(operations.BuildSink());
  manager->Reattach(goingOn);
  manager->Resume();
  handler::Setup(database, *manager, cfg.Repo, cfg.Workdir, ended);
  RegisterUISettings(cfg.FailurePattern, cfg.CommitURL);
  // Builds that start themselves, each kind only when configured. They live
  // as long as the process (the stop below leaves without destructors).
  const trigger::Rules& rules = cfg.Triggers;
  std::unique_ptr<trigger::Watcher> watcher;
  if (!rules.push.empty())
    watcher = std::make_unique<trigger::Watcher>(database, *manager, cfg.Repo, rules.push);
  std::unique_ptr<trigger::Mirrors> mirrors;
  if (!rules.mirrors.empty()) {
    mirrors = std::make_unique<trigger::Mirrors>(cfg.Repo, rules.mirrors, cfg.GitTimeout,
                                                 [w = watcher.get()](const std::string& repo) {
                                                   if (w) w->Check(repo);
                                                 });
  }
  std::unique_ptr<trigger::Scheduler> scheduler;
  if (!rules.schedules.empty())
    scheduler = std::make_unique<trigger::Scheduler>(database, *manager, cfg.Repo, rules.schedules);
  handler::SetupTriggers(watcher.get(), mirrors.get());
  if (watcher) watcher->Start();
  if (scheduler) scheduler->Start();
  if (mirrors) mirrors->Start();
  zub::cors::SetGlobalPolicy(cfg.CorsOrigins.empty() ? zub::cors::AllowAll()
                                                     : zub::cors::AllowOrigins(cfg.CorsOrigins));
  zub::cors::SetTrustedOrigins(cfg.CorsOrigins);

  if (!cfg.UI.empty()) net::DefaultRouter().Handle("/", spaHandler(cfg.UI));

  // The server holds every body, chunked or not, to max_body.
  net::Server server(operations.Start(net::DefaultRouter()));
  server.SetLimits(net::Limits{.HeaderTimeout = cfg.Http.HeaderTimeout,
                               .IdleTimeout = cfg.Http.IdleTimeout,
                               .BodyTimeout = cfg.Http.BodyTimeout,
                               .MaxConnections = cfg.MaxConnections,
                               .MaxConnectionsPerAddress = cfg.Http.MaxConnectionsPerIP,
                               .MaxBody = cfg.MaxBody});
  server.Listen(dyn::Sprintf(":%d", cfg.HttpPort));
  qel::Logf("vornake: listening on :%d", static_cast<std::int64_t>(server.Port()));
  qel::Logf("vornake: at most %d connections (%s), %d from one address (%s)", server.MaxConnections(),
            cfg.MaxConnections > 0 ? std::string("max_connections")
                                   : dyn::Sprintf("descriptor limit %d", server.DescriptorLimit()),
            server.MaxConnectionsPerAddress(),
            cfg.Http.MaxConnectionsPerIP > 0 ? "http.max_connections_per_ip" : "a quarter of the cap");
  std::atomic<int> stopSignal = 0;
  // Lives as long as the process; it only waits for a stop signal.
  std::thread([&server, &stopSignal, stopSet] {
    int sig = 0;
    while (sigwait(&stopSet, &sig) != 0) {
    }
    stopSignal = sig;
    server.Close();
  }).detach();
  server.Serve();
  if (stopSignal == 0) throw net::Failure("http: Server closed");

  // An orderly stop: no new connection, no new build; running builds end
  // failed, queued tasks stay queued for the next start.
  const int stopped = manager->Stop();
  qel::Logf("vornake: stopped by signal %s; %d running build(s) ended failed%s",
            proc::SignalName(stopSignal.load()), stopped,
            cfg.Executor == "slurm" ? "; cluster jobs go on and are taken up at the next start" : "");
  // Request threads may still be answering; leave without running
  // destructors under them. The logs are written unbuffered.
  std::fflush(nullptr);
  std::_Exit(0);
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
    vornake::CheckConfig(cfg);
    serve(cfg);
  } catch (...) {
    writeStderr(tov::ErrorOf(std::current_exception()).Message() + "\n");
    return 1;
  }
}
