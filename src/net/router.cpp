/*
 * Maps request paths to handlers through patterns built from literal segments, single-segment
 * wildcards and a final multi-segment part. Handle parses each pattern and compares it with every
 * registered one, rejecting equivalent or partly overlapping pairs. It inserts the new pattern
 * ahead of the first one it is more specific than. Match then takes the first entry in that order
 * whose segments fit the cleaned path, and redirects paths that are not clean or that lack a
 * trailing slash an exact pattern has. A reader-shared mutex guards the table.
 */
#include "net/router.h"

#include <algorithm>

#include "net/url.h"

namespace net {
namespace {

struct Segment {
  enum Kind { literal, wild, multi } kind;
  std::string text;  // the literal (decoded) or the wildcard name ("" for a plain trailing slash)
};

struct Pattern {
  std::string text;
  std::vector<Segment> segments;
  // Patterns such as "/a/" or "/a/{rest...}" are the only ones that can match paths with more
  // segments than they have.
  bool endsInMulti() const { return !segments.empty() && segments.back().kind == Segment::multi; }
};

Failure invalidPattern(std::string_view pattern, std::string_view why) {
  return Failure("net: invalid pattern \"" + std::string(pattern) + "\": " + std::string(why));
}

bool isIdentifier(std::string_view s) {
  // A name may not start with a digit; besides ASCII letters, digits and underscore, any byte from
  // 0x80 up is accepted.
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c >= 0x80;
  });
}

Pattern parsePattern(std::string_view text) {
  if (text.empty() || text.front() != '/') throw invalidPattern(text, "must begin with '/'");
  // A pattern must already be in the form CleanURLPath gives, the same form Match cleans request
  // paths into before looking them up.
  if (CleanURLPath(text) != text) throw invalidPattern(text, "not a clean path");
  Pattern p{std::string(text), {}};
  std::string_view rest = text.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    // For example, "/a/{id}/" becomes literal "a", wildcard "id" and an unnamed multi segment,
    // while "/" alone is one unnamed multi segment that fits every path.
    if (seg.empty()) {
      p.segments.push_back({Segment::multi, ""});  // trailing slash: the subtree
      break;
    }
    if (seg.front() == '{') {
      if (seg.back() != '}') throw invalidPattern(text, "bad wildcard segment (must end with '}')");
      std::string_view name = seg.substr(1, seg.size() - 2);
      Segment::Kind kind = Segment::wild;
      if (name.ends_with("...")) {
        if (!last) throw invalidPattern(text, "{...} wildcard not at end");
        name.remove_suffix(3);
        kind = Segment::multi;
      }
      if (!isIdentifier(name)) throw invalidPattern(text, "bad wildcard name \"" + std::string(name) + "\"");
      for (const auto& s : p.segments) {
        // Literal texts may repeat; only wildcard names must be unique, since each becomes a path
        // value.
        if (s.kind != Segment::literal && s.text == name) {
          throw invalidPattern(text, "duplicate wildcard name \"" + std::string(name) + "\"");
        }
      }
      p.segments.push_back({kind, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        throw invalidPattern(text, "bad wildcard segment (must start with '{')");
      }
      // Literals are stored decoded, and matchEntry decodes escaped request segments before
      // comparing them.
      auto decoded = PathUnescape(seg);
      if (!decoded) throw invalidPattern(text, "bad escape");
      p.segments.push_back({Segment::literal, std::move(*decoded)});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return p;
}

// How the path sets of two patterns relate.
enum class Relation { equivalent, moreGeneral, moreSpecific, disjoint, overlaps };

Relation inverse(Relation r) {
  if (r == Relation::moreGeneral) return Relation::moreSpecific;
  if (r == Relation::moreSpecific) return Relation::moreGeneral;
  return r;
}

// Folds the relation of the next segment pair into that of the segments so far. Equivalent changes
// nothing and disjoint is final. A pattern more general on one segment but more specific on
// another overlaps, as "/{x}/b" does with "/a/{y}".
Relation combine(Relation r1, Relation r2) {
  switch (r1) {
    case Relation::equivalent:
      return r2;
    case Relation::disjoint:
      return Relation::disjoint;
    case Relation::overlaps:
      return r2 == Relation::disjoint ? Relation::disjoint : Relation::overlaps;
    default:
      if (r2 == Relation::equivalent) return r1;
      if (r2 == inverse(r1)) return Relation::overlaps;
      return r2;
  }
}

Relation compareSegments(const Segment& a, const Segment& b) {
  if (a.kind == Segment::multi && b.kind == Segment::multi) return Relation::equivalent;
  if (a.kind == Segment::multi) return Relation::moreGeneral;
  if (b.kind == Segment::multi) return Relation::moreSpecific;
  if (a.kind == Segment::wild && b.kind == Segment::wild) return Relation::equivalent;
  if (a.kind == Segment::wild) return Relation::moreGeneral;
  if (b.kind == Segment::wild) return Relation::moreSpecific;
  return a.text == b.text ? Relation::equivalent : Relation::disjoint;
}

Relation comparePatterns(const Pattern& a, const Pattern& b) {
  const auto& sa = a.segments;
  const auto& sb = b.segments;
  // Without a final multi segment a pattern matches only paths of its own length, so different
  // lengths share no path.
  if (sa.size() != sb.size() && !a.endsInMulti() && !b.endsInMulti()) return Relation::disjoint;
  Relation rel = Relation::equivalent;
  std::size_t n = std::min(sa.size(), sb.size());
  for (std::size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegments(sa[i], sb[i]));
    if (rel == Relation::disjoint) return rel;
  }
  if (sa.size() == sb.size()) return rel;
  // The shorter pattern can only cover the longer one's extra segments with
  // its final multi segment.
  if (sa.size() < sb.size() && a.endsInMulti()) return combine(rel, Relation::moreGeneral);
  if (sb.size() < sa.size() && b.endsInMulti()) return combine(rel, Relation::moreSpecific);
  // Reached when only the longer pattern ends in a multi segment. "/a" and "/a/{x...}" share no
  // path, because the multi segment needs a segment at its place.
  return Relation::disjoint;
}

std::string decodeSegment(std::string_view seg) {
  if (seg.find('%') == std::string_view::npos) return std::string(seg);
  auto decoded = PathUnescape(seg);
  return decoded ? std::move(*decoded) : std::string(seg);
}

// The segments of a clean escaped path: "/a/b/" -> {"a", "b", ""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  std::string_view rest = path.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

struct Entry {
  Pattern pattern;
  std::shared_ptr<Handler> handler;
};

struct Found {
  const Entry* entry = nullptr;
  std::vector<std::pair<std::string, std::string>> values;
  bool exact = false;  // the path is the pattern's own, not merely inside its subtree
};

bool matchEntry(const Entry& e, std::string_view path, const std::vector<std::string_view>& segs,
                Found& out) {
  const auto& ps = e.pattern.segments;
  std::vector<std::pair<std::string, std::string>> values;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const Segment& s = ps[i];
    if (s.kind == Segment::multi) {
      // The multi segment needs a segment at its place, which may be empty: "/a/" matches "/a/"
      // and "/a/x/y" but not "/a".
      if (i >= segs.size()) return false;
      // The rest starts at segs[i] and runs to the end of the path.
      std::string_view rest = path.substr(static_cast<std::size_t>(segs[i].data() - path.data()));
      if (!s.text.empty()) values.emplace_back(s.text, decodeSegment(rest));
      // An unnamed trailing slash is exact only for the path ending at it, so "/a/" against "/a/x"
      // is a subtree match. Match still serves that match but does not count it when deciding on a
      // slash redirect.
      out.exact = !s.text.empty() || rest.empty();
      out.entry = &e;
      out.values = std::move(values);
      return true;
    }
    // Wildcards and literals never match an empty segment, so "/a/{id}" does not match "/a/".
    if (i >= segs.size() || segs[i].empty()) return false;
    if (s.kind == Segment::literal) {
      // Only an escaped segment can differ from the literal in its bytes
      // and still equal it; decoding every mismatch cost an allocation for
      // each pattern a request was tried against.
      if (segs[i] != s.text &&
          (segs[i].find('%') == std::string_view::npos || decodeSegment(segs[i]) != s.text))
        return false;
    } else {
      values.emplace_back(s.text, decodeSegment(segs[i]));
    }
  }
  // Without a multi segment, the path must have exactly as many segments as the pattern.
  if (segs.size() != ps.size()) return false;
  out.exact = true;
  out.entry = &e;
  out.values = std::move(values);
  return true;
}

class RedirectTo : public Handler {
 public:
  explicit RedirectTo(std::string url) : url_(std::move(url)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { Redirect(w, r, url_, 301); }

 private:
  std::string url_;
};

class BadRequest : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.ProtoMinor() >= 1) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
  }
};

}  // namespace

struct Router::Impl {
  mutable std::shared_mutex mutex;
  // Kept so that a more specific pattern always comes before a more general
  // one: the first entry that matches a path is the most specific match.
  std::vector<std::unique_ptr<Entry>> ordered;
  std::vector<std::string> registered;
  std::shared_ptr<Handler> notFound = MakeHandler(NotFound);
  std::shared_ptr<Handler> badRequest = std::make_shared<BadRequest>();

  Found find(std::string_view path) const {
    auto segs = splitPath(path);
    Found found;
    // matchEntry writes found only on success, so one Found is reused across entries and the first
    // fitting entry wins, exact or not.
    for (const auto& e : ordered) {
      if (matchEntry(*e, path, segs, found)) return found;
    }
    return {};
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  if (!handler) throw Failure("net: nil handler for pattern \"" + std::string(pattern) + "\"");
  // The pattern is parsed before the lock is taken, so an invalid pattern throws without touching
  // the table.
  auto entry = std::make_unique<Entry>(Entry{parsePattern(pattern), std::move(handler)});
  std::unique_lock lock(impl_->mutex);
  auto& ordered = impl_->ordered;
  auto insertAt = ordered.end();
  for (auto it = ordered.begin(); it != ordered.end(); ++it) {
    Relation rel = comparePatterns(entry->pattern, (*it)->pattern);
    // A conflict throws before the insert, leaving the table unchanged.
    if (rel == Relation::equivalent || rel == Relation::overlaps) {
      throw Failure("pattern " + entry->pattern.text + " conflicts with pattern " + (*it)->pattern.text);
    }
    // The new entry goes ahead of the first existing entry it is more specific than, or last when
    // there is none. With "/a/" registered, "/a/b" lands before it.
    if (rel == Relation::moreSpecific && insertAt == ordered.end()) insertAt = it;
  }
  ordered.insert(insertAt, std::move(entry));
  impl_->registered.emplace_back(pattern);
}

Router::Route Router::Match(const Request& r) const {
  std::shared_lock lock(impl_->mutex);
  const std::string& escaped = r.EscapedPath();
  if (escaped.empty() || escaped.front() != '/') return {impl_->badRequest, "", {}, true};
  const std::string cleaned = CleanURLPath(escaped);
  const std::string query = r.RawQuery().empty() ? "" : "?" + r.RawQuery();
  Found found = impl_->find(cleaned);
  // For example, with only "/docs/" registered, "/docs" matches nothing while "/docs/" matches
  // exactly, so the client gets a 301 to "/docs/" with its query kept.
  if (!(found.entry && found.exact) && cleaned.back() != '/') {
    Found slashed = impl_->find(cleaned + "/");
    if (slashed.entry && slashed.exact) {
      return {std::make_shared<RedirectTo>(cleaned + "/" + query), slashed.entry->pattern.text, {}, true};
    }
  }
  // A path that cleaning changed is redirected to its cleaned form before any handler runs, even
  // when a pattern matched it.
  if (cleaned != escaped) {
    return {std::make_shared<RedirectTo>(cleaned + query),
            found.entry ? found.entry->pattern.text : "",
            {},
            true};
  }
  if (!found.entry) return {impl_->notFound, "", {}, true};
  // Only this route is marked not built in, so only a registered handler gets the pattern and path
  // values.
  return {found.entry->handler, found.entry->pattern.text, std::move(found.values), false};
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  Route route = Match(r);
  // Built-in routes for redirects, 400 and 404 leave the request's pattern and path values unset.
  if (!route.builtin) {
    r.SetPattern(route.pattern);
    for (auto& [name, value] : route.values) r.SetPathValue(name, std::move(value));
  }
  route.handler->ServeHTTP(w, r);
}

std::vector<std::string> Router::Patterns() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->registered;
}

Router& DefaultRouter() {
  // Constructed on first use; C++ makes that initialization thread-safe.
  static Router router;
  return router;
}

}  // namespace net
