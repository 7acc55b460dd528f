// Many threads share one handle, as request and build threads do.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "sqon/sqlite/sqlite.h"
#include "sqon/sqon.h"
#include "testdb.h"

namespace {

// Six writers insert, read back and update 30 rows each, while four readers keep walking the table
// with an open cursor and a nested count per row, all through one handle.
TEST(Concurrency, WritersAndReadersShareOneHandle) {
  sqontest::TempDir dir;
  auto db = sqon::sqlite::MustConnect((dir.path() / "c.db").string());
  sqon::Exec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, owner INTEGER NOT NULL, n INTEGER)");

  constexpr int kWriters = 6;
  constexpr int kReaders = 4;
  constexpr int kRowsPerWriter = 30;
  // Readers loop until this is cleared, which happens only after every writer has joined.
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::vector<std::int64_t>> ids(kWriters);

  // An exception escaping a std::thread body would terminate the process, so each body's
  // exceptions are counted and reported instead; mutable lets the copied body be called non-const.
  auto guarded = [&](auto body) {
    return [&failures, body]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    };
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back(guarded([&, w] {
      for (int i = 0; i < kRowsPerWriter; ++i) {
        const auto id = sqon::LastInsertId(sqon::Exec(*db, "INSERT INTO t(owner, n) VALUES(?, ?)", w, i));
        // Only writer w touches ids[w], so no lock is needed.
        ids[w].push_back(id);
        // Each writer reads its own row back and updates it, as a build does.
        auto row = sqon::QueryRow(*db, "SELECT owner, n FROM t WHERE id=?", id);
        if (!row || row->Int("owner") != w || row->Int("n") != i) throw tov::New("read back a wrong row");
        // Adding 1000 to every row lets the final check see that each row was updated: n starts at
        // 0, so the minimum must be 1000.
        if (sqon::RowsAffected(sqon::Exec(*db, "UPDATE t SET n=n+1000 WHERE id=?", id)) != 1) {
          throw tov::New("update missed its row");
        }
      }
    }));
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back(guarded([&] {
      while (writing) {
        // A cursor kept open while the same thread runs other statements.
        std::int64_t last = 0;
        // Returning false when an id is a multiple of 50 stops the walk early, so cursors are
        // often abandoned partway through their results.
        sqon::FetchRow(sqon::Query(*db, "SELECT id FROM t ORDER BY id"), [&](sqon::Record rec) {
          if (rec.Int("id") <= last) throw tov::New("rows out of order");
          last = rec.Int("id");
          std::int64_t count = 0;
          // This second statement runs while the cursor is still open on the same thread; the row
          // just read must count, so the result is at least 1.
          sqon::Scan(db->QueryRow("SELECT count(*) FROM t WHERE id<=?", {last}), &count);
          if (count < 1) throw tov::New("a row vanished");
          return rec.Int("id") % 50 != 0;
        });
      }
    }));
  }
  // The writer threads are the first kWriters entries, so they are joined before the readers are
  // stopped.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(failures.load(), 0);
  std::set<std::int64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // 6 × 30 = 180 distinct ids means no insert returned a duplicate or stale id.
  EXPECT_EQ(all.size(), std::size_t(kWriters * kRowsPerWriter));
  auto summary = sqon::QueryRow(*db, "SELECT count(*) AS c, min(n) AS lo FROM t");
  EXPECT_EQ(summary->Int("c"), kWriters * kRowsPerWriter);
  EXPECT_EQ(summary->Int("lo"), 1000);
  // Once all threads are done, the pool keeps no more than maxIdle connections open.
  EXPECT_LE(db->OpenConnections(), sqon::sqlite::Options().maxIdle);
}

// A burst of readers, each holding a cursor for a moment, waits for the
// pool's connections instead of opening one each: the descriptors on the
// database stay bounded, every read succeeds, and the idle ones above the
// floor are closed afterwards.
TEST(Concurrency, ABurstOfReadersSharesACappedPool) {
  sqontest::TempDir dir;
  auto db = sqon::sqlite::MustConnect((dir.path() / "burst.db").string());
  sqon::Exec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  // Twenty rows with a 200 µs pause each keep every cursor open about 4 ms, so the 120 readers
  // overlap.
  for (int i = 0; i < 20; ++i) sqon::Exec(*db, "INSERT INTO t(v) VALUES(?)", std::string("row"));

  constexpr int kReaders = 120;
  std::atomic<int> failures{0};
  std::atomic<std::size_t> mostOpen{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      try {
        int seen = 0;
        sqon::FetchRow(sqon::Query(*db, "SELECT id FROM t", sqon::Args{}), [&](sqon::Record) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          // This always returns true, so every row is visited.
          return ++seen > 0;
        });
        if (seen != 20) ++failures;
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
      // The open count is sampled after the read; the compare-exchange loop keeps the largest
      // sample, reloading prev on each failed swap.
      std::size_t open = db->OpenConnections(), prev = mostOpen.load();
      while (open > prev && !mostOpen.compare_exchange_weak(prev, open)) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // No sample may exceed the pool's cap.
  EXPECT_LE(mostOpen.load(), sqon::sqlite::Options().maxOpen);
  EXPECT_LE(db->OpenConnections(), sqon::sqlite::Options().maxIdle);
}

}  // namespace
