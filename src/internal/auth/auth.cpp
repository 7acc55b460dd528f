/*
 * Decides whether an HTTP request may pass. With no tokens configured every request passes. Only
 * "/api" and paths below it are guarded. OPTIONS is never guarded, and GET and HEAD are guarded
 * only when forReads is set. Any other request must carry an Authorization header whose Bearer
 * token equals one of the configured tokens, compared so that the time taken does not depend on
 * where the bytes differ.
 */
#include "internal/auth/auth.h"

#include <cstddef>

#include "sys/text.h"

namespace vornake::auth {

namespace {

bool needsToken(std::string_view method, bool forReads) {
  if (method == "OPTIONS") return false;
  if (method == "GET" || method == "HEAD") return forReads;
  return true;
}

}  // namespace

Tokens::Tokens(std::vector<std::string> tokens, bool forReads)
    : tokens_(std::move(tokens)), forReads_(forReads) {}

bool Tokens::Allows(const net::Request& r) const {
  if (tokens_.empty()) return true;
  // The listing at "/api" is read like any endpoint below it.
  const std::string_view path = r.Path();
  if (path != "/api" && !path.starts_with("/api/")) return true;
  if (!needsToken(r.Method(), forReads_)) return true;
  return Carries(r);
}

bool Tokens::Carries(const net::Request& r) const {
  const std::string authorization = r.Header("Authorization");
  return knows(BearerToken(authorization));
}

// Every token is compared, whichever matches, so the time says nothing about
// which one (or whether one) did.
bool Tokens::knows(std::string_view given) const {
  bool found = false;
  for (const auto& token : tokens_) found |= SameToken(given, token);
  // An empty given token never passes, even when a configured token is empty.
  return found && !given.empty();
}

bool SameToken(std::string_view given, std::string_view stored) {
  // A length mismatch makes diff nonzero from the start. The loop always runs over the stored
  // length and reads missing given bytes as 0. volatile keeps every OR in place.
  volatile unsigned char diff = given.size() == stored.size() ? 0 : 1;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (g ^ static_cast<unsigned char>(stored[i]));
  }
  return diff == 0;
}

// The scheme matches case-insensitively and must be followed by at least one blank. Blanks are
// trimmed from both ends, so "bearer  abc " gives "abc". "Bearer" alone, or "Bearerabc", gives
// empty.
std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer";
  if (authorization.size() <= scheme.size() ||
      !sys::EqualFold(authorization.substr(0, scheme.size()), scheme))
    return {};
  std::string_view rest = authorization.substr(scheme.size());
  if (rest.front() != ' ' && rest.front() != '\t') return {};
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return rest;
}

}  // namespace vornake::auth
