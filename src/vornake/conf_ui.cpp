// The keys the web UI reads: the failure pattern that marks a log's first
// failing line, and the template of a commit's link at the forge.
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "tov/tov.h"
#include "vornake/conf.h"

namespace vornake {

namespace {

// The browser runs the same pattern with JavaScript's RegExp, so only the
// syntax both engines read alike is accepted: RE2's flag groups, named
// groups, \A \z \Q..\E \C \p \P \x{..} and [[:class:]] would be refused by
// the browser or read there as plain letters.
std::string jsIncompatibility(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (std::string_view("AzQECpP").find(next) != std::string_view::npos) return std::string("\\") + next;
      if (next == 'x' && i + 1 < pattern.size() && pattern[i + 1] == '{') return "\\x{";
      continue;
    }
    if (c == '(' && pattern.substr(i).starts_with("(?") && !pattern.substr(i).starts_with("(?:")) return "(?";
    if (pattern.substr(i).starts_with("[[:")) return "[[:";
  }
  return {};
}

void checkFailurePattern(const std::string& pattern) {
  if (pattern.empty()) throw tov::Errorf("config: failure_pattern: must not be empty");
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) throw tov::Errorf("config: failure_pattern %q: %s", pattern, re.error());
  if (const std::string bad = jsIncompatibility(pattern); !bad.empty())
    throw tov::Errorf("config: failure_pattern %q: %s is not read alike by RE2 and the browser", pattern,
                      bad);
}

bool isWebTemplate(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// A link the UI builds from the template and puts in a page: only http(s),
// and it must name the commit, or every build would link the same page.
void checkCommitURL(const std::string& url) {
  if (url.empty()) return;
  if (!isWebTemplate(url) || url.find_first_of(" \t\r\n\"<>") != std::string::npos)
    throw tov::Errorf("config: commit_url %s: not an http:// or https:// URL template", url);
  if (url.find("{commit}") == std::string::npos)
    throw tov::Errorf("config: commit_url %s: has no {commit} to put the commit's hash in", url);
}

std::string scalarOf(const YAML::Node& doc, const char* key, std::string fallback) {
  const YAML::Node node = doc[key];
  if (!node || node.IsNull()) return fallback;
  if (!node.IsScalar()) throw tov::Errorf("config: %s: must be a single text", key);
  return node.Scalar();
}

}  // namespace

void DecodeUIKeys(const YAML::Node& doc, Config& config) {
  config.FailurePattern = scalarOf(doc, "failure_pattern", config.FailurePattern);
  config.CommitURL = scalarOf(doc, "commit_url", config.CommitURL);
  checkFailurePattern(config.FailurePattern);
  checkCommitURL(config.CommitURL);
}

}  // namespace vornake
