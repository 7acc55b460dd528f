// A builds-like table in a fresh SQLite file, an Operator that records every
// statement it passes on to the database, and a capture of tov::Log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sqon/sqlite/sqlite.h"
#include "sqon/sqon.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tov/tov.h"

namespace pagertest {

using testsupport::LogCapture;
using testsupport::TempDir;

// A statement as it reached the database: its text and its arguments written
// as "<type>:<value>".
struct Call {
  std::string sql;
  std::vector<std::string> args;
};

inline std::vector<std::string> describe(const sqon::Args& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(a.TypeName() + ":" + a.Text());
  return out;
}

class Recorder final : public sqon::Operator {
 public:
  explicit Recorder(sqon::Operator& db) : db_(db) {}

  std::pair<sqon::Result, sqon::Error> Exec(std::string_view sql, const sqon::Args& args) override {
    calls.push_back({std::string(sql), describe(args)});
    return db_.Exec(sql, args);
  }
  std::pair<sqon::Rows, sqon::Error> Query(std::string_view sql, const sqon::Args& args) override {
    calls.push_back({std::string(sql), describe(args)});
    return db_.Query(sql, args);
  }
  sqon::Row QueryRow(std::string_view sql, const sqon::Args& args) override {
    calls.push_back({std::string(sql), describe(args)});
    return db_.QueryRow(sql, args);
  }

  std::vector<Call> calls;

 private:
  sqon::Operator& db_;
};

// `n` (at least 1) rows, ids 1..n, created one second apart (id n is the newest), over the
// repositories r0..r2 and the branches b0..b1 in turn.
inline void fillBuilds(sqon::Operator& db, int n) {
  sqon::Exec(db,
             "CREATE TABLE builds (id INTEGER PRIMARY KEY AUTOINCREMENT, repo TEXT NOT NULL, "
             "branch TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'queued', memo TEXT, "
             "created_at TEXT NOT NULL)",
             sqon::Args{});
  sqon::Exec(db,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
             "INSERT INTO builds(repo, branch, created_at) "
             "SELECT 'r' || (i % 3), 'b' || (i % 2), datetime(1700000000 + i, 'unixepoch') FROM n",
             n);
}

}  // namespace pagertest
