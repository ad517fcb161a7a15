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
#include "support/wait.hpp"
#include "sync/latch.hpp"

namespace quarn::runner {
namespace {

using test::FakeForge;
using test::Reply;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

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

// Line n of 100 bytes: its number, then filler.
std::string long_line(std::size_t n) {
  char head[32];
  std::snprintf(head, sizeof head, "%09zu ", n);
  return std::string(head) + std::string(90, 'x');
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
// The output waits so only while the request in flight is younger than
// kOutputHoldLimit: the server here answers at once, its bodies read only
// once the appends are done (reading 1 MiB of JSON can take longer than that
// on a busy machine, and the lines that then go on without waiting would be
// counted as waiting).
TEST(LogReporter, TwoMebibytesWaitingHoldTheJobsOutput) {
  for (const bool timer_runs : {false, true}) {
    SCOPED_TRACE(timer_runs);
    std::mutex m;
    std::vector<std::string> bodies;  // under m
    LogReporter log("http://127.0.0.1:1", "job-1", "tok",
                    [&](const std::string&, const std::string&, std::string body) -> PostOutcome {
                      std::lock_guard<std::mutex> lock(m);
                      bodies.push_back(std::move(body));
                      return {200, ""};
                    });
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
    Lines lines;
    for (const std::string& body : bodies) {
      const Lines batch = batch_of_text(body);
      lines.insert(lines.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(lines, Lines(8, piece));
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
// behind the batch in hand go, with one line that counts them and names the
// cause: the server, while it fails, or else the spool.
TEST(LogReporter, PastTheCapLinesWaitOnDiskOrTheOldestAreDropped) {
  struct Case {
    std::string name;
    bool folder;
    int refuse_status;
    std::string told;  // the line that counts the dropped lines
    std::size_t pending;
    int kept_from;  // the first line after the first 50 that arrives
  };
  const std::vector<Case> cases = {
      {"a folder for the file, a server that fails", true, 503, "", 20050, 50},
      {"no folder for the file, a server that fails", false, 503,
       "log upload failing, dropping 10050 oldest lines\n", 10000, 10100},
      {"no folder for the file, a server that takes the lines", false, 0,
       "log spool failing, dropping 10000 oldest lines\n", 0, 10050}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto sink = std::make_shared<test::LogSink>();
    sink->refuse_status = c.refuse_status;
    LogReporter log = test::recording_reporter(sink, c.folder ? dir.path : dir.path / "missing");
    log.append(joined(numbered(0, 50)));
    test::capture_stderr([&] { log.flush(); });  // refused: the 50 lines are kept in hand
    // The append flushes, and the kept batch is refused again.
    const std::string err = test::capture_stderr([&] { log.append(joined(numbered(50, 20050))); });
    if (c.folder) {
      EXPECT_EQ(err.find("dropping"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("log spool failed: " + os_error_text(ENOENT) + ", lines wait in memory\n"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find(c.told), std::string::npos) << err;
      EXPECT_EQ(err.find("dropping"), err.rfind("dropping")) << err;  // that line alone
    }
    EXPECT_EQ(log.pending(), c.pending);
    Lines expected = numbered(0, 50);
    const Lines rest = numbered(c.kept_from, 20050);
    expected.insert(expected.end(), rest.begin(), rest.end());
    sink->refuse_status = 0;
    log.finish();
    EXPECT_EQ(sink->lines(), expected);
  }
}

// A spool that failed is tried again at the first overflow 5 s on: while it
// still fails, the lines are dropped as before and the failure is not told
// again; once its folder is there, lines wait on disk again instead of being
// dropped.
TEST(LogReporter, ASpoolThatFailedIsTriedAgain) {
  test::TempDir dir;
  auto sink = std::make_shared<test::LogSink>();
  sink->refuse_status = 503;
  LogReporter log = test::recording_reporter(sink, dir.path / "later");
  std::string err = test::capture_stderr([&] {
    log.append(joined(numbered(0, 50)));
    log.flush();  // refused: the 50 lines are kept in hand
    // No spool: past the cap the oldest 2,050 behind the batch in hand go.
    log.append(joined(numbered(50, 12050)));
  });
  std::this_thread::sleep_for(6s);
  // Tried again, and still no spool: 2,000 more go.
  err += test::capture_stderr([&] { log.append(joined(numbered(12050, 14050))); });
  std::filesystem::create_directory(dir.path / "later");
  std::this_thread::sleep_for(6s);
  // The spool takes all that waits in memory now.
  err += test::capture_stderr([&] { log.append(joined(numbered(14050, 26050))); });
  EXPECT_EQ(log.pending(), 22000u);
  sink->refuse_status = 0;
  err += test::capture_stderr([&] { log.finish(); });
  Lines expected = numbered(0, 50);
  const Lines rest = numbered(4100, 26050);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(sink->lines(), expected);
  const std::string failed = "log spool failed: " + os_error_text(ENOENT) + ", lines wait in memory\n";
  EXPECT_NE(err.find(failed), std::string::npos) << err;
  EXPECT_EQ(err.find(failed), err.rfind(failed)) << err;
  EXPECT_EQ(told_dropped(err, "log upload failing, dropping "), 4050u) << err;
  EXPECT_EQ(told_dropped(err, "log spool failing, dropping "), 0u) << err;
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

// While the spool cannot take lines (here its folder is missing; a full disk
// does the same), a server that takes them still gets every line of a job
// that prints fast and ends: the job's writes wait for the server, also once
// it has ended with lines left in its pipe, and none is told of as dropped.
TEST(LogReporter, WhileTheSpoolCannotTakeLinesAServerThatTakesThemGetsEveryLine) {
  for (const auto answer_after : {0ms, 300ms}) {
    SCOPED_TRACE(answer_after.count());
    test::TempDir dir;
    auto sink = std::make_shared<test::LogSink>();
    LogReporter log(
        "http://127.0.0.1:1", "job-1", "tok",
        [&](const std::string&, const std::string&, std::string body) -> PostOutcome {
          std::this_thread::sleep_for(answer_after);
          std::lock_guard<std::mutex> lock(sink->m);
          sink->batches.push_back(batch_of_text(body));
          return {200, ""};
        },
        {}, dir.path / "missing");
    FlushTimer timer = log.start_flush_timer();
    test::TempDir ws;
    int code = -1;
    const std::string err = test::capture_stderr([&] {
      code = executor::execute_bare("seq -f L%06g 1 100000; exit 0", ws.path, {}, 120, log);
      log.finish();
      timer.stop();
    });
    EXPECT_EQ(code, 0);
    const Lines lines = sink->lines();
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      char expected[32];
      std::snprintf(expected, sizeof expected, "L%06zu", i + 1);
      if (lines[i] != expected && wrong++ == 0) ADD_FAILURE() << "line " << i << ": " << lines[i];
    }
    EXPECT_EQ(lines.size(), 100000u);
    EXPECT_EQ(err.find("dropping"), std::string::npos) << err.substr(0, 4000);
    const std::string failed = "log spool failed: " + os_error_text(ENOENT) + ", lines wait in memory\n";
    EXPECT_EQ(err.find(failed), err.rfind(failed)) << err.substr(0, 4000);
  }
}

// Once the job's run is over, what it still prints waits for room in memory,
// while the spool cannot take it, for 60 s at most, however slowly a server
// that takes lines takes them; past that what memory has no room for is
// dropped, told of as the spool's. Each line is taken or counted as dropped.
// The server answers each body in 200 ms, a tenth of the kOutputHoldLimit
// within which it counts as taking what is sent: a request that took longer
// than that on a busy machine would let the output go on without waiting, its
// lines dropped as the server's.
TEST(LogReporter, AJobsLastOutputWaitsForRoomForAMinuteAtMost) {
  test::TempDir dir;
  std::atomic<bool> slow{true};
  std::atomic<std::size_t> taken{0};
  // Lines that go one to a body; 16 fill memory.
  const std::string line((1 << 20) - 16, 'x');
  LogReporter log(
      "http://127.0.0.1:1", "job-1", "tok",
      [&](const std::string&, const std::string&, std::string body) -> PostOutcome {
        if (slow) std::this_thread::sleep_for(200ms);
        if (body.size() > line.size()) ++taken;
        return {200, ""};
      },
      {}, dir.path / "missing");
  FlushTimer timer = log.start_flush_timer();
  sync::Latch ended;
  ended.raise();
  constexpr std::size_t kLines = 500;  // 100 s at the server's pace, 300 lines in 60 s at most
  std::chrono::steady_clock::duration waited{};
  const std::string err = test::capture_stderr([&] {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kLines; ++i) log.append_output(line, ended);
    waited = std::chrono::steady_clock::now() - start;
    slow = false;
    log.finish();
    timer.stop();
  });
  EXPECT_LT(waited, 100s);  // 60 s, and room to spare on a busy machine
  const std::size_t dropped = told_dropped(err, "log spool failing, dropping ");
  EXPECT_GT(dropped, 0u) << err.substr(0, 4000);
  EXPECT_GE(taken, 100u) << "the output did not wait for the server";
  EXPECT_EQ(taken + dropped, kLines) << err.substr(0, 4000);
  EXPECT_EQ(told_dropped(err, "log upload failing, dropping "), 0u) << err.substr(0, 4000);
}

// A server that keeps up but stays behind: about 3 MB wait, most of it on
// disk, while 20 MB pass through a log whose spool may hold 4 MiB. No line is
// dropped however much passes: the limit counts what waits.
TEST(LogReporter, AServerThatKeepsUpButStaysBehindLosesNoLine) {
  test::TempDir dir;
  constexpr std::size_t kLines = 200000;  // 100 bytes each
  std::mutex m;
  Lines got;
  std::size_t appended = 30000;  // under m
  const LogReporter* self = nullptr;
  LogReporter log(
      "http://127.0.0.1:1", "job-1", "tok",
      [&](const std::string&, const std::string&, std::string body) -> PostOutcome {
        const Lines batch = batch_of_text(body);
        std::string more;
        {
          std::lock_guard<std::mutex> lock(m);
          got.insert(got.end(), batch.begin(), batch.end());
          // As many new lines as the server took: the job goes on printing.
          for (std::size_t i = 0; i < batch.size() && appended < kLines; ++i) more += long_line(appended++) + "\n";
        }
        if (!more.empty()) self->append(more);
        return {200, ""};
      },
      {}, dir.path, std::uint64_t{4} << 20);
  self = &log;
  std::string first;
  for (std::size_t i = 0; i < 30000; ++i) first += long_line(i) + "\n";
  const std::string err = test::capture_stderr([&] {
    FlushTimer timer = log.start_flush_timer();
    log.append(first);  // 3 MB: to disk
    EXPECT_TRUE(test::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(m);
          return got.size() >= kLines;
        },
        // 20 MB through a server of the test's own: seconds, and minutes on a loaded machine.
        240s));
    log.finish();
    timer.stop();
  });
  EXPECT_EQ(err.find("dropping"), std::string::npos) << err.substr(0, 4000);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(got.size(), kLines);
  for (std::size_t i = 0; i < kLines; ++i) ASSERT_EQ(got[i], long_line(i)) << i;
}

// An outage that lets more than the spool's limit wait: past it the newest
// lines are dropped, told of with the one line; once the server takes lines
// again every line that waited arrives, in order, and each line is either
// taken or counted as dropped.
TEST(LogReporter, AnOutageThatLetsMoreThanTheLimitWaitDropsPastIt) {
  test::TempDir dir;
  auto sink = std::make_shared<test::LogSink>();
  sink->refuse_status = 503;
  LogReporter log(
      "http://127.0.0.1:1", "job-1", "tok",
      [sink](const std::string&, const std::string&, std::string body) -> PostOutcome {
        std::lock_guard<std::mutex> lock(sink->m);
        if (sink->refuse_status != 0) return {sink->refuse_status, ""};
        sink->batches.push_back(batch_of_text(body));
        return {200, ""};
      },
      {}, dir.path, std::uint64_t{1} << 20);
  constexpr std::size_t kLines = 100000;  // 10 MB
  const std::string err = test::capture_stderr([&] {
    FlushTimer timer = log.start_flush_timer();
    for (std::size_t i = 0; i < kLines; ++i) log.append(long_line(i));
    {
      std::lock_guard<std::mutex> lock(sink->m);
      sink->refuse_status = 0;
    }
    log.finish();
    timer.stop();
  });
  const Lines lines = sink->lines();
  std::size_t told_lines = 0;
  const std::size_t dropped = told_dropped(err, "log upload behind by 1 GiB, dropping ", &told_lines);
  EXPECT_GT(dropped, 0u);
  EXPECT_GE(told_lines, 1u);
  EXPECT_EQ(lines.size() + dropped, kLines) << err.substr(0, 4000);
  EXPECT_GE(lines.size(), 10000u);  // what the spool holds at least
  std::size_t last = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t n = std::stoul(lines[i].substr(0, 9));
    if (i > 0) {
      ASSERT_GT(n, last) << lines[i];
    }
    last = n;
  }
  EXPECT_EQ(err.find("oldest lines"), std::string::npos) << err.substr(0, 4000);
  EXPECT_EQ(err.find("timed out"), std::string::npos) << err.substr(0, 4000);
}

}  // namespace
}  // namespace quarn::runner
