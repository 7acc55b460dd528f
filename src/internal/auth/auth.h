// auth: the access-token rule of the API. With tokens configured, a request
// to /api (the listing) or below it that changes something (any method but GET, HEAD and OPTIONS)
// must carry "Authorization: Bearer <token>" with one of them; with
// forReads, GET and HEAD must too. OPTIONS stays open (a browser's CORS
// preflight never carries credentials). Without tokens every request passes.
// Tokens are compared in constant time and never written anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace vornake::auth {

class Tokens {
 public:
  Tokens(std::vector<std::string> tokens, bool forReads);

  bool Allows(const net::Request& r) const;
  // Whether the request carries one of the tokens, whatever its path and method.
  bool Carries(const net::Request& r) const;
  bool Empty() const { return tokens_.empty(); }
  bool ForReads() const { return forReads_; }

 private:
  bool knows(std::string_view given) const;

  std::vector<std::string> tokens_;
  bool forReads_;
};

// Equal texts, in time that depends on the lengths only.
bool SameToken(std::string_view given, std::string_view stored);

// The token of an "Authorization: Bearer <token>" value (the scheme in any
// letter case); empty when the value is of another form.
std::string_view BearerToken(std::string_view authorization);

}  // namespace vornake::auth
