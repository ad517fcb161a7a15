// `quarn ci job-view`: a job's details, then its build log followed live from
// the fake forge's event stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "support/e2e_case.hpp"
#include "support/runner_api.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;
using namespace std::chrono_literals;

const std::string kJobRoute = "GET /api/v1/acme/web/ci/jobs/j1";
const std::string kJobTarget = "/api/v1/acme/web/ci/jobs/j1";
const std::string kLogRoute = "GET /api/v1/acme/web/ci/jobs/j1/logs";
const std::string kLogTarget = "/api/v1/acme/web/ci/jobs/j1/logs";
const std::vector<std::string> kJobView = {"ci", "job-view", "j1", "--repo", "acme/web"};

const std::string kLog = "event: log_line\n";
const std::string kDone = "event: done\n";
std::string data(const std::string& payload) { return "data: " + payload + "\n"; }
std::string line(const std::string& content) {
  return data(R"({"content":")" + content + R"(","stream":"stdout"})");
}
std::string err_line(const std::string& content) {
  return data(R"({"content":")" + content + R"(","stream":"stderr"})");
}
std::string dim(const std::string& text) { return "\x1b[2m" + text + "\x1b[0m\n"; }
std::string closing(const std::string& status, const std::string& code) {
  return "\n--- Job " + status + " (exit code: " + code + ") ---\n";
}
Reply events(std::vector<std::string> pieces) {
  return Reply::chunked(200, "text/event-stream", std::move(pieces));
}

// The job's lines as `{"short_id":"j1","status":"running"}` shows them.
const std::string kRunningJob = R"({"job":{"short_id":"j1","status":"running"}})";
std::string running_job_lines() { return header("CI Job j1") + detail("Status", "running"); }

Case job_view(std::string name, Reply log, std::string out, std::string err, int status = 0) {
  return {.name = std::move(name),
          .args = kJobView,
          .route = kJobRoute,
          .reply = Reply::json(200, kRunningJob),
          .target = kJobTarget,
          .out = running_job_lines() + out,
          .err = "\n" + err,
          .status = status,
          .more_routes = {{kLogRoute, std::move(log)}},
          .more_targets = {kLogTarget}};
}

TEST(CiJobView, ShowsTheJobThenItsLog) {
  const std::vector<Case> cases = {
      {.name = "every detail, both streams of the log and the closing line",
       .args = kJobView,
       .route = kJobRoute,
       .reply = Reply::json(
           200,
           R"({"job":{"short_id":"j1","id":"uuid-j1","name":"build","status":"failed",)"
           R"("step_index":3,"duration_seconds":12.46,"runner":{"name":"r1","id":4},)"
           R"("exit_code":-1,"started_at":"2024-05-01T10:20:30Z",)"
           R"("completed_at":"2024-05-01T10:20:42.123Z"}})"),
       .target = kJobTarget,
       .out = header("CI Job j1") + detail("Name", "build") + detail("Status", "failed") +
              detail("Step", "3") + detail("Duration", "12.5s") + detail("Runner", "r1") +
              detail("Exit Code", "-1") + detail("Started", "2024-05-01 10:20:30") +
              detail("Completed", "2024-05-01 10:20:42") + "compiling\nlinking\n",
       .err = "\n" + dim("warning: unused") + closing("failed", "1"),
       .more_routes = {{kLogRoute,
                        events({kLog + line("compiling") + err_line("warning: unused"),
                                line("linking") + kDone,
                                data(R"({"status":"failed","exit_code":1})")})}},
       .more_targets = {kLogTarget}},
      {.name = "data member, a runner given as text, the log of a finished job",
       .args = {"ci", "job-view", "j1", "--no-follow", "--repo", "acme/web"},
       .route = kJobRoute,
       .reply = Reply::json(200, R"({"data":{"id":"uuid-j1","runner":"r2"}})"),
       .target = kJobTarget,
       .out = header("CI Job uuid-j1") + detail("Status", "?") + detail("Runner", "r2") +
              "all done\n",
       .err = "\n",
       .more_routes = {{kLogRoute, events({kLog + line("all done")})}},
       .more_targets = {kLogTarget + "?follow=false"}},
      {.name = "the whole reply without identity, a runner without a name",
       .args = kJobView,
       .route = kJobRoute,
       .reply = Reply::json(200, R"({"runner":5,"step_index":0})"),
       .target = kJobTarget,
       .out = header("CI Job j1") + detail("Status", "?") + detail("Step", "0") +
              detail("Runner", "?"),
       .err = "\n",
       .more_routes = {{kLogRoute, events({""})}},
       .more_targets = {kLogTarget}},
      {.name = "an ID is one path segment in both requests",
       .args = {"ci", "job-view", "j 1/2", "--repo", "acme/web"},
       .route = "GET /api/v1/acme/web/ci/jobs/j%201%2F2",
       .reply = Reply::json(200, "{}"),
       .target = "/api/v1/acme/web/ci/jobs/j%201%2F2",
       .out = header("CI Job j 1/2") + detail("Status", "?"),
       .err = "\n",
       .more_routes = {{"GET /api/v1/acme/web/ci/jobs/j%201%2F2/logs", events({""})}},
       .more_targets = {"/api/v1/acme/web/ci/jobs/j%201%2F2/logs"}},
      {.name = "server text in the details is shown harmless, the log as the job wrote it",
       .args = kJobView,
       .route = kJobRoute,
       .reply = Reply::json(200, R"({"job":{"short_id":"j\u001b[1m","name":"a\rb"}})"),
       .target = kJobTarget,
       .out = header("CI Job j^[[1m") + detail("Name", "a^Mb") + detail("Status", "?") +
              "\x1b[32mok\x1b[0m\r\n",
       .err = "\n",
       .more_routes = {{kLogRoute, events({kLog + line("\\u001b[32mok\\u001b[0m\\r")})}},
       .more_targets = {kLogTarget}},
      {.name = "a null own member fails before the log",
       .args = kJobView,
       .route = kJobRoute,
       .reply = Reply::json(200, R"({"job":null,"data":{}})"),
       .target = kJobTarget,
       .err = "Error: invalid type: null, expected struct CiJob\n",
       .status = 1},
      {.name = "a job that is not found",
       .args = kJobView,
       .route = kJobRoute,
       .reply = Reply::text(404, "no such job"),
       .target = kJobTarget,
       .err = "Error: API error (404): no such job\n",
       .status = 1},
  };
  run_cases(cases);
}

// A 503 whose chunked text never ends: the same 1 MiB piece over and over.
Reply endless_refusal() {
  Reply r = Reply::chunked(503, "text/html", {std::string(1 << 20, ' ')});
  r.repeat = true;
  return r;
}

TEST(CiJobView, FollowsTheStreamToItsEnd) {
  const std::string a = line("a");
  const std::vector<Case> cases = {
      job_view("a log refused before the stream", Reply::text(404, "not found"), "",
               "Error: API error (404): not found\n", 1),
      job_view("a log refused with a text that never ends", endless_refusal(), "",
               "Error: API error (503): " + std::string(16384, ' ') + "\u2026 (more bytes)\n", 1),
      job_view("the stream ends before done", events({kLog + a, line("b")}), "a\nb\n", ""),
      job_view("done with a payload that is not JSON", events({kLog + a + kDone + data("bye")}),
               "a\n", ""),
      job_view("done with an empty object", events({kDone + data("{}")}), "",
               closing("?", "-1")),
      job_view("done with a code that is no integer",
               events({kDone + data(R"({"status":"passed","exit_code":2.5})")}), "",
               closing("passed", "-1")),
      job_view("a line and a character split across pieces, CRLF line ends",
               events({"eve", "nt: log_line\r", "\ndata: {\"content\":\"caf\xc3",
                       "\xa9\"}\r\n", "da", "ta: {\"content\":\"x\"}\r\n"}),
               "caf\xc3\xa9\nx\n", ""),
      job_view("data lines before any event and of other events are ignored",
               events({a + "event: heartbeat\n" + a + ": keep-alive\n\n" + kLog + "\n" + a + a}),
               "a\na\n", ""),
      job_view("a job's colours pass; clipboard, title, screen clearing, BEL and C1 show as text",
               events({kLog +
                       line(R"(\u001b[1;32mok\u001b[0m \u001b]52;c;cm0gLXJm\u0007)"
                            R"(\u001b]0;pwned\u001b\\\u001b[2J\u001b[H\u0085\u009b6n\u007f\tend)") +
                       err_line(R"(\u001b[33mwarn\u001b[0m\n\u001b[1A\r)")}),
               "\x1b[1;32mok\x1b[0m ^[]52;c;cm0gLXJm^G^[]0;pwned^[\\^[[2J^[[H^[E^[[6n^?\tend\n",
               dim("\x1b[33mwarn\x1b[0m^J^[[1A\r")),
      job_view("a line longer than 16 MiB ends the command",
               events({kLog + a, "data: " + std::string(16 << 20, 'x'), "\n" + a}), "a\n",
               "Error: the server sent a log line longer than 16 MiB\n", 1),
      job_view("done read for its status and exit code only",
               events({kDone + data(R"({"log":)" + std::string(100, '[') + std::string(100, ']') +
                                    R"(,"status":"passed","exit_code":0})")}),
               "", closing("passed", "0")),
      job_view("a last line without its line feed", events({kLog + "data: {\"content\":\"z\"}"}),
               "z\n", ""),
      job_view("a line that is not UTF-8", events({kLog + a, "data: \xff\n" + a}), "a\n",
               "Error: stream did not contain valid UTF-8\n", 1),
  };
  run_cases(cases);
}

// Streams that take hundreds of MiB when a line or payload is held or built
// whole, followed under a memory limit: in the sanitized build the address
// sanitizer's soft RSS limit makes every allocation past 256 MiB fail, as an
// address-space limit would (an address-space limit itself cannot hold a
// sanitized program, which reserves terabytes), with the sanitizer's own store
// of freed memory kept small. Without sanitizers nothing is
// enforced and the rows check the output alone.
TEST(CiJobView, MemoryFollowsTheLongestLineNotTheStream) {
  const char* parent = std::getenv("ASAN_OPTIONS");
  const std::string limited = (parent != nullptr ? std::string(parent) + ":" : std::string()) +
                              "soft_rss_limit_mb=256:allocator_may_return_null=1:quarantine_size_mb=8";
  Reply endless = events({std::string(1 << 20, 'x')});
  endless.repeat = true;
  const std::string nested = "[[[],[[]]],[]],";
  std::string wide;
  while (wide.size() < 10000000) wide += nested;
  std::vector<Case> cases = {
      job_view("an endless line without a line feed", std::move(endless), "",
               "Error: the server sent a log line longer than 16 MiB\n", 1),
      job_view("a done payload of arrays nested 10 MB deep",
               events({kDone + "data: " + std::string(5000000, '[') + std::string(5000000, ']') + "\n"}),
               "", ""),
      job_view("a 10 MB done payload of nested arrays",
               events({kDone + data(R"({"log":[)" + wide + R"([]],"status":"passed","exit_code":0})")}),
               "", closing("passed", "0")),
  };
  for (Case& c : cases) c.env = {{"ASAN_OPTIONS", limited}};
  run_cases(cases);
}

// The last colour sequence written to the text: "" when there is none.
std::string last_sgr(const std::string& text) {
  const std::size_t at = text.rfind("\x1b[");
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('m', at) + 1 - at);
}

// A job's line that hides what follows (conceal, or black on black) leaves
// the terminal as it found it: the line ends with a reset, before anything
// of quarn's own and however the log ends.
TEST(CiJobView, AJobsAttributesEndWithItsLine) {
  const std::string hidden = line(R"(\u001b[8mhidden)");
  const std::string black = line(R"(\u001b[30;40mblack on black)");
  const std::string passed = data(R"({"status":"passed","exit_code":0})");
  const std::string body = kLog + black + line("second");
  std::vector<Case> cases = {
      job_view("conceal, then done", events({kLog + hidden, kDone + passed}),
               "\x1b[8mhidden\x1b[0m\n", closing("passed", "0")),
      job_view("black on black, then the stream ends", events({kLog + black}),
               "\x1b[30;40mblack on black\x1b[0m\n", ""),
      job_view("colours reset by the job itself get no second reset",
               events({kLog + line(R"(\u001b[8mx\u001b[m)") + hidden + line(R"(\u001b[1mb\u001b[0m)")}),
               "\x1b[8mx\x1b[m\n\x1b[8mhidden\x1b[0m\n\x1b[1mb\x1b[0m\n", ""),
      job_view("on the job's standard error too, inside the dimming",
               events({kLog + err_line(R"(\u001b[8mhidden)")}), "", dim("\x1b[8mhidden\x1b[0m")),
      job_view("the connection breaks after the line",
               Reply::truncated(200, "text/event-stream", body, body.size() - 8),
               "\x1b[30;40mblack on black\x1b[0m\n",
               "Error: transfer closed with 8 bytes remaining to read\n", 1),
      job_view("a line that is not UTF-8 after it", events({kLog + hidden, "data: \xff\n"}),
               "\x1b[8mhidden\x1b[0m\n", "Error: stream did not contain valid UTF-8\n", 1),
      job_view("a line too long after it",
               events({kLog + hidden, "data: " + std::string((16 << 20) + 1, 'x')}),
               "\x1b[8mhidden\x1b[0m\n", "Error: the server sent a log line longer than 16 MiB\n", 1),
  };
  run_cases(cases);
}

// The login's token in a job's line, split by the colour sequences that the
// terminal draws and does not show (a reset, grep --color's colouring of a
// match, colours changed inside it): the whole span is hidden, its colours
// after "[hidden]", with colours on and with NO_COLOR alike.
TEST(CiJobView, ATokenSplitByColoursIsHidden) {
  const std::string token = "qrn_oaF1LlqsmajAIx7Vd0Kp3EwT9zYb5NcRhRZJ";
  const Reply log = events({kLog + line(R"(echo qrn_oa\u001b[0m)" + token.substr(6)),
                            line(R"(token=\u001b[01;31mqrn_oaF1Llqs\u001b[m)" + token.substr(12)),
                            err_line(R"(\u001b[32mqrn_oaF1Ll\u001b[1m)" + token.substr(10) + R"(\u001b[0m done)")});
  const std::string out = "echo [hidden]\x1b[0m\ntoken=\x1b[01;31m[hidden]\x1b[m\n";
  const std::string err = "\n" + dim("\x1b[32m[hidden]\x1b[1m\x1b[0m done");
  Case plain = job_view("NO_COLOR", log, out, "");
  plain.err = err;
  plain.token = token;
  Case coloured = plain;
  coloured.name = "colours on";
  coloured.env = {{"NO_COLOR", std::nullopt}, {"CLICOLOR_FORCE", "1"}};
  coloured.out = output::render_header("CI Job j1", true) +
                 output::render_detail("Status", output::render_status("running", true), true) + out;
  run_cases({plain, coloured});
}

// Ctrl+C while the log is followed: the process ends by the signal, as it
// always has, and what it wrote ends with the attributes reset.
TEST(CiJobView, AnInterruptedLogLeavesNoAttributeSet) {
  for (const int sig : {SIGINT, SIGTERM}) {
    Reply log = events({kLog + line(R"(\u001b[8mhidden)") + line(R"(\u001b[30;40mlast)")});
    log.keep_open = true;
    FakeForge forge;
    forge.on("GET", "/api/v1/acme/web/ci/jobs/j1", Reply::json(200, kRunningJob));
    forge.on("GET", "/api/v1/acme/web/ci/jobs/j1/logs", log);
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    BackgroundRun run(env, kJobView);
    ASSERT_TRUE(run.wait_for_out("last", 30s)) << run.out() << run.err();
    run.signal(sig);
    EXPECT_EQ(run.wait(), 128 + sig);
    const std::string out = run.out();
    EXPECT_EQ(out, running_job_lines() + "\x1b[8mhidden\x1b[0m\n\x1b[30;40mlast\x1b[0m\n");
    EXPECT_EQ(last_sgr(out), "\x1b[0m");
    EXPECT_EQ(run.err(), "\n");
  }
}

TEST(CiJobView, DoneEndsTheCommandWhileTheServerKeepsTheStreamOpen) {
  Reply open = events({kLog + line("a") + kDone + data(R"({"status":"passed","exit_code":0})")});
  open.keep_open = true;
  run_cases({job_view("kept open after done", open, "a\n", closing("passed", "0"))});
}

TEST(CiJobView, TransportFailures) {
  const std::string body = kLog + line("first") + line("second");
  std::vector<Case> cases = {
      // The partial line is not written; the error is the transport's own text.
      job_view("the connection breaks in the middle of a line",
               Reply::truncated(200, "text/event-stream", body, body.size() - 8), "first\n",
               "Error: transfer closed with 8 bytes remaining to read\n", 1),
  };
  // libcurl sends a request again, once, when a connection it reused closes
  // without a reply; the second try fails the same way.
  Case dropped = job_view("no reply to the log request", Reply::dropped(), "",
                          "Error: HTTP error: Empty reply from server\n", 1);
  dropped.more_targets = {kLogTarget, kLogTarget};
  cases.push_back(dropped);
  run_cases(cases);
}

TEST(CiJobView, TheLogRequestAsksForEventsWithTheToken) {
  FakeForge forge;
  CliEnv env;
  env.write_config(forge.url(), "t0k", std::nullopt);
  forge.on("GET", "/api/v1/acme/web/ci/jobs/j1", Reply::json(200, kRunningJob));
  forge.on("GET", "/api/v1/acme/web/ci/jobs/j1/logs", events({kDone + data("{}")}));
  const CliResult r = env.run(kJobView);
  ASSERT_EQ(r.status, 0) << r;
  const auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  EXPECT_EQ(reqs[1].header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[1].header_count("Accept"), 1u);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer t0k");
}

TEST(CiJobView, BothStreamsThroughOnePipeKeepTheServersOrder) {
  FakeForge forge;
  CliEnv env;
  env.write_config(forge.url(), "t0k", std::nullopt);
  forge.on("GET", "/api/v1/acme/web/ci/jobs/j1", Reply::json(200, kRunningJob));
  forge.on("GET", "/api/v1/acme/web/ci/jobs/j1/logs",
           events({kLog + line("1") + err_line("2") + err_line("3") + line("4") + line("5") +
                       err_line("6") + kDone + data(R"({"status":"passed","exit_code":0})")}));
  std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", QUARN_BINARY};
  argv.insert(argv.end(), kJobView.begin(), kJobView.end());
  const CliResult r = env.run_program(argv);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, running_job_lines() + "\n1\n" + dim("2") + dim("3") + "4\n5\n" + dim("6") +
                       closing("passed", "0"));
}

// `quarn ci job-view … | head -n 4` while the log is followed: once the reader
// has gone, the command ends at its next write, killed by SIGPIPE, though the
// server holds the stream open. The reader takes the job's lines and the first
// line of the log, so it leaves only after the blank line on standard error
// has been written; the rest of the log is far more than a pipe holds. A line
// that hides its text reaches the reader with the attributes reset.
TEST(CiJobView, AFollowedLogStopsWhenTheReaderGoesAway) {
  struct Case {
    std::string name;
    std::string sent;      // a log line's text before its number
    std::string first;     // the first log line as the reader takes it
  };
  const std::vector<Case> cases = {
      {"plain", "step ", "step 0 of a long and chatty job\n"},
      {"concealed", R"(\u001b[8mstep )", "\x1b[8mstep 0 of a long and chatty job\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string piece = kLog;
    for (int i = 0; i < 3000; ++i) piece += line(c.sent + std::to_string(i) + " of a long and chatty job");
    Reply log = events({piece});
    log.keep_open = true;
    FakeForge forge;
    forge.on("GET", "/api/v1/acme/web/ci/jobs/j1", Reply::json(200, kRunningJob));
    forge.on("GET", "/api/v1/acme/web/ci/jobs/j1/logs", log);
    CliEnv env;
    env.write_config(forge.url(), "t0k", std::nullopt);
    const CliResult r = env.run_piped(kJobView, "head -n 4");
    EXPECT_EQ(r.status, 128 + SIGPIPE) << r;
    EXPECT_EQ(r.out, running_job_lines() + c.first);
    EXPECT_EQ(r.err, "\n");
  }
}

// The log of a slow job, through a pipe that holds standard output and
// standard error together: the forge sends each next log line only once the
// one before it has come out of the pipe, so the command must write every
// line as it arrives, in the server's order across both streams.
TEST(CiJobView, ASlowLogAppearsLineByLineThroughAPipe) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<bool> in_time;  // per piece after the first: the line before it had come out
    bool over = false;

    void add(std::string text) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(text));
      changed.notify_all();
    }
    // Waits until n log lines came out (false when they did not in time).
    bool wait_for(std::size_t n, const FakeForge& forge) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 10s, [&] { return lines.size() >= n || over || forge.stopping(); });
      return lines.size() >= n;
    }
    void before_piece(std::size_t n, const FakeForge& forge) {
      const bool ok = wait_for(n, forge);
      std::lock_guard lock(mutex);
      in_time.push_back(ok);
    }
    void end() {
      std::lock_guard lock(mutex);
      over = true;
      changed.notify_all();
    }
  };
  auto seen = std::make_shared<Seen>();

  const std::vector<std::string> pieces = {
      kLog + line("log 1"), err_line("log 2"), line("log 3"),
      err_line("log 4") + kDone + data(R"({"status":"passed","exit_code":0})")};
  FakeForge forge;
  forge.on("GET", "/api/v1/acme/web/ci/jobs/j1", Reply::json(200, kRunningJob));
  forge.on("GET", "/api/v1/acme/web/ci/jobs/j1/logs", [&, seen](const Request&) {
    Reply reply = Reply::json(200, "");
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.next_chunk = [&forge, seen, pieces, next = std::size_t{0}]() mutable
        -> std::optional<std::string> {
      if (next > 0 && next < pieces.size()) seen->before_piece(next, forge);
      if (next < pieces.size()) return pieces[next++];
      // After done the stream stays open until the command is over.
      seen->wait_for(pieces.size() + 1, forge);
      return std::nullopt;
    };
    return reply;
  });

  CliEnv env;
  env.write_config(forge.url(), "t0k", std::nullopt);
  process::Options run;
  run.argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", QUARN_BINARY};
  run.argv.insert(run.argv.end(), kJobView.begin(), kJobView.end());
  run.clear_env = true;
  for (const auto& [name, value] : env.environment()) run.env.emplace_back(name, value);
  run.out = process::Output::Lines;
  std::vector<std::string> all;
  run.on_out_line = [&](std::string_view text) {
    all.emplace_back(text);
    if (text.find("log ") != std::string_view::npos) seen->add(std::string(text));
  };
  run.timeout = 60s;
  const process::Result result = process::run(run);
  seen->end();

  EXPECT_EQ(result.status.code, 0) << result.status.describe();
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->in_time, std::vector<bool>({true, true, true}));
  EXPECT_EQ(seen->lines, (std::vector<std::string>{"log 1", "\x1b[2mlog 2\x1b[0m", "log 3",
                                                   "\x1b[2mlog 4\x1b[0m"}));
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "");
  EXPECT_EQ(all.back(), "--- Job passed (exit code: 0) ---");
}

}  // namespace
}  // namespace quarn
