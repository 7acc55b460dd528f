// Requests side by side with each other and with running builds: creations
// on shared branches, readers of lists, tasks, logs and artifacts, and
// deletions racing readers of the same task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "fixture.h"

namespace handlertest {
namespace {

TEST(Concurrency, CreationsAndReadersWhileBuildsRun) {
  const std::vector<std::string> branches{"main", "dev", "feature/x"};
  std::mutex mu;
  std::vector<std::int64_t> ids;
  std::atomic<bool> creating{true};
  std::atomic<int> badReads{0};

  std::vector<std::thread> creators;
  for (int t = 0; t < 4; ++t) {
    creators.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const auto& b = branches[static_cast<std::size_t>(t + i) % branches.size()];
        const auto id = CreateTask(b, b, "t" + std::to_string(t));
        std::lock_guard lock(mu);
        ids.push_back(id);
      }
    });
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (creating) {
        auto list = Get("/api/builds?repo=fw&limit=50");
        if (list.code() != 200) ++badReads;
        std::vector<std::int64_t> seen;
        {
          std::lock_guard lock(mu);
          seen = ids;
        }
        for (auto id : seen) {
          const std::string base = "/api/builds/" + std::to_string(id);
          if (Get(base).code() != 200) ++badReads;
          if (Get(base + "/artifacts").code() != 200) ++badReads;
          // A task may have no log yet: 404 is an answer, not a fault.
          auto log = Do(Req("GET", base + "/log"));
          if (log.status != 200 && parse(log).code() != 404) ++badReads;
        }
      }
    });
  }
  for (auto& c : creators) c.join();
  for (auto id : ids) EXPECT_EQ(str(WaitFinal(id).data(), "status"), "success") << id;
  creating = false;
  for (auto& r : readers) r.join();
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 12u);
}

TEST(Concurrency, DeletionRacesReadersOfTheSameTask) {
  for (int round = 0; round < 3; ++round) {
    const auto id = CreateTask("main", "main", "r");
    ASSERT_EQ(str(WaitFinal(id).data(), "status"), "success");
    const std::string base = "/api/builds/" + std::to_string(id);
    std::atomic<bool> go{false};
    std::atomic<int> deleted{0}, faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 10; ++i) {
          auto dl = Do(Req("GET", base + "/artifacts/download?path=a.bin"));
          if (dl.Header("Content-Type") == "application/json") {
            // Gone already: the task or its file.
            if (parse(dl).code() != 404) ++faults;
          } else if (dl.status != 200 || dl.body != "AAAA") {
            ++faults;
          }
          auto show = Get(base);
          if (show.code() != 200 && show.code() != 404) ++faults;
        }
      });
    }
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (Delete(base).code() == 200) ++deleted;
    });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(Get(base).code(), 404);
    // Nothing of the task is remembered once it is gone: the download says so.
    EXPECT_EQ(parse(Do(Req("GET", base + "/artifacts/download?path=a.bin"))).mesg(), "任务不存在");
  }
}

}  // namespace
}  // namespace handlertest
