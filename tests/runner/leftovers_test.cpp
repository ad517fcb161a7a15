#include "runner/leftovers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner_support.hpp"

namespace quarn::runner::leftovers {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A sweep that the shutdown stops is told once it has ended, by the thread
// that waited for that, with what is then left: the entries the sweep listed
// that are still there. Nothing is told before (a sweep that cannot be
// waited for tells nothing).
TEST(FolderSweep, AStoppedSweepIsToldOnceItHasEndedWithWhatIsLeft) {
  TempDir work;
  // Enough for the sweep to be under way when it is told to stop.
  constexpr int kEntries = 24;
  std::vector<fs::path> listed;
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "1-%016x", i);
    const fs::path entry = work.path / ".scratch" / name;
    for (int j = 0; j < 200; ++j) fs::create_directories(entry / std::to_string(j) / "d");
    listed.push_back(entry);
  }
  RunnerConfig cfg;
  cfg.work_dir = work.path.string();

  std::mutex mutex;
  std::vector<std::pair<std::thread::id, Removed>> told;
  FolderSweep sweep(cfg, [&](const Removed& removed) {
    std::lock_guard<std::mutex> lock(mutex);
    told.emplace_back(std::this_thread::get_id(), removed);
  });
  sweep.stop();
  {
    // Told to stop, and not waited for yet: nothing left is told.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [thread, removed] : told) EXPECT_EQ(removed.left, 0u);
  }
  ASSERT_TRUE(sweep.stop_within(std::chrono::minutes(5)));
  ASSERT_EQ(told.size(), 1u);
  if (told.front().second.left == 0) GTEST_SKIP() << "the sweep had ended before it was stopped";
  EXPECT_EQ(told.front().first, std::this_thread::get_id());
  std::size_t left = 0;
  for (const fs::path& entry : listed) left += fs::exists(entry) ? 1 : 0;
  EXPECT_GT(left, 0u);
  EXPECT_EQ(told.front().second.left, left);
  EXPECT_EQ(told.front().second.failures(), "");
}

// One that ends by itself tells what it removed on its own thread, as it ends.
TEST(FolderSweep, ASweepThatEndsByItselfTellsWhatItRemoved) {
  TempDir work;
  fs::create_directories(work.path / ".scratch" / "1-0123456789abcdef" / "d");
  fs::create_directories(work.path / ".jobs" / "0123456789abcdef");
  RunnerConfig cfg;
  cfg.work_dir = work.path.string();
  std::mutex mutex;
  std::vector<Removed> told;
  {
    FolderSweep sweep(cfg, [&](const Removed& removed) {
      std::lock_guard<std::mutex> lock(mutex);
      told.push_back(removed);
    });
    // Waited for only by the end of the scope (the sweep is not stopped first).
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!told.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.front().text(), "2 folder(s)");
  EXPECT_EQ(told.front().left, 0u);
  EXPECT_TRUE(fs::is_empty(work.path / ".scratch"));
}

}  // namespace
}  // namespace quarn::runner::leftovers
