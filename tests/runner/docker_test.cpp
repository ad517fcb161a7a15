// The deadlines of the runner's docker calls and the cut of what they print.
#include "runner/docker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runner/config.hpp"
#include "runner/executor.hpp"
#include "runner/leftovers.hpp"
#include "runner_support.hpp"
#include "sync/latch.hpp"

namespace quarn::runner::docker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

const std::string kLeftLine = "warning: Docker did not answer in time; left for the next start to remove: ";

// Once the grace period is over, a removal the engine never answers is killed
// after 5 s, and the job's clean-up calls stop 10 s after the first: what was
// neither removed nor tried is named in one line.
TEST(DockerCleanup, AfterTheGracePeriodAnEngineThatNeverAnswersHoldsTheJobTenSeconds) {
  test::FakeDocker fake;
  fake.hang("rm");
  fake.hang("network");
  sync::Latch over;
  sync::Latch cut;
  over.raise();
  Lines left;
  Clock::duration took{};
  const std::string err = test::capture_stderr([&] {
    Cleanup cleanup(&over, &cut);
    const Clock::time_point start = Clock::now();
    cleanup.remove_container("quarn-ci-job-7-1");
    cleanup.remove_network("quarn-ci-7");
    cleanup.remove_container("quarn-ci-svc-7-db");
    took = Clock::now() - start;
    left = cleanup.left();
  });
  EXPECT_EQ(fake.commands(), (Lines{"rm -f quarn-ci-job-7-1", "network rm quarn-ci-7"}));
  EXPECT_EQ(left, (Lines{"container quarn-ci-job-7-1", "network quarn-ci-7", "container quarn-ci-svc-7-db"}));
  EXPECT_EQ(err, kLeftLine + "container quarn-ci-job-7-1, network quarn-ci-7, container quarn-ci-svc-7-db\n");
  // Two calls of 5 s, far from a single call's 30 s.
  EXPECT_LT(took, 20s);
}

// A removal under way when the grace period ends is ended with the reports'
// requests (`cut`); none is tried after it.
TEST(DockerCleanup, ACallUnderWayEndsWithTheReportsAndNoneFollows) {
  test::FakeDocker fake;
  fake.hang("rm");
  sync::Latch over;
  sync::Latch cut;
  Lines left;
  const std::string err = test::capture_stderr([&] {
    Cleanup cleanup(&over, &cut);
    std::thread grace_end([&] {
      std::this_thread::sleep_for(300ms);
      over.raise();
      cut.raise();
    });
    cleanup.remove_container("quarn-ci-job-8-1");
    grace_end.join();
    cleanup.remove_network("quarn-ci-8");
    left = cleanup.left();
  });
  EXPECT_EQ(fake.commands(), (Lines{"rm -f quarn-ci-job-8-1"}));
  EXPECT_EQ(left, (Lines{"container quarn-ci-job-8-1", "network quarn-ci-8"}));
  EXPECT_EQ(err, kLeftLine + "container quarn-ci-job-8-1, network quarn-ci-8\n");
}

// A call the engine answers names nothing, whatever it answered; a container
// named twice is named once.
TEST(DockerCleanup, AnsweredCallsNameNothing) {
  test::FakeDocker fake;
  fake.fail("network", "Error response from daemon: network quarn-ci-9 not found\n");
  sync::Latch over;
  over.raise();
  const std::string err = test::capture_stderr([&] {
    Cleanup cleanup(&over);
    cleanup.remove_container("quarn-ci-job-9-1");
    cleanup.remove_network("quarn-ci-9");
    EXPECT_TRUE(cleanup.left().empty());
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(fake.commands(), (Lines{"rm -f quarn-ci-job-9-1", "network rm quarn-ci-9"}));
}

// What docker prints is kept up to the shared cut: a pull's error shows its
// first 16 KiB and counts the rest.
TEST(DockerOutput, AFailedPullShowsTheFirst16KiBOfItsError) {
  test::FakeDocker fake;
  const std::size_t total = 200000;
  fake.fail("pull", std::string(total, 'e'));
  const test::TempDir ws;
  const test::TempDir folder;
  executor::Job job;
  job.command = "true";
  job.image = "alpine:3";
  job.workspace = ws.path;
  job.container_name = executor::container_name("p1", 1);
  job.scope = {"r1", folder.path};
  auto sink = std::make_shared<test::LogSink>();
  LogReporter log = test::recording_reporter(sink);
  (void)test::capture_stderr([&] { EXPECT_EQ(executor::execute(job, log), 0); });
  log.flush();
  const Lines lines = sink->lines();
  const std::string wanted = "Warning: docker pull failed: " + std::string(16384, 'e') + "\u2026 (" +
                             std::to_string(total - 16384) + " more bytes)";
  EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end());
}

// The start-up sweep removes only whole ids of a list cut at 16 KiB: a piece
// of one would name any container whose id begins with it.
TEST(DockerOutput, TheSweepRemovesNoPieceOfAnIdFromAListCutShort) {
  const test::TempDir dir;
  const std::filesystem::path bin = dir.path / "bin";
  std::filesystem::create_directories(bin);
  // 300 ids of 64 hex digits, one a line: 19,500 bytes.
  test::write_file(bin / "docker",
                   "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "  ps) i=1000; while [ $i -lt 1300 ]; do\n"
                   "        printf '%064d\\n' $i; i=$((i + 1)); done ;;\n"
                   "  rm) echo \"$3\" >> \"" + (dir.path / "removed").string() + "\" ;;\n"
                   "esac\n"
                   "exit 0\n");
  ::chmod((bin / "docker").c_str(), 0755);
  const test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  RunnerConfig cfg;
  cfg.runner_id = "r-1";
  cfg.work_dir = (dir.path / "work").string();
  const leftovers::Removed removed = leftovers::remove(cfg);
  const std::string text = test::read_file(dir.path / "removed");
  Lines ids;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    ids.push_back(text.substr(start, end - start));
  }
  // 16,388 bytes kept: 252 whole lines of 65 bytes.
  ASSERT_EQ(ids.size(), 252u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    char expected[65];
    std::snprintf(expected, sizeof expected, "%064zu", 1000 + i);
    EXPECT_EQ(ids[i], expected);
  }
  EXPECT_EQ(removed.containers, 252u);
}

}  // namespace
}  // namespace quarn::runner::docker
