/*
 * Sends the runner's heartbeat, either once on demand with a client of its own or on a fixed
 * schedule from a thread of its own. Task's constructor builds an Http client, the heartbeat URL
 * and the Authorization value, and moves them into run_task on a new thread, which runs beat until
 * the stop latch is raised. abort raises that latch and joins the thread. beat sends one POST tied
 * to the latch at each due time and prints failures to standard error; only bad_alloc leaves the
 * loop, and it goes to the failure sink.
 */
#include "runner/heartbeat.hpp"

#include <new>
#include <string>
#include <utility>

#include "http/status.hpp"
#include "http/url.hpp"
#include "output/output.hpp"
#include "runner/http.hpp"

namespace quarn::runner::heartbeat {

namespace {

std::string heartbeat_url(const RunnerConfig& cfg) {
  return cfg.api_url(http::path("/runners/{}/heartbeat", cfg.runner_id));
}

void beat(const sync::Latch& stop, Http& http, const std::string& url, const std::string& auth,
          std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // wait_until returns true once stop is raised; on the first pass next is already now, so the
    // first beat goes without waiting.
    if (stop.wait_until(next)) return;
    try {
      const HttpReply reply = http.post(url, auth, &stop, Read::status, kRequestTimeLimit);
      if (!reply.success()) {
        output::eprint_line("heartbeat warning: server returned " +
                            http::status_text(static_cast<int>(reply.status)));
      }
    } catch (const Cancelled&) {
      return;
    } catch (const std::bad_alloc&) {
      // Rethrown so that run_task hands it to the failure sink instead of the loop printing a line
      // and going on.
      throw;
    } catch (const std::exception& e) {
      output::eprint_line("heartbeat error: " + std::string(error_text(e)));
    }
    // next advances from its own last value, not from the clock, so a due time already past makes
    // the next wait_until return at once.
    next += period;
  }
}

// A beat that fails is a line and the next beat follows; memory that runs out
// ends the task and goes to `fail`, which ends the run.
void run_task(const sync::Latch& stop, Http http, std::string url, std::string auth,
              std::chrono::milliseconds period, FailureSink fail) {
  try {
    beat(stop, http, url, auth, period);
  } catch (...) {
    if (fail) fail(std::current_exception());
  }
}

}  // namespace

void send_once(const RunnerConfig& cfg, std::chrono::milliseconds limit) {
  Http http;
  http.set_time_limit(limit);
  // No latch is given, so only time limits end this beat: send keeps the smaller nonzero of limit
  // and kRequestTimeLimit, e.g. limit 5 s gives 5 s, while 0 or 60 s gives 30 s.
  const HttpReply reply = http.post(heartbeat_url(cfg), cfg.auth_header(), nullptr, Read::status, kRequestTimeLimit);
  if (!reply.success()) {
    throw Error("heartbeat failed: " + http::status_text(static_cast<int>(reply.status)));
  }
}

std::chrono::milliseconds period_of(const RunnerConfig& cfg) {
  const std::uint64_t ms =
      cfg.heartbeat_interval_ms == 0 ? config::default_heartbeat_interval_ms : cfg.heartbeat_interval_ms;
  // Far beyond any useful period, and safe to add to a steady_clock time.
  constexpr std::uint64_t kMax = 1000ull * 60 * 60 * 24 * 365 * 100;
  // Capping before the signed cast keeps the count positive; e.g. an interval of 0 takes the
  // configured default, 5000 stays 5000 ms, and anything above kMax becomes kMax.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms < kMax ? ms : kMax));
}

Task::Task(const RunnerConfig& cfg, FailureSink fail) {
  Http http;
  // stop_ goes by reference; it is declared before thread_, so it exists when the thread starts,
  // and abort's join ends the thread before stop_ is destroyed.
  thread_ = std::thread(run_task, std::cref(stop_), std::move(http), heartbeat_url(cfg),
                        cfg.auth_header(), period_of(cfg), std::move(fail));
}

Task::~Task() { abort(); }

void Task::abort() {
  // Raising first ends both a wait and a beat in flight, so the join does not last up to a whole
  // period.
  stop_.raise();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<Task> start(const RunnerConfig& cfg, FailureSink fail) {
  return std::make_unique<Task>(cfg, std::move(fail));
}

}  // namespace quarn::runner::heartbeat
