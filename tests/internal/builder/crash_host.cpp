// A build service to be killed: the manager of one work directory, running
// its queued tasks until the process dies. Recovery tests kill it with
// SIGKILL in the middle of a build, as a crash would, and then settle what it
// left behind the way the next start of the service does.
//
// Usage: builder_crash_host <repository directory> <work directory>
// The build script is mkimg.sh, its output directory build_output; one build
// runs at a time. The service log goes to standard error.
#include <unistd.h>

#include <cstdio>

#include "internal/builder/builder.h"
#include "internal/db/db.h"
#include "proc/proc.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <repository directory> <work directory>\n", argv[0]);
    return 2;
  }
  // As the service does: what a killed build leaves is re-parented here.
  if (proc::BecomeSubreaper()) return 1;
  auto db = vornake::db::Open(argv[2]);
  vornake::builder::Config cfg;
  cfg.RepoDir = argv[1];
  cfg.Workdir = argv[2];
  cfg.BuildScript = "mkimg.sh";
  cfg.OutputDir = "build_output";
  cfg.MaxConcurrent = 1;
  auto manager = vornake::builder::New(db, cfg);
  manager->Resume();
  for (;;) ::pause();
}
