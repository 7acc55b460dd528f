/*
 * Implements each vornakectl command as a function that reads an Invocation's positional arguments
 * and options, makes one or more service calls through Client, prints the reply as text or JSON,
 * and returns an Exit value. Commands() is a static table that binds each name to its synopsis,
 * help text, argument counts, accepted options and run function. FindCommand looks names up in
 * that table, and TakesValue tells the command-line reader which options consume a value. Refused,
 * Unreachable and UsageError are not caught here; they propagate to the caller. build and logs
 * pass following to FollowTask, and artifacts passes downloading to DownloadArtifacts.
 */
#include "vornakectl/commands.h"

#include <unistd.h>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <cstdio>

#include "vornakectl/artifacts.h"
#include "vornakectl/follow.h"

namespace vornakectl {

namespace {

// Pretty-prints with a four-space indent to standard output, then adds the newline the writer
// leaves out.
void printJson(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
  w.SetIndent(' ', 4);
  v.Accept(w);
  std::fwrite(buf.GetString(), 1, buf.GetSize(), stdout);
  std::fputc('\n', stdout);
}

// A string member is returned as is and an int64 member in decimal. A missing member, a
// non-object, or any other type (null, bool, double, array) gives an empty string, so a table cell
// or status field stays blank instead of throwing.
std::string text(const rapidjson::Value& obj, const char* member) {
  if (!obj.IsObject()) return {};
  const auto it = obj.FindMember(member);
  if (it == obj.MemberEnd()) return {};
  if (it->value.IsString()) return it->value.GetString();
  if (it->value.IsInt64()) return std::to_string(it->value.GetInt64());
  return {};
}

// A task number as the service takes it: digits only, greater than 0.
std::int64_t taskId(const std::string& s) {
  // Allowing at most 18 digits keeps stoll below the int64 limit, so it cannot throw out_of_range.
  // "", "0" and "000" are rejected, while "007" passes and becomes 7.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos ||
      std::stoll(s) == 0)
    throw UsageError("not a task id: " + s);
  return std::stoll(s);
}

// Each "/"-separated part escaped alone: a branch name's slashes are part of the path.
std::string escapePath(Client& c, const std::string& branch) {
  // Example: "feature/a b" becomes Escape("feature") + "/" + Escape("a b"). When find returns
  // npos, substr clamps the length and takes the rest. A trailing slash leaves an escaped empty
  // part after it.
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = branch.find('/', start);
    out += c.Escape(branch.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

std::string buildPath(std::int64_t id) {
  return "/api/builds/" + std::to_string(id);
}

// The final status goes to standard error so it never mixes into a log copied to stdout; ExitFor
// maps it to 0, 1 or 2.
int endWith(std::int64_t id, const std::string& status) {
  std::fprintf(stderr, "task %lld: %s\n", static_cast<long long>(id), status.c_str());
  return ExitFor(status);
}

int runBuild(Client& c, const Invocation& in) {
  // args[0..2] always exist because the build entry demands exactly three arguments. Each value is
  // escaped on its own, so an '&' or '=' inside it cannot start another form field.
  std::string form =
      "repo=" + c.Escape(in.args[0]) + "&branch=" + c.Escape(in.args[1]) + "&commit=" + c.Escape(in.args[2]);
  if (const auto args = in.Value("args")) form += "&args=" + c.Escape(*args);
  if (const auto memo = in.Value("memo")) form += "&memo=" + c.Escape(*memo);
  const Envelope e = c.Call("POST", "/api/builds", form);
  // A 200 envelope that lacks an integer id is still reported as Refused with code 200, which main
  // turns into exit status 3.
  if (!e.Data().IsObject() || !e.Data().HasMember("id") || !e.Data()["id"].IsInt64())
    throw Refused(200, "no task id in the reply");
  const std::int64_t id = e.Data()["id"].GetInt64();
  const bool follow = in.Has("follow");
  // With the log on standard output, the id goes where it does not mix into it.
  std::fprintf(follow ? stderr : stdout, follow ? "task %lld\n" : "%lld\n", static_cast<long long>(id));
  // Flushing here lets the printed id reach a pipe before a possibly long --wait begins.
  std::fflush(stdout);
  // --wait alone follows with a null stream, so only the status is polled and no log is copied.
  if (!follow && !in.Has("wait")) return kOk;
  return endWith(id, FollowTask(c, id, follow ? stdout : nullptr));
}

int runLogs(Client& c, const Invocation& in) {
  const std::int64_t id = taskId(in.args[0]);
  if (in.Has("follow")) return endWith(id, FollowTask(c, id, stdout));
  Request req;
  req.target = buildPath(id) + "/log";
  req.longTransfer = true;
  // The log streams through; a refusal is kept to be read as one.
  std::string refusal;
  // The sink receives the complete head with every piece, so each piece is routed by status and
  // content type: only a 200 reply that is not JSON is the log itself.
  req.sink = [&](const Response& h, std::string_view piece) {
    if (h.status == 200 && !h.IsJson()) {
      std::fwrite(piece.data(), 1, piece.size(), stdout);
    } else {
      refusal.append(piece);
    }
  };
  Response r = c.Do(req);
  // The kept body is given to Envelope only so that a refusal throws Refused; an envelope whose
  // code is 200 is built, discarded, and the command ends with kOk.
  if (r.status != 200 || r.IsJson()) {
    r.body = std::move(refusal);
    static_cast<void>(Envelope(r));
  }
  return kOk;
}

int runStatus(Client& c, const Invocation& in) {
  const Envelope e = c.Call("GET", buildPath(taskId(in.args[0])));
  const auto& d = e.Data();
  if (in.Has("json")) {
    printJson(d);
    return kOk;
  }
  // Members absent from the record add empty strings between the spaces; started and finished are
  // appended only when non-empty.
  std::string line = text(d, "id") + " " + text(d, "status") + " " + text(d, "repo") + " " +
                     text(d, "branch") + " " + text(d, "commit") + " created " + text(d, "created");
  if (const auto s = text(d, "started"); !s.empty()) line += " started " + s;
  if (const auto f = text(d, "finished"); !f.empty()) line += " finished " + f;
  std::printf("%s\n", line.c_str());
  return kOk;
}

std::size_t width(const std::string& s) {
  std::size_t n = 0;
  // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes and
  // counts as one column.
  for (const unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

int runList(Client& c, const Invocation& in) {
  std::string query;
  // Every repeated option becomes its own parameter, e.g. --status failed --status cancelled gives
  // "?status=failed&status=cancelled"; the first parameter gets '?', the rest '&'.
  for (const char* name : {"status", "repo", "branch", "start", "end", "page", "limit", "sort"}) {
    for (const auto& v : in.Values(name))
      query += std::string(query.empty() ? "?" : "&") + name + "=" + c.Escape(v);
  }
  // --asc is a flag, so it is sent as the parameter desc=false.
  if (in.Has("asc")) query += std::string(query.empty() ? "?" : "&") + "desc=false";
  const Envelope e = c.Call("GET", "/api/builds" + query);
  const auto& d = e.Data();
  if (in.Has("json")) {
    printJson(d);
    return kOk;
  }
  static const std::vector<std::pair<const char*, const char*>> columns{
      {"ID", "id"},         {"STATUS", "status"},   {"REPO", "repo"}, {"BRANCH", "branch"},
      {"COMMIT", "commit"}, {"CREATED", "created"}, {"MEMO", "memo"}};
  // Row 0 holds the titles so that column widths cover them too; a reply without a "list" array
  // prints only this header.
  std::vector<std::vector<std::string>> rows{{}};
  for (const auto& [title, member] : columns) rows[0].push_back(title);
  if (d.IsObject() && d.HasMember("list") && d["list"].IsArray()) {
    for (const auto& task : d["list"].GetArray()) {
      rows.emplace_back();
      for (const auto& [title, member] : columns) rows.back().push_back(text(task, member));
    }
  }
  std::vector<std::size_t> widths(columns.size());
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads every cell but the last to its column width plus two spaces; with widths[0] = 5, the
      // id "12" is followed by 5 spaces. An empty MEMO leaves padding that the next loop strips.
      if (i + 1 < row.size()) line += std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
  return kOk;
}

int runCancel(Client& c, const Invocation& in) {
  c.Call("POST", buildPath(taskId(in.args[0])) + "/cancel");
  return kOk;
}

int runRemove(Client& c, const Invocation& in) {
  c.Call("DELETE", buildPath(taskId(in.args[0])));
  return kOk;
}

int runArtifacts(Client& c, const Invocation& in) {
  const std::string dir = in.Value("output").value_or(".");
  // The progress bar is requested only when isatty reports standard error as a terminal.
  const Downloaded d = DownloadArtifacts(c, taskId(in.args[0]), dir, ::isatty(STDERR_FILENO) == 1, stdout);
  // A checksum mismatch outranks a refused file: exit 1 is chosen before 3.
  if (d.mismatched > 0) return kFailed;
  return d.skipped > 0 ? kRefused : kOk;
}

int printNames(const Envelope& e) {
  // Non-array data prints nothing, and non-string elements are skipped.
  if (!e.Data().IsArray()) return kOk;
  for (const auto& v : e.Data().GetArray())
    if (v.IsString()) std::printf("%s\n", v.GetString());
  return kOk;
}

int runRepos(Client& c, const Invocation&) {
  return printNames(c.Call("GET", "/api/repos"));
}

int runBranches(Client& c, const Invocation& in) {
  return printNames(c.Call("GET", "/api/repos/" + c.Escape(in.args[0]) + "/branches"));
}

int runCommits(Client& c, const Invocation& in) {
  // The repository name is escaped whole, while the branch keeps its slashes as path separators.
  std::string target = "/api/repos/" + c.Escape(in.args[0]) + "/branches/" + escapePath(c, in.args[1]);
  if (const auto count = in.Value("count")) target += "?count=" + c.Escape(*count);
  const Envelope e = c.Call("GET", target);
  if (in.Has("json")) {
    printJson(e.Data());
    return kOk;
  }
  if (!e.Data().IsArray()) return kOk;
  for (const auto& commit : e.Data().GetArray())
    std::printf("%s  %s  %s\n", text(commit, "hash").c_str(), text(commit, "time").c_str(),
                text(commit, "msg").c_str());
  return kOk;
}

}  // namespace

std::optional<std::string> Invocation::Value(const std::string& name) const {
  // With a repeated option, multimap::find may return any of the equal entries; Values returns all
  // of them in insertion order.
  const auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Invocation::Values(const std::string& name) const {
  std::vector<std::string> out;
  for (auto [it, end] = options.equal_range(name); it != end; ++it) out.push_back(it->second);
  return out;
}

// Names missing from this list are flags, stored with an empty value; main rejects "--flag=value"
// and demands a value for every listed name.
bool TakesValue(std::string_view name) {
  for (const std::string_view v : {"url", "token", "token-file", "args", "memo", "output", "status", "repo",
                                   "branch", "start", "end", "page", "limit", "sort", "count"})
    if (name == v) return true;
  return false;
}

const std::vector<Command>& Commands() {
  // Built on first call and never changed afterwards, so the pointers FindCommand returns stay
  // valid for the whole process. Option lists leave out url, token and token-file, which main
  // accepts for every command.
  static const std::vector<Command> commands{
      {"build",
       "REPO BRANCH COMMIT [--args TEXT] [--memo TEXT] [--wait] [--follow]",
       "Queues a build of COMMIT (a full or abbreviated hash, or a tag) on BRANCH of REPO and prints\n"
       "the task id. --args is passed to the build script, --memo is free text.\n"
       "--wait waits for the build to end; --follow also copies its log to standard output as it\n"
       "grows (the id then goes to standard error). Both end with the build: exit status 0 on\n"
       "success, 1 failed, 2 cancelled.",
       3,
       3,
       {"args", "memo", "wait", "follow"},
       runBuild},
      {"logs",
       "ID [-f]",
       "Writes the task's build log to standard output; -f (--follow) keeps copying it as it grows\n"
       "until the build ends, and exits as build --follow does.",
       1,
       1,
       {"follow"},
       runLogs},
      {"status",
       "ID [--json]",
       "Prints one line: id, status, repository, branch, commit and times; --json the record.",
       1,
       1,
       {"json"},
       runStatus},
      {"list",
       "[--status S]... [--repo R]... [--branch B]... [--start T] [--end T] [--page N] [--limit N]\n"
       "            [--sort created|repo|branch] [--asc] [--json]",
       "Prints the tasks as a table, newest first; the options filter, page and sort as the list\n"
       "endpoint does (times as YYYY-MM-DD[ HH:MM:SS]). --json prints the page as the service sends it.",
       0,
       0,
       {"status", "repo", "branch", "start", "end", "page", "limit", "sort", "asc", "json"},
       runList},
      {"cancel", "ID", "Cancels a queued or running task.", 1, 1, {}, runCancel},
      {"rm", "ID", "Deletes a finished task with its log and artifacts.", 1, 1, {}, runRemove},
      {"artifacts",
       "ID [-o DIR]",
       "Downloads every artifact of the task into DIR (default: the current directory), keeping\n"
       "their paths, and checks each against its SHA-256. Prints \"<sha256>  <path>\" per file (the\n"
       "form sha256sum -c reads). Exit status 1 when a file does not match (it is not kept), 3 when\n"
       "the service refused one. A progress bar is drawn when standard error is a terminal.",
       1,
       1,
       {"output"},
       runArtifacts},
      {"repos", "", "Prints the repository names, one a line.", 0, 0, {}, runRepos},
      {"branches", "REPO", "Prints the branches of REPO, one a line.", 1, 1, {}, runBranches},
      {"commits",
       "REPO BRANCH [--count N] [--json]",
       "Prints the newest commits of BRANCH: hash, time and subject.",
       2,
       2,
       {"count", "json"},
       runCommits},
  };
  return commands;
}

// Linear search over the table; returns null for an unknown name.
const Command* FindCommand(std::string_view name) {
  for (const auto& c : Commands())
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace vornakectl
