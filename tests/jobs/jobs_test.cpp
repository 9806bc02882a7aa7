#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <thread>

using tonwart::jobs::JobChanges;
using tonwart::jobs::Runner;

TEST(Runner, InitialRecordInOrder) {
  Runner r("/tmp/unused.db");
  EXPECT_EQ(r.status().to_json().dump(),
            R"({"running":false,"phase":null,"done":0,"total":0,"eta_s":null,"error":null,"finished_at":null,"root":null})");
}

TEST(Runner, ProgressEstimate) {
  struct Case {
    double elapsed;
    long long done, total;
    std::optional<long long> eta;
  };
  const Case cases[] = {
      {10, 0, 10, std::nullopt},  // nothing done yet
      {10, 5, 0, std::nullopt},   // no total
      {10, 4, 10, 15},            // 10 / 4 * 6
      {5, 2, 3, 2},               // 2.5 rounds to the even 2
      {7, 2, 3, 4},               // 3.5 rounds to the even 4
      {10, 10, 10, 0},
  };
  for (const auto& c : cases) {
    Runner r("/tmp/unused.db");
    double now = 100;
    r.clock = [&] { return now; };
    r._phase("scan");
    now += c.elapsed;
    r._progress(c.done, c.total);
    auto s = r.status();
    EXPECT_EQ(s.done, c.done);
    EXPECT_EQ(s.total, c.total);
    EXPECT_EQ(s.eta_s, c.eta) << c.elapsed << " s, " << c.done << " of " << c.total;
  }
}

TEST(Runner, PhaseResetsProgressAndSetChangesOnlyNamedMembers) {
  Runner r("/tmp/unused.db");
  r._phase("scan");
  r._phase_start = Runner::monotonic() - 10;
  r._progress(4, 10);
  JobChanges c;
  c.running = true;
  c.root = std::string("/music");
  r._set(c);
  r._phase("fingerprint");
  auto s = r.status();
  EXPECT_EQ(s.phase, "fingerprint");
  EXPECT_EQ(s.done, 0);
  EXPECT_EQ(s.total, 0);
  EXPECT_FALSE(s.eta_s);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.root, "/music");
  JobChanges clear;
  clear.root = std::optional<std::string>();
  r._set(clear);
  EXPECT_FALSE(r.status().root);
  EXPECT_TRUE(r.status().running);
}

TEST(Runner, StopFlagAndWaitWithoutWorker) {
  Runner r("/tmp/unused.db");
  EXPECT_FALSE(r.stop_event.is_set());
  auto before = r.status().to_json();
  r.stop();
  EXPECT_TRUE(r.stop_event.is_set());
  EXPECT_EQ(r.status().to_json(), before);
  r.wait();  // no worker was ever started: returns at once
  r.wait(std::chrono::milliseconds(10));
}

TEST(Runner, StatusIsACopyAndReadsAreSafeDuringUpdates) {
  Runner r("/tmp/unused.db");
  auto copy = r.status();
  std::thread writer([&] {
    for (int i = 1; i <= 2000; ++i) r._progress(i, 2000);
  });
  for (int i = 0; i < 2000; ++i) {
    auto s = r.status();
    EXPECT_LE(s.done, s.total);
  }
  writer.join();
  EXPECT_EQ(copy.done, 0);
  EXPECT_EQ(r.status().done, 2000);
}
