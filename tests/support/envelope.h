// Test support: a reply envelope {"code", "data", "mesg"} read back from an
// HTTP response. Header-only; the test needs rapidjson's include path.
#pragma once

#include <rapidjson/document.h>

#include <string>

#include "support/http_client.h"

namespace testsupport {

struct Envelope {
  int status = 0;  // HTTP status
  rapidjson::Document doc;
  std::string body;

  int code() const { return doc.IsObject() && doc.HasMember("code") ? doc["code"].GetInt() : -1; }
  std::string mesg() const {
    return doc.IsObject() && doc.HasMember("mesg") && doc["mesg"].IsString() ? doc["mesg"].GetString() : "";
  }
  const rapidjson::Value& data() const { return doc["data"]; }
};

inline Envelope ParseEnvelope(const Response& resp) {
  Envelope e;
  e.status = resp.status;
  e.body = resp.body;
  e.doc.Parse(resp.body.c_str(), resp.body.size());
  return e;
}

}  // namespace testsupport
