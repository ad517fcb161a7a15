// The runner's HTTP layer, heartbeat and job status against the fake forge.
#include "runner/http.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hiding/hiding.hpp"
#include "runner/config.hpp"
#include "runner/heartbeat.hpp"
#include "runner/loop_runner.hpp"
#include "support/fake_forge.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"
#include "sync/latch.hpp"

namespace quarn::runner {
namespace {

using test::FakeForge;
using namespace std::chrono_literals;

RunnerConfig config_for(const std::string& url) {
  RunnerConfig cfg;
  cfg.server_url = url + "/";
  cfg.runner_id = "r-1";
  cfg.runner_token = "rtok";
  return cfg;
}

TEST(RunnerHttp, BodylessPostHasNoContentTypeAndAJsonBodyIsCompactAndSorted) {
  FakeForge forge;
  forge.on("POST", "/p", test::Reply::empty(204));
  forge.on("PATCH", "/q", test::Reply::text(404, "gone"));
  Http http;
  const HttpReply a = http.post(forge.url() + "/p", "Bearer x");
  EXPECT_EQ(a.status, 204);
  EXPECT_TRUE(a.success());
  const HttpReply b = http.send_json("PATCH", forge.url() + "/q", "Bearer x",
                                 nlohmann::json{{"status", "passed"}, {"exit_code", 0}}, nullptr,
                                 Read::error_text);
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(b.text(), "gone");
  const auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer x");
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].header_count("Content-Type"), 0u);
  EXPECT_EQ(reqs[1].body, R"({"exit_code":0,"status":"passed"})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
}

TEST(RunnerHttp, HeaderValueWithControlCharactersIsNeverSent) {
  FakeForge forge;
  Http http;
  for (const std::string& bad :
       std::vector<std::string>{"Bearer a\r\nX-Evil: 1", std::string("Bearer \0", 8), "Bearer \x7f"}) {
    try {
      http.post(forge.url() + "/p", bad);
      ADD_FAILURE() << "sent";
    } catch (const TransportError&) {
      ADD_FAILURE() << "reported as a transport failure";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "invalid Authorization header: the value holds control characters");
    }
  }
  EXPECT_NO_THROW(http.post(forge.url() + "/p", "Bearer a\tb"));
  EXPECT_EQ(forge.request_count(), 1u);
}

TEST(RunnerHttp, ARaisedLatchDropsTheRequestInFlight) {
  sync::Latch release;  // outlives the server's handlers
  FakeForge forge;
  forge.on("POST", "/held", [&](const test::Request&) {
    release.wait_for(20s);
    return test::Reply::empty(204);
  });
  sync::Latch cancel;
  std::thread raiser([&] {
    forge.wait_for_requests(1);
    cancel.raise();
  });
  Http http;
  EXPECT_THROW(http.post(forge.url() + "/held", "", &cancel), Cancelled);
  raiser.join();
  release.raise();
  // Already raised: nothing is sent.
  EXPECT_THROW(http.post(forge.url() + "/held", "", &cancel), Cancelled);
  EXPECT_EQ(forge.request_count(), 1u);
  // The same client goes on working without the latch.
  EXPECT_EQ(http.post(forge.url() + "/held", "").status, 204);
}

TEST(RunnerHttp, NoServerIsATransportError) {
  Http http;
  try {
    http.post("http://127.0.0.1:" + std::to_string(test::unused_port()) + "/x", "");
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

// Only what the caller reads is kept: nothing for a status, the first 16 KiB
// of an error text, a 2xx reply whole up to 64 MiB.
TEST(RunnerHttp, WhatIsKeptOfAReplyBody) {
  FakeForge forge;
  const std::string long_error(70000, 'e');
  forge.on("POST", "/ok", test::Reply::json(200, R"({"job":1})"));
  forge.on("POST", "/err", test::Reply::text(500, long_error));
  forge.on("POST", "/big", test::Reply::json(200, std::string((64 << 20) + 1, ' ')));
  struct Case {
    std::string path;
    Read read;
    std::string body;
    std::string text;
  };
  const std::string cut = std::string(16384, 'e') + "\u2026 (53616 more bytes)";
  const std::vector<Case> cases = {
      {"/ok", Read::status, "", ""},
      {"/ok", Read::error_text, "", ""},
      {"/ok", Read::reply, R"({"job":1})", R"({"job":1})"},
      {"/err", Read::status, "", ""},
      {"/err", Read::error_text, long_error.substr(0, 65536), cut},
      {"/err", Read::reply, long_error.substr(0, 65536), cut},
  };
  Http http;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(static_cast<int>(c.read)));
    const HttpReply reply = http.post(forge.url() + c.path, "", nullptr, c.read);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.text(), c.text);
  }
  EXPECT_EQ(http.post(forge.url() + "/big", "", nullptr, Read::status).status, 200);
  try {
    http.post(forge.url() + "/big", "", nullptr, Read::reply);
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "HTTP error: the server's reply is larger than 64 MiB");
  }
}

// The error text of a reply shows a runner token across its cut as
// "[hidden]", whole, and counts the bytes the server sent beyond it, the
// token's own not among them.
TEST(RunnerHttp, AnErrorTextShowsAHiddenTokenAcrossItsCutWhole) {
  const std::string token = "rtok-across-the-cut-7";
  hiding::hide_everywhere(token);
  FakeForge forge;
  forge.on("POST", "/err", test::Reply::text(500, std::string(16380, 'e') + token + std::string(60000, 'f')));
  Http http;
  const HttpReply reply = http.post(forge.url() + "/err", "", nullptr, Read::error_text);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.text(), std::string(16380, 'e') + "[hidden]\u2026 (60000 more bytes)");
}

// A reply read whole whose head announces more than 64 MiB is refused from
// its head: the body that would follow is never waited for.
TEST(RunnerHttp, AReplyAnnouncedOver64MiBIsRefusedFromItsHead) {
  FakeForge forge;
  test::Reply announced = test::Reply::chunked(200, "application/json", {"[]"});
  announced.keep_open = true;
  announced.headers.emplace_back("Content-Length", "67108887");
  forge.on("POST", "/big", announced);
  Http http;
  try {
    http.post(forge.url() + "/big", "", nullptr, Read::reply);
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "HTTP error: the server's reply is larger than 64 MiB");
  }
  EXPECT_EQ(http.post(forge.url() + "/big", "", nullptr, Read::status).status, 200);
}

// A transfer is cut when less than 1 KiB moves either way in a stretch of the
// stall limit (given here as 1 s; the runner's is 30 s), never for how long it
// takes in all: a reply that keeps moving for several times the limit arrives
// whole. One whose server sends the start of its body and then nothing is cut
// as one that makes no progress. That start is 4 KiB, sent in one piece and
// read whole in one step, a moment after the stall clock started: past 1 KiB,
// only a stretch after it can have moved too little, and in that stretch
// nothing moves. A start under 1 KiB would be cut as rightly for "less than
// 1 KiB moved" by a check 1 s after the clock started, before 1 s after the
// start came, as for "no progress" a moment later.
TEST(RunnerHttp, OnlyATransferThatStallsIsCut) {
  FakeForge forge;
  const std::vector<std::string> pieces(8, std::string(1024, 'p'));
  forge.on("GET", "/trickle", test::Reply::chunked(200, "text/plain", pieces, 400ms));
  test::Reply held = test::Reply::chunked(200, "text/plain", {std::string(4096, 'f')});
  held.keep_open = true;
  forge.on("GET", "/held", held);
  const auto get = [&](const std::string& path) {
    http::Request request;
    request.url = forge.url() + path;
    request.stall_timeout = 1s;
    return request;
  };
  Http http;
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  EXPECT_EQ(http.send(get("/trickle"), nullptr, Read::reply).body, all);
  try {
    http.send(get("/held"), nullptr, Read::reply);
    ADD_FAILURE() << "no error";
  } catch (const Stalled& e) {
    EXPECT_STREQ(e.what(), "transfer stalled: no progress for 1 s");
  }
}

// What a server trickles besides a body moves nothing: a head whose lines
// come one by one (10 KB of them a second) and interim replies (102) one after
// another are cut at the stall limit (1 s here) as a transfer that moved
// nothing. A body of 100 bytes a second is cut as one that moves too little;
// its limit is 5 s, so that a pause of a second or more of the server on a
// busy machine is still no stretch without progress.
TEST(RunnerHttp, ATransferThatMovesTooLittleIsCut) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // 100 ms apart, then the connection closes
    std::chrono::seconds limit;
    std::string error;
  };
  const auto trickle = [](std::string first, const std::string& each, std::size_t count) {
    std::vector<std::string> pieces(count, each);
    if (!first.empty()) pieces.insert(pieces.begin(), std::move(first));
    return pieces;
  };
  const std::vector<Case> cases = {
      {"header lines", trickle("HTTP/1.1 200 OK\r\n", "X-Wait: " + std::string(1000, 'w') + "\r\n", 50), 1s,
       "transfer stalled: no progress for 1 s"},
      {"interim replies", trickle("", "HTTP/1.1 102 Processing\r\n\r\n", 50), 1s,
       "transfer stalled: no progress for 1 s"},
      // 15 bytes every 100 ms with the chunks' framing: at most 765 bytes in
      // any 5 s, for 20 s.
      {"a body of 100 bytes a second",
       trickle("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "a\r\n" + std::string(10, 'b') + "\r\n", 200),
       5s, "transfer stalled: less than 1 KiB moved in 5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForge forge;
    forge.on("GET", "/slow", test::Reply::raw_pieces(c.pieces, 100ms));
    http::Request request;
    request.url = forge.url() + "/slow";
    request.stall_timeout = c.limit;
    Http http;
    try {
      http.send(std::move(request), nullptr, Read::reply);
      ADD_FAILURE() << "no error";
    } catch (const Stalled& e) {
      EXPECT_EQ(e.text(), c.error);
    } catch (const TransportError& e) {
      ADD_FAILURE() << e.text();
    }
  }
}

// A body moves as its peer takes it, not as the socket does: the socket takes
// a few MiB of it at once and then drains as slowly as the link. Under a stall
// limit of 3 s, a body of 1 MiB read at 128 KiB/s (8 s), held in memory (as a
// log batch at its largest) or sent from a file (as an artifact), goes through
// whole; one whose reader stops after 512 KiB (4 s), with the rest of the body
// waiting in the socket or still to come, is cut within the limit of the stop
// (and of what the reader's socket took after it), not before it.
TEST(RunnerHttp, ABodyMovesAsItsPeerTakesIt) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    std::string name;
    bool from_file;
    std::size_t size;
    std::size_t stop_after;  // SIZE_MAX: read whole
  };
  const std::vector<Case> cases = {
      {"1 MiB from memory", false, std::size_t{1} << 20, SIZE_MAX},
      {"1 MiB from a file", true, std::size_t{1} << 20, SIZE_MAX},
      {"1 MiB from memory, whose reader stops after 512 KiB", false, std::size_t{1} << 20, std::size_t{512} << 10},
      {"8 MiB from a file, whose reader stops after 512 KiB", true, std::size_t{8} << 20, std::size_t{512} << 10},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;  // before the forge: its server thread uses these
    std::optional<Clock::time_point> stopped;
    FakeForge forge;
    forge.on("POST", "/up", test::Reply::empty(204));
    forge.pace_body("POST", "/up", forge.slow_link(128 << 10, c.stop_after, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = Clock::now();
    }));
    const std::string body(c.size, 'u');
    http::Request request;
    request.method = "POST";
    request.url = forge.url() + "/up";
    request.stall_timeout = 3s;
    int fd = -1;
    if (c.from_file) {
      test::write_file(dir / "body.bin", body);
      fd = ::open((dir / "body.bin").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      request.body = http::FilePart{{}, fd, static_cast<std::int64_t>(c.size), "file", "body.bin"};
    } else {
      request.body = http::BytesBody{body};
    }
    Http http;
    std::optional<std::string> stall;
    try {
      EXPECT_EQ(http.send(std::move(request)).status, 204);
    } catch (const Stalled& e) {
      stall = e.text();
    }
    const Clock::time_point ended = Clock::now();
    if (fd >= 0) ::close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    if (c.stop_after == SIZE_MAX) {
      EXPECT_EQ(stall, std::nullopt);
      const std::vector<test::Request> got = forge.requests();
      EXPECT_EQ(got.size(), 1u);
      if (!got.empty()) {
        EXPECT_EQ(c.from_file ? got[0].form_part("file").value_or(test::FormPart{}).content.size()
                              : got[0].body.size(),
                  c.size);
      }
    } else {
      EXPECT_EQ(stall, "transfer stalled: no progress for 3 s");
      // Not cut while the reader still took the body.
      EXPECT_TRUE(stopped.has_value());
      if (!stopped) continue;
      std::printf("[measured] %s: cut %.1f s after the reader stopped\n", c.name.c_str(),
                  std::chrono::duration<double>(ended - *stopped).count());
      EXPECT_LT(ended - *stopped, 3s + 10s);  // room for a busy machine
    }
  }
}

// A head with a line longer than the HTTP library holds (50 MiB here) is a
// failure of the server's, not memory that ran out.
TEST(RunnerHttp, AHeaderLineTooLongIsATransportError) {
  FakeForge forge;
  forge.on("POST", "/big",
           test::Reply::raw_pieces({"HTTP/1.1 200 OK\r\nX-Big: ", std::string(std::size_t{50} << 20, 'h'), "\r\n\r\n"}));
  Http http;
  try {
    http.post(forge.url() + "/big", "");
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.text(), "the server sent a header line longer than 100 KiB");
  }
}

// A claim, a heartbeat and a deregistration end within 30 s in all, whatever
// the server sends: here a claim whose body keeps coming at 1 KiB a second
// (never too slow for the stall limit) and a heartbeat and deregistration
// answered by a 102 every 5 s. They run side by side.
TEST(RunnerHttp, AClaimHeartbeatOrDeregistrationEndsWithin30s) {
  FakeForge forge;
  const RunnerConfig cfg = config_for(forge.url());
  std::vector<std::string> claim = {"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n{\"job\":\""};
  claim.insert(claim.end(), 90, std::string(1024, 'j'));
  forge.on("POST", "/api/v1/runners/r-1/jobs/claim", test::Reply::raw_pieces(claim, 1s));
  const test::Reply interim = test::Reply::raw_pieces(std::vector<std::string>(18, "HTTP/1.1 102 Processing\r\n\r\n"), 5s);
  forge.on("POST", "/api/v1/runners/r-1/heartbeat", interim);
  forge.on("DELETE", "/api/v1/runners/r-1", interim);
  struct Ended {
    std::atomic<bool> ended{false};
    std::string error;
  };
  Ended claimed, beat, deregistered;
  const auto in_thread = [](Ended& outcome, std::function<void()> call) {
    return std::thread([&outcome, call = std::move(call)] {
      try {
        call();
      } catch (const Error& e) {
        outcome.error = e.text();
      }
      outcome.ended = true;
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(in_thread(claimed, [&] {
    Http http;
    loop_runner::claim_job(http, cfg);
  }));
  threads.push_back(in_thread(beat, [&] { heartbeat::send_once(cfg); }));
  threads.push_back(in_thread(deregistered, [&] {
    Http http;
    loop_runner::deregister(http, cfg);
  }));
  // 30 s, and room for a busy machine.
  const bool ended = test::wait_until([&] { return claimed.ended && beat.ended && deregistered.ended; }, 45s);
  for (std::thread& t : threads) t.join();  // (each ends with the forge's 90 s at the latest)
  EXPECT_TRUE(ended);
  EXPECT_TRUE(claimed.error.starts_with("Operation timed out after ")) << claimed.error;
  // Cut for moving nothing, or by the limit in all: both come at 30 s.
  for (const std::string& error : {beat.error, deregistered.error}) {
    EXPECT_TRUE(error == "transfer stalled: no progress for 30 s" || error.starts_with("Operation timed out after "))
        << error;
  }
}

// A reply whose body never ends still gives its status when nobody reads the body.
TEST(RunnerHttp, AnEndlessBodyNobodyReadsEndsTheRequest) {
  FakeForge forge;
  test::Reply endless = test::Reply::chunked(200, "text/plain", {std::string(4096, 'x')}, 10ms);
  endless.repeat = true;
  forge.on("POST", "/beat", endless);
  Http http;
  EXPECT_EQ(http.post(forge.url() + "/beat", "").status, 200);
}

TEST(RunnerHeartbeat, SendOnce) {
  FakeForge forge;
  const RunnerConfig cfg = config_for(forge.url());
  const std::string path = "/api/v1/runners/r-1/heartbeat";
  forge.on("POST", path, std::vector<test::Reply>{test::Reply::empty(204), test::Reply::text(401, "no"),
                                                  test::Reply::empty(599)});
  EXPECT_NO_THROW(heartbeat::send_once(cfg));
  const auto fails_with = [&](const std::string& text) {
    try {
      heartbeat::send_once(cfg);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  fails_with("heartbeat failed: 401 Unauthorized");
  fails_with("heartbeat failed: 599 <unknown status code>");
  const auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, path);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer rtok");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header_count("Content-Type"), 0u);
}

TEST(RunnerHeartbeat, TaskBeatsAtOnceWarnsAndAbortDropsABeatInFlight) {
  sync::Latch release;  // outlives the server's handlers
  int seen = 0;
  FakeForge forge;
  RunnerConfig cfg = config_for(forge.url());
  cfg.heartbeat_interval_ms = 50;
  forge.on("POST", "/api/v1/runners/r-1/heartbeat", [&](const test::Request&) {
    if (++seen < 3) return test::Reply::text(500, "x");
    release.wait_for(20s);  // the third beat hangs until the test ends
    return test::Reply::empty(204);
  });
  testing::internal::CaptureStderr();
  auto task = heartbeat::start(cfg);
  ASSERT_TRUE(forge.wait_for_requests(3));
  task->abort();  // returns although the third beat has no reply
  const std::string err = testing::internal::GetCapturedStderr();
  release.raise();
  EXPECT_EQ(err,
            "heartbeat warning: server returned 500 Internal Server Error\n"
            "heartbeat warning: server returned 500 Internal Server Error\n");
  EXPECT_EQ(forge.request_count(), 3u);
}

TEST(RunnerHeartbeat, PeriodZeroMeansTheDefault) {
  RunnerConfig cfg;
  cfg.heartbeat_interval_ms = 0;
  EXPECT_EQ(heartbeat::period_of(cfg), 30000ms);
  cfg.heartbeat_interval_ms = 200;
  EXPECT_EQ(heartbeat::period_of(cfg), 200ms);
  cfg.heartbeat_interval_ms = UINT64_MAX;
  EXPECT_GT(heartbeat::period_of(cfg), 24h);
}

TEST(RunnerJobStatus, BodyPathAndRetries) {
  FakeForge forge;
  const RunnerConfig cfg = config_for(forge.url());
  forge.on("PATCH", "/api/v1/runners/jobs/unknown/status",
           std::vector<test::Reply>{test::Reply::text(500, "a"), test::Reply::text(502, "b"),
                                    test::Reply::empty(204)});
  forge.on("PATCH", "/api/v1/runners/jobs/j%2F1/status", test::Reply::text(500, "down"));
  Http http;
  testing::internal::CaptureStderr();
  loop_runner::update_job_status(http, cfg, "unknown", "running", std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, R"({"status":"running"})");
    EXPECT_EQ(r.header("Authorization"), "Bearer rtok");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  forge.clear_requests();

  testing::internal::CaptureStderr();
  loop_runner::update_job_status(http, cfg, "j/1", "failed", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "failed to update job status: server returned 500 Internal Server Error\n");
  reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body, R"({"exit_code":1,"status":"failed"})");
}

TEST(RunnerJobStatus, UnreachableServerIsOneLine) {
  RunnerConfig cfg = config_for("http://127.0.0.1:" + std::to_string(test::unused_port()));
  Http http;
  testing::internal::CaptureStderr();
  loop_runner::update_job_status(http, cfg, "j", "passed", 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("failed to update job status: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace quarn::runner
