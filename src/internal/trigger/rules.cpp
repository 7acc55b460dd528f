/*
 * Validates the trigger configuration: Check walks push rules, schedules and mirrors in that order
 * and returns the first problem as a formatted line, or "" when all pass. Wildcards go through
 * textmatch::Compile, cron texts through Cron::Parse and Cron::Next, and mirror URLs through
 * checkURL. hasControlBytes is shared by the name and URL checks.
 */
#include "internal/trigger/rules.h"

#include <set>

#include "dyn/format.h"
#include "internal/trigger/cron.h"
#include "textmatch/textmatch.h"

namespace vornake::trigger {

namespace {

bool hasControlBytes(const std::string& text) {
  // Bytes are read unsigned, so UTF-8 bytes of 0x80 and above pass, while tabs and newlines count
  // as control bytes.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string checkWildcard(const char* key, const std::string& pattern) {
  if (pattern.empty()) return dyn::Sprintf("config: %s: empty wildcard", key);
  if (auto c = textmatch::Compile(pattern); !c.matcher)
    return dyn::Sprintf("config: %s: %q: %s", key, pattern, c.error);
  return "";
}

// What git accepts as a remote: scp-like "user@host:path", or a URL of a
// scheme it knows. A password in the URL would sit in clear in the
// configuration, the process list and the service log: refused.
std::string checkURL(const std::string& url) {
  // A leading '-' is refused here, as it is in branch and mirror names.
  if (url.empty() || url.starts_with("-") || hasControlBytes(url)) return "not a git URL";
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) {
    const auto colon = url.find(':');
    const auto slash = url.find('/');
    // Without "://", a colon is needed after a non-empty host part with no '/' before it:
    // "git@host:repo.git" passes, but "./a:b" and ":x" do not.
    if (colon == std::string::npos || colon == 0 || (slash != std::string::npos && slash < colon))
      return "not a git URL";
    return "";
  }
  const std::string s = url.substr(0, scheme);
  static const std::set<std::string> schemes{"https", "http", "ssh", "git", "file"};
  if (!schemes.contains(s)) return "not a git URL (scheme " + s + ")";
  const std::string rest = url.substr(scheme + 3);
  const auto at = rest.find('@');
  const auto pathStart = rest.find('/');
  if (at != std::string::npos && (pathStart == std::string::npos || at < pathStart) &&
      rest.substr(0, at).find(':') != std::string::npos)
    return "a password in the URL is refused (use ssh_key or a credential helper)";
  if (s != "file" && (rest.empty() || rest.starts_with("/"))) return "not a git URL (no host)";
  return "";
}

}  // namespace

bool SafeBranch(const std::string& name) {
  return !name.empty() && name[0] != '-' && name[0] != '/' && name.find("..") == std::string::npos &&
         !hasControlBytes(name);
}

std::string Check(const Rules& rules) {
  for (const auto& r : rules.push) {
    if (auto e = checkWildcard("triggers.repo", r.repo); !e.empty()) return e;
    bool any = false;
    for (std::size_t i = 0; i < r.branches.size();) {
      const auto start = r.branches.find_first_not_of(" \t", i);
      if (start == std::string::npos) break;
      // Branch wildcards are split on spaces and tabs, like cron fields; a list of blanks only
      // leaves any false.
      const auto end = std::min(r.branches.find_first_of(" \t", start), r.branches.size());
      if (auto e = checkWildcard("triggers.branches", r.branches.substr(start, end - start)); !e.empty())
        return e;
      any = true;
      i = end;
    }
    if (!any) return dyn::Sprintf("config: triggers.branches: empty for repo %q", r.repo);
  }
  for (const auto& s : rules.schedules) {
    if (s.repo.empty() || s.repo.find('/') != std::string::npos || s.repo == "." || s.repo == "..")
      return dyn::Sprintf("config: schedules.repo: %q is no repository name", s.repo);
    if (!SafeBranch(s.branch))
      return dyn::Sprintf("config: schedules.branch: %q is no branch name", s.branch);
    std::string why;
    const auto cron = Cron::Parse(s.cron, &why);
    if (!cron) return dyn::Sprintf("config: schedules.cron: %q: %s", s.cron, why);
    // A text such as "0 0 30 2 *" parses but has no time within five years of now.
    if (!cron->Next(std::time(nullptr)))
      return dyn::Sprintf("config: schedules.cron: %q never comes", s.cron);
  }
  std::set<std::string> names;
  for (const auto& m : rules.mirrors) {
    if (m.name.empty() || m.name == "." || m.name.find('/') != std::string::npos ||
        m.name.find("..") != std::string::npos || m.name.starts_with(".") || m.name.starts_with("-") ||
        hasControlBytes(m.name))
      return dyn::Sprintf("config: mirrors.name: %q is no repository name", m.name);
    // insert reports false for a name already seen.
    if (!names.insert(m.name).second) return dyn::Sprintf("config: mirrors.name: %q is given twice", m.name);
    if (auto why = checkURL(m.url); !why.empty())
      return dyn::Sprintf("config: mirrors.url of %s: %s", m.name, why);
    // Intervals are in milliseconds, so 1000 is one second.
    if (m.interval.count() < 1000) return dyn::Sprintf("config: mirrors.interval of %s: under 1s", m.name);
  }
  return "";
}

}  // namespace vornake::trigger
