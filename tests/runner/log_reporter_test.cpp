#include "runner/log_reporter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "http/status.hpp"
#include "runner/executor.hpp"
#include "runner_support.hpp"
#include "support/fake_forge.hpp"
#include "sync/latch.hpp"

namespace quarn::runner {
namespace {

using test::FakeForge;
using test::Reply;
using Lines = std::vector<std::string>;

const char* kLogsPath = "/api/v1/runners/jobs/job-1/logs";

Lines batch_of_text(const std::string& body) { return nlohmann::json::parse(body).at("lines").get<Lines>(); }

Lines batch_of(const test::Request& r) { return batch_of_text(r.body); }

Lines numbered(int from, int to) {
  Lines out;
  for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

std::string joined(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(SplitLogLines, Table) {
  struct Case {
    std::string text;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"mid\rdle\n", {"mid\rdle"}},
      {"last\r", {"last\r"}},
      {"   ", {"   "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_log_lines(c.text), c.lines);
  }
}

TEST(LogReporter, LogsUrlHasOneSlashBeforeApi) {
  EXPECT_EQ(LogReporter("http://h:1//", "j-9", "t").logs_url(),
            "http://h:1/api/v1/runners/jobs/j-9/logs");
  EXPECT_EQ(LogReporter("http://h:1", "unknown", "t").logs_url(),
            "http://h:1/api/v1/runners/jobs/unknown/logs");
}

TEST(LogReporter, JobIdIsOnePathSegmentOfTheLogsUrl) {
  EXPECT_EQ(LogReporter("http://h:1", "a/../b c?d#e", "t").logs_url(),
            "http://h:1/api/v1/runners/jobs/a%2F..%2Fb%20c%3Fd%23e/logs");
}

TEST(LogReporter, OneAppendOf250LinesIsOneBatchWithBearerAndJson) {
  FakeForge forge;
  forge.on("POST", kLogsPath, Reply::empty(204));
  LogReporter log(forge.url() + "/", "job-1", "tok");
  log.append(joined(numbered(0, 250)));
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(batch_of(reqs[0]), numbered(0, 250));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body.substr(0, 18), R"({"lines":["line 0")");
  EXPECT_EQ(log.pending(), 0u);
}

TEST(LogReporter, The100thLineFlushesBeforeAppendReturns) {
  FakeForge forge;
  forge.on("POST", kLogsPath, Reply::json(201, "{}"));
  LogReporter log(forge.url(), "job-1", "tok");
  for (int i = 0; i < 99; ++i) log.append("line " + std::to_string(i));
  EXPECT_EQ(forge.request_count(), 0u);
  log.append("line 99\n");
  ASSERT_EQ(forge.request_count(), 1u);
  EXPECT_EQ(batch_of(forge.requests()[0]), numbered(0, 100));
  // Empty texts add nothing; a lone line feed is one empty line.
  log.append("");
  EXPECT_EQ(log.pending(), 0u);
  log.append("\n");
  log.flush();
  ASSERT_EQ(forge.request_count(), 2u);
  EXPECT_EQ(batch_of(forge.requests()[1]), Lines{""});
  log.flush();  // nothing waits: no request
  EXPECT_EQ(forge.request_count(), 2u);
}

// What a failed batch becomes, by the status of its three refusals: kept and
// tried again alone while the lines behind it wait, or dropped with one line
// so that the lines behind it go on. A redirect the runner does not follow
// (to another address, or one that would turn the POST into a GET) is a
// refusal as final as a 4xx.
TEST(LogReporter, AFailedBatchIsKeptOrDroppedByItsStatus) {
  struct Case {
    int status;
    bool dropped;
    std::string location = "";
  };
  const std::vector<Case> cases = {{503, false}, {408, false}, {429, false}, {422, true}, {404, true},
                                   {302, true, "http://127.0.0.1:1/x"}, {303, true, "/moved"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeForge forge;
    auto no = Reply::text(c.status, "no");
    if (!c.location.empty()) no.with_header("Location", c.location);
    forge.on("POST", kLogsPath, std::vector<Reply>{no, no, no, Reply::empty(200)});
    LogReporter log(forge.url(), "job-1", "tok");
    log.append("a\nb");
    const std::string err = test::capture_stderr([&] { log.flush(); });
    const std::string status = http::status_text(c.status);
    const std::string retrying = "log upload failed (status " + status + "), retrying...\n";
    EXPECT_EQ(err, retrying + retrying +
                       (c.dropped ? "log upload refused (" + status + "), dropping 2 lines\n"
                                  : "log upload failed after 2 retries (status " + status +
                                        "), lines kept for the next upload\n"));
    EXPECT_EQ(log.pending(), c.dropped ? 0u : 2u);
    log.append("c");
    log.flush();
    EXPECT_EQ(log.pending(), 0u);
    std::vector<Lines> sent;
    for (const auto& r : forge.requests()) sent.push_back(batch_of(r));
    std::vector<Lines> expected(3, Lines{"a", "b"});
    if (!c.dropped) expected.push_back(Lines{"a", "b"});
    expected.push_back(Lines{"c"});
    EXPECT_EQ(sent, expected);
  }
}

// A 413 halves the batch until the pieces pass; a single line refused is
// dropped at once (no smaller body can pass), and the lines after it go on.
TEST(LogReporter, PayloadTooLargeSplitsTheBatch) {
  FakeForge forge;
  forge.on("POST", kLogsPath, [](const test::Request& r) {
    const Lines batch = batch_of(r);
    const bool huge = std::find(batch.begin(), batch.end(), "huge") != batch.end();
    return huge || batch.size() > 2 ? Reply::text(413, "too big") : Reply::empty(204);
  });
  LogReporter log(forge.url(), "job-1", "tok");
  log.append("a\nb\nc\nhuge\nd\n");
  const std::string err = test::capture_stderr([&] { log.flush(); });
  EXPECT_EQ(err, "log upload refused (413 Payload Too Large), dropping 1 lines\n");
  std::vector<Lines> sent;
  for (const auto& r : forge.requests()) sent.push_back(batch_of(r));
  EXPECT_EQ(sent, (std::vector<Lines>{{"a", "b", "c", "huge", "d"},
                                      {"a", "b", "c"},
                                      {"a", "b"},
                                      {"c", "huge"},
                                      {"c"},
                                      {"huge"},
                                      {"d"}}));
  EXPECT_EQ(log.pending(), 0u);
}

// No body carries more than 1 MiB of lines; a longer line goes alone; the
// backlog leaves in order.
TEST(LogReporter, BodiesHoldAtMostOneMebibyteOfLines) {
  auto sink = std::make_shared<test::LogSink>();
  LogReporter log = test::recording_reporter(sink);
  const std::string a(600 << 10, 'a'), b(600 << 10, 'b'), c(300 << 10, 'c'), d(1536 << 10, 'd');
  log.append(a + "\n" + b + "\n" + c + "\n" + d + "\ne\nf");
  log.flush();
  EXPECT_EQ(sink->batches, (std::vector<Lines>{{a}, {b, c}, {d}, {"e", "f"}}));
}

// The back-pressure counts bytes: a few long lines, well before 100, make an
// append flush itself when no flush timer runs, and make a job's output wait
// until the timer has taken them when one does (a batch in hand, one waiting).
TEST(LogReporter, TwoMebibytesWaitingHoldTheJobsOutput) {
  for (const bool timer_runs : {false, true}) {
    SCOPED_TRACE(timer_runs);
    auto sink = std::make_shared<test::LogSink>();
    LogReporter log = test::recording_reporter(sink);
    std::optional<FlushTimer> timer;
    if (timer_runs) timer = log.start_flush_timer();
    const sync::Latch ended;
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) {
      log.append_output(piece, ended);
      EXPECT_LE(log.pending(), timer_runs ? 2u : 1u);
    }
    log.finish();
    if (timer) timer->stop();
    EXPECT_EQ(sink->lines(), Lines(8, piece));
  }
}

// The last flush of a job has its time (60 s, 5 s once the shutdown's grace
// period is over); what it could not deliver then goes, with one line.
TEST(LogReporter, WhatTheLastFlushCannotDeliverIsDroppedWithOneLine) {
  FakeForge forge;
  forge.on("POST", kLogsPath, Reply::text(503, "down"));
  sync::Latch over, cut;
  over.raise();
  LogReporter log(forge.url(), "job-1", "tok", GraceEnd{&over, &cut, {}});
  log.append("a\nb\nc");
  const std::string err = test::capture_stderr([&] { log.finish(); });
  EXPECT_TRUE(err.ends_with("log upload timed out, dropping 3 lines\n")) << err;
  EXPECT_EQ(log.pending(), 0u);
  EXPECT_GT(forge.request_count(), 0u);
}

TEST(LogReporter, UnreachableServerMessages) {
  LogReporter log("http://127.0.0.1:" + std::to_string(test::unused_port()), "job-1", "tok");
  log.append("a");
  const std::string err = test::capture_stderr([&] { log.flush(); });
  Lines got = split_log_lines(err);
  ASSERT_EQ(got.size(), 3u) << err;
  EXPECT_TRUE(got[0].starts_with("log upload error: ")) << got[0];
  EXPECT_TRUE(got[0].ends_with(", retrying...")) << got[0];
  EXPECT_TRUE(got[2].starts_with("log upload error after 2 retries: ")) << got[2];
  EXPECT_EQ(log.pending(), 1u);
}

// Past 10,000 lines in memory, lines wait on disk and none is dropped. Where
// no file can be made, they wait in memory only: past the cap the oldest
// behind the batch in hand go, with one line that counts them.
TEST(LogReporter, PastTheCapLinesWaitOnDiskOrTheOldestAreDropped) {
  for (const bool spool : {true, false}) {
    SCOPED_TRACE(spool ? "a folder for the file" : "no folder for the file");
    test::TempDir dir;
    auto sink = std::make_shared<test::LogSink>();
    sink->refuse_status = 503;
    LogReporter log = test::recording_reporter(sink, spool ? dir.path : dir.path / "missing");
    log.append(joined(numbered(0, 50)));
    test::capture_stderr([&] { log.flush(); });  // refused: the 50 lines are kept in hand
    // The append flushes, and the kept batch is refused again.
    const std::string err = test::capture_stderr([&] { log.append(joined(numbered(50, 20050))); });
    Lines expected = numbered(0, 50);
    if (spool) {
      EXPECT_EQ(err.find("dropping"), std::string::npos) << err;
      EXPECT_EQ(log.pending(), 20050u);
      const Lines rest = numbered(50, 20050);
      expected.insert(expected.end(), rest.begin(), rest.end());
    } else {
      EXPECT_NE(err.find("log spool failed: " + os_error_text(ENOENT) + ", lines wait in memory\n"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("log upload failing, dropping 10050 oldest lines\n"), std::string::npos) << err;
      EXPECT_EQ(log.pending(), 10000u);
      const Lines rest = numbered(10100, 20050);
      expected.insert(expected.end(), rest.begin(), rest.end());
    }
    sink->refuse_status = 0;
    log.finish();
    EXPECT_EQ(sink->lines(), expected);
  }
}

TEST(LogReporter, InvalidUtf8IsReplaced) {
  auto sink = std::make_shared<test::LogSink>();
  LogReporter log = test::recording_reporter(sink);
  log.append("a\xff" "b\n");
  log.flush();
  EXPECT_EQ(sink->lines(), Lines{"a\xEF\xBF\xBD" "b"});
}

TEST(LogReporter, BodyCarriesQuotesControlsAndUnicode) {
  FakeForge forge;
  forge.on("POST", kLogsPath, Reply::empty(200));
  LogReporter log(forge.url(), "job-1", "tok");
  const Lines lines = {"say \"hi\" \\ there", "\t\x1b[31mred\x1b[0m\b\f\x01\x7f", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"};
  for (const auto& l : lines) log.append(l);
  log.flush();
  ASSERT_EQ(forge.request_count(), 1u);
  const auto req = forge.requests()[0];
  const std::string expected = nlohmann::json{{"lines", lines}}.dump();
  EXPECT_EQ(req.body, expected);
  EXPECT_EQ(batch_of(req), lines);
}

TEST(LogReporter, TimerFlushesAtOnceAndStopsCleanly) {
  FakeForge forge;
  forge.on("POST", kLogsPath, Reply::empty(200));
  LogReporter log(forge.url(), "job-1", "tok");
  log.append("first");
  FlushTimer timer = log.start_flush_timer();
  ASSERT_TRUE(forge.wait_for_requests(1));
  log.append("second");
  ASSERT_TRUE(forge.wait_for_requests(2));
  timer.stop();
  timer.stop();
  log.append("third");
  log.finish();
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(batch_of(reqs[2]), Lines{"third"});
}

// Memory that runs out in a flush on the timer's thread is no abort: the
// runner hears of it, and the lines are kept.
TEST(LogReporter, MemoryThatRunsOutInATimedFlushGoesToTheFailureSink) {
  std::mutex m;
  std::condition_variable cv;
  std::exception_ptr failure;
  LogReporter log(
      "http://127.0.0.1:9", "job-1", "tok",
      [](const std::string&, const std::string&, std::string) -> PostOutcome { throw std::bad_alloc(); },
      [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(m);
        failure = e;
        cv.notify_all();
      });
  log.append("kept");
  FlushTimer timer = log.start_flush_timer();
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return failure != nullptr; }));
  }
  timer.stop();
  EXPECT_THROW(std::rethrow_exception(failure), std::bad_alloc);
  EXPECT_EQ(log.pending(), 1u);
}

// A job whose log server refuses every upload for its first five seconds:
// every line still arrives, once, in order.
TEST(LogReporter, AServerOutageOfFiveSecondsLosesNothing) {
  FakeForge forge;
  const auto start = std::chrono::steady_clock::now();
  std::mutex m;
  int refused = 0;
  Lines accepted;
  forge.on("POST", kLogsPath, [&](const test::Request& r) {
    std::lock_guard<std::mutex> lock(m);
    if (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      ++refused;
      return Reply::text(503, "down");
    }
    Lines batch = batch_of(r);
    accepted.insert(accepted.end(), batch.begin(), batch.end());
    return Reply::empty(200);
  });
  LogReporter log(forge.url(), "job-1", "tok");
  FlushTimer timer = log.start_flush_timer();
  test::TempDir ws;
  int code = -1;
  test::capture_stderr([&] {
    code = executor::execute_bare("i=0; while [ $i -lt 300 ]; do echo \"out $i\"; i=$((i+1)); done", ws.path,
                                  {}, 60, log);
    log.append("after the job");
    timer.stop();
    log.finish();
  });
  EXPECT_EQ(code, 0);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_GT(refused, 0);
  Lines expected;
  for (int i = 0; i < 300; ++i) expected.push_back("out " + std::to_string(i));
  expected.push_back("after the job");
  EXPECT_EQ(accepted, expected);
}

// The numbers of the lines that stderr says were dropped, by its lines of
// the given start: "{start}{n} ...".
std::size_t told_dropped(const std::string& err, const std::string& start, std::size_t* told_lines = nullptr) {
  std::size_t sum = 0;
  std::size_t lines = 0;
  for (const std::string& line : split_log_lines(err)) {
    if (!line.starts_with(start)) continue;
    ++lines;
    sum += std::stoul(line.substr(start.size()));
  }
  if (told_lines != nullptr) *told_lines = lines;
  return sum;
}

// A log server that holds every upload: the job's reader waits for room, not
// for the server, so the job's own writes wait and its time-out ends it on
// time; what the job left in its pipe waits on disk, and every line arrives,
// in order, once the server answers.
TEST(LogReporter, AServerThatHoldsEveryUploadHoldsTheJobsWritesNotItsTimeOut) {
  sync::Latch answer;  // the server answers from then on
  std::atomic<bool> answered{false};
  auto sink = std::make_shared<test::LogSink>();
  LogReporter log("http://127.0.0.1:1", "job-1", "tok",
                  [&](const std::string&, const std::string&, std::string body) -> PostOutcome {
                    answer.wait_for(std::chrono::seconds(60));
                    answered = true;
                    std::lock_guard<std::mutex> lock(sink->m);
                    sink->batches.push_back(batch_of_text(body));
                    return {204, ""};
                  });
  FlushTimer timer = log.start_flush_timer();
  test::TempDir ws;
  int code = -1;
  bool answered_before_the_end = true;
  const std::string err = test::capture_stderr([&] {
    code = executor::execute_bare("i=0; while :; do echo \"L$i\"; i=$((i+1)); done", ws.path, {}, 1, log);
    answered_before_the_end = answered;
    answer.raise();
    log.finish();
    timer.stop();
  });
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(answered_before_the_end);
  const Lines lines = sink->lines();
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines.back(), "Job timed out, killed");
  std::size_t missing = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::size_t n = std::stoul(lines[i].substr(1));
    ASSERT_GE(n, i + missing) << lines[i];
    missing = n - i;
  }
  EXPECT_EQ(missing, 0u) << err.substr(0, 4000);
  EXPECT_EQ(told_dropped(err, "log upload failing, dropping "), 0u) << err.substr(0, 4000);
}

// A server that fails every body, refuses every body or answers none: the
// job runs at its own speed (the next lines after its prints run, and it ends
// with its own exit code, not its time-out), its lines wait on disk, refusals
// are told of at most once a second, every refused line counted. Once the
// server takes bodies again, every line that waits arrives, once, in order.
TEST(LogReporter, AServerThatFailsEveryBodyNeverHoldsTheJob) {
  enum class Mode { fail, refuse, hold };
  struct Case {
    std::string name;
    Mode mode;
  };
  const std::vector<Case> cases = {{"503", Mode::fail}, {"413", Mode::refuse}, {"no answer", Mode::hold}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> failing{true};
    sync::Latch answer;  // a held request is answered from then on
    auto sink = std::make_shared<test::LogSink>();
    LogReporter log("http://127.0.0.1:1", "job-1", "tok",
                    [&](const std::string&, const std::string&, std::string body) -> PostOutcome {
                      if (failing && c.mode == Mode::fail) return {503, ""};
                      if (failing && c.mode == Mode::refuse) return {413, ""};
                      if (c.mode == Mode::hold) answer.wait_for(std::chrono::seconds(120));
                      std::lock_guard<std::mutex> lock(sink->m);
                      sink->batches.push_back(batch_of_text(body));
                      return {204, ""};
                    });
    test::TempDir ws;
    int code = -1;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    const std::string err = test::capture_stderr([&] {
      FlushTimer timer = log.start_flush_timer();
      // More than the pipe and the reader hold: a held job would be killed at
      // its time-out, with code 1 and no file.
      code = executor::execute_bare("seq -f L%05g 1 30000; echo done > after; exit 0", ws.path, {}, 60, log);
      failing = false;
      answer.raise();
      log.finish();
      timer.stop();
      took = std::chrono::steady_clock::now() - start;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(std::filesystem::exists(ws.path / "after"));
    EXPECT_EQ(log.pending(), 0u);

    const Lines lines = sink->lines();
    std::size_t refusals = 0;
    const std::size_t dropped = told_dropped(err, "log upload failing, dropping ") +
                                told_dropped(err, "log upload refused (413 Payload Too Large), dropping ", &refusals);
    EXPECT_EQ(lines.size() + dropped, 30000u) << err.substr(0, 4000);
    int last = 0;
    for (const std::string& line : lines) {
      const int n = std::stoi(line.substr(1));
      ASSERT_GT(n, last) << line;
      last = n;
    }
    if (c.mode == Mode::refuse) {
      EXPECT_LE(refusals, 2 + static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()))
          << err.substr(0, 4000);
    } else {
      EXPECT_EQ(dropped, 0u) << err.substr(0, 4000);
      EXPECT_EQ(lines.size(), 30000u);
    }
  }
}

}  // namespace
}  // namespace quarn::runner
