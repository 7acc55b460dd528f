#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "internal/handler/detail.h"
#include "internal/handler/heldfiles.h"
#include "sqon/sqlite/sqlite.h"
#include "sys/fs.h"

namespace vornake::handler {

namespace detail {

Env& env() {
  static Env e;
  return e;
}

}  // namespace detail

void Setup(std::shared_ptr<sqon::Operator> db, builder::Manager& bm, std::string repoDir, std::string workdir,
           std::shared_ptr<db::EndedPaths> ended) {
  Env& e = detail::env();
  e.DB = std::move(db);
  e.BM = &bm;
  e.RepoDir = sys::AbsoluteDir(repoDir);
  e.Workdir = sys::AbsoluteDir(workdir);
  // Held open so that each file served is one open below it, not two.
  e.WorkdirFd.Reset(::open(e.Workdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!e.WorkdirFd.Valid()) throw std::system_error(errno, std::generic_category(), "open " + e.Workdir);
  e.Ended = ended ? std::move(ended) : std::make_shared<db::EndedPaths>();
  e.Artifacts = std::make_shared<detail::HeldFiles>();
  // A deleted task's held files go with it, whichever deleter forgot it.
  e.Ended->WhenForgotten([held = std::weak_ptr(e.Artifacts)](std::int64_t id) {
    if (const auto artifacts = held.lock()) artifacts->Release(id);
  });
  // Counting 90,000 of 100,000 tasks takes milliseconds; a list looked at
  // again unchanged takes the count it had.
  e.Counts =
      std::make_shared<common::CountMemo>([db = std::weak_ptr(std::dynamic_pointer_cast<sqon::sqlite::DB>(
                                               e.DB))]() -> std::optional<std::uint64_t> {
        if (const auto sqlite = db.lock()) return sqlite->Commits();
        return std::nullopt;
      });
  detail::registerRepoAPIs();
  detail::registerBuildAPIs();
}

const Env& Environment() {
  return detail::env();
}

}  // namespace vornake::handler
