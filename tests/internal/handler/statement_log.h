// The SQL text of every statement any SQLite connection of this process
// starts while a StatementLog is alive. The hook is put on each connection as
// it opens (an automatic extension registered before main), so the
// connections the service itself opens are watched too.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

namespace handlertest {

class StatementLog {
 public:
  StatementLog() {
    std::lock_guard lock(mu());
    active() = this;
  }
  ~StatementLog() {
    std::lock_guard lock(mu());
    active() = nullptr;
  }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  std::vector<std::string> Statements() const {
    std::lock_guard lock(mu());
    return statements_;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static StatementLog*& active() {
    static StatementLog* log = nullptr;
    return log;
  }
  static int onStatement(unsigned, void*, void* stmt, void*) {
    std::lock_guard lock(mu());
    if (active() != nullptr)
      active()->statements_.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }
  static int watch(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onStatement, nullptr);
    return SQLITE_OK;
  }
  static inline const bool installed_ = [] {
    // sqlite3_auto_extension takes every entry point as void(*)(void).
    return sqlite3_auto_extension(reinterpret_cast<void (*)()>(watch)) == SQLITE_OK;
  }();

  std::vector<std::string> statements_;
};

}  // namespace handlertest
