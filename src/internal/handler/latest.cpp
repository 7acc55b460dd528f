// What a branch's newest builds show to dashboards and download scripts: a
// status badge of its latest finished build, and the artifacts of its
// newest successful one under a stable URL. Both are asked for as suffixes
// of the branch's path, so a branch with slashes in its name needs nothing
// escaped.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/checksum/checksum.h"
#include "internal/db/db.h"
#include "internal/handler/detail.h"
#include "internal/handler/outputs.h"
#include "internal/handler/paths.h"
#include "internal/handler/reply.h"
#include "sqon/sqon.h"

namespace vornake::handler::detail {

namespace {

constexpr std::string_view kBadge = "/badge.svg";
constexpr std::string_view kLatestDownload = "/latest/artifacts/download";
constexpr std::string_view kLatestArchive = "/latest/artifacts/archive";

// The newest task of the branch in one of `statuses` (an SQL list of
// literals), by end time; optionally only those built with `args`.
std::optional<sqon::Record> newest(const std::string& repo, const std::string& branch,
                                   std::string_view statuses, const std::optional<std::string>& args) {
  std::string sql =
      "SELECT id, status FROM builds WHERE repo=? AND branch=? AND status IN (" + std::string(statuses) + ")";
  if (args) {
    sql += " AND args=? ORDER BY finished_at DESC, id DESC LIMIT 1";
    return sqon::QueryRow(*env().DB, sql, repo, branch, *args);
  }
  sql += " ORDER BY finished_at DESC, id DESC LIMIT 1";
  return sqon::QueryRow(*env().DB, sql, repo, branch);
}

// Widths of Verdana 11px, which badges are drawn in, roughly: enough that the
// text fits its box in every browser.
int textWidth(std::string_view text) {
  int w = 0;
  for (const char c : text)
    w += (c == 'i' || c == 'l' || c == 't' || c == 'f' || c == 'j' || c == 'r') ? 4 : 7;
  return w;
}

std::string badgeSvg(std::string_view label, std::string_view value, std::string_view color) {
  const int lw = textWidth(label) + 10, vw = textWidth(value) + 10, total = lw + vw;
  char svg[2048];
  std::snprintf(
      svg, sizeof svg,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"20\" role=\"img\" "
      "aria-label=\"%.*s: %.*s\">"
      "<title>%.*s: %.*s</title>"
      "<linearGradient id=\"s\" x2=\"0\" y2=\"100%%\"><stop offset=\"0\" stop-color=\"#bbb\" "
      "stop-opacity=\".1\"/><stop offset=\"1\" stop-opacity=\".1\"/></linearGradient>"
      "<clipPath id=\"r\"><rect width=\"%d\" height=\"20\" rx=\"3\" fill=\"#fff\"/></clipPath>"
      "<g clip-path=\"url(#r)\"><rect width=\"%d\" height=\"20\" fill=\"#555\"/>"
      "<rect x=\"%d\" width=\"%d\" height=\"20\" fill=\"%.*s\"/>"
      "<rect width=\"%d\" height=\"20\" fill=\"url(#s)\"/></g>"
      "<g fill=\"#fff\" text-anchor=\"middle\" font-family=\"Verdana,Geneva,DejaVu Sans,sans-serif\" "
      "font-size=\"11\">"
      "<text x=\"%d\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">%.*s</text>"
      "<text x=\"%d\" y=\"14\">%.*s</text>"
      "<text x=\"%d\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">%.*s</text>"
      "<text x=\"%d\" y=\"14\">%.*s</text></g></svg>\n",
      total, int(label.size()), label.data(), int(value.size()), value.data(), int(label.size()),
      label.data(), int(value.size()), value.data(), total, lw, lw, vw, int(color.size()), color.data(),
      total, lw / 2, int(label.size()), label.data(), lw / 2, int(label.size()), label.data(), lw + vw / 2,
      int(value.size()), value.data(), lw + vw / 2, int(value.size()), value.data());
  return svg;
}

std::string_view colorOf(std::string_view status) {
  if (status == db::StatusSuccess) return "#4c1";
  if (status == db::StatusFailed) return "#e05d44";
  return "#9f9f9f";
}

Result badge(Args& a, const std::string& repo, const std::string& branch, net::ResponseWriter& w,
             net::Request& r) {
  std::optional<std::string> args;
  if (a.Has("args")) args = Get<std::string>(a, "args");
  const auto row = newest(repo, branch, "'success','failed','cancelled'", args);
  const std::string status = row && !row->empty() ? row->Str("status") : "unknown";
  const std::string svg = badgeSvg("build", status, colorOf(status));
  checksum::Sha256 h;
  h.Update(svg);
  const std::string etag = "\"" + checksum::Hex(h.Final()).substr(0, 32) + "\"";
  auto& head = w.Header();
  head.Set("Content-Type", "image/svg+xml");
  // Forge pages cache images hard; the badge must be asked for again.
  head.Set("Cache-Control", "no-cache");
  head.Set("ETag", etag);
  if (r.Header().Get("If-None-Match") == etag) {
    w.WriteHeader(304);
    return nullptr;
  }
  w.WriteHeader(200);
  try {
    w.Write(svg);
  } catch (const net::Failure&) {
  }
  return nullptr;
}

Result latest(Args& a, const std::string& repo, const std::string& branch, bool archive,
              net::ResponseWriter& w, net::Request& r) {
  const auto row = newest(repo, branch, "'success'", std::nullopt);
  if (!row || row->empty()) return refuse(404, texts::NoSuccessfulBuild);
  const std::int64_t id = row->Int("id");
  w.Header().Set("X-Vornake-Task", std::to_string(id));
  if (archive) return serveArchive(id, w);
  if (!a.Has("path")) return refuse(400, texts::MissingPath);
  return serveArtifact(id, Get<std::string>(a, "path"), w, r);
}

}  // namespace

bool branchSuffix(Args& a, const std::string& repo, const std::string& branchPath, net::ResponseWriter& w,
                  net::Request& r, Result& out) {
  std::string_view suffix;
  for (const auto s : {kBadge, kLatestDownload, kLatestArchive}) {
    if (branchPath.size() > s.size() && std::string_view(branchPath).ends_with(s)) suffix = s;
  }
  if (suffix.empty()) return false;
  const std::string branch = branchPath.substr(0, branchPath.size() - suffix.size());
  if (!repoPath(repo).second) {
    out = refuse(404, texts::RepoNotFound);
  } else if (!safeBranch(branch)) {
    out = refuse(400, texts::InvalidBranch);
  } else if (suffix == kBadge) {
    out = badge(a, repo, branch, w, r);
  } else {
    out = latest(a, repo, branch, suffix == kLatestArchive, w, r);
  }
  return true;
}

}  // namespace vornake::handler::detail
