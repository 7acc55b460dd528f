// The rules by which builds start themselves, as the configuration gives
// them: push triggers, schedules and mirrors of remote repositories. With
// none of them nothing starts by itself.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vornake::trigger {

// `triggers:` one entry. A branch of a repository whose name matches `repo`
// (the simple wildcard dialect: "*" and "?") and one of the space-separated
// wildcards of `branches` gets a task with `args` whenever its head moves.
struct PushRule {
  std::string repo;
  std::string branches;
  std::string args;
};

// `schedules:` one entry: a task of the branch's head at every time the
// five-field cron text names (local time).
struct ScheduleRule {
  std::string repo;
  std::string branch;
  std::string cron;
  std::string args;
  bool onlyIfChanged = false;  // skip when the head was already built with these args
};

// `mirrors:` one entry: repository <repo root>/<name>, a bare mirror of url,
// fetched every interval.
struct MirrorRule {
  std::string name;
  std::string url;
  std::chrono::milliseconds interval{60'000};
};

struct Rules {
  std::vector<PushRule> push;
  std::vector<ScheduleRule> schedules;
  std::vector<MirrorRule> mirrors;
  bool Empty() const { return push.empty() && schedules.empty() && mirrors.empty(); }
};

// The first problem of the rules as one line naming the key and the value
// ("" when there is none): a wildcard that does not compile, a cron text
// that does not parse or never fires, a mirror name that is empty, holds a
// "/" or "..", or is given twice, a URL that is none or carries a password,
// a schedule's branch that could pose as an option.
std::string Check(const Rules& rules);

// Whether a branch name of a schedule may reach git: not empty, no leading
// "-" or "/", no "..", no control bytes.
bool SafeBranch(const std::string& name);

}  // namespace vornake::trigger
