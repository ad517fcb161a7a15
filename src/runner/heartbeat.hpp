// The runner's heartbeat: POST {api}/runners/{runner_id}/heartbeat with the
// runner token, no body; only the reply's status counts.
//
//   heartbeat::send_once(cfg);                    // throws on failure
//   auto beat = heartbeat::start(cfg, fail);      // first beat at once, then every period
//   ...
//   beat->abort();                                // drops a beat in flight, joins the thread
//
// The periodic task keeps a fixed schedule (start + k × period): a beat that
// outlasts periods is followed at once by the beats that fell due meanwhile.
// A period of 0 in the configuration means the default, 30000 ms.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "runner/config.hpp"
#include "runner/http.hpp"
#include "sync/latch.hpp"

namespace quarn::runner::heartbeat {

// One heartbeat with a client of its own, lasting at most `limit` (zero: no
// shorter limit than any heartbeat's, kRequestTimeLimit). Throws
// TransportError (libcurl's text), or Error "heartbeat failed: {status}" for a
// reply outside 2xx, e.g. "heartbeat failed: 401 Unauthorized".
void send_once(const RunnerConfig& cfg, std::chrono::milliseconds limit = std::chrono::milliseconds{0});

// The running periodic task. Failures are lines on standard error:
// "heartbeat error: {e}", "heartbeat warning: server returned {status}".
// Memory that runs out ends the task and is given to `fail`, when set.
class Task {
 public:
  explicit Task(const RunnerConfig& cfg, FailureSink fail = {});
  ~Task();  // aborts
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Stops the task (a beat in flight is dropped) and waits for its thread.
  void abort();

 private:
  sync::Latch stop_;
  std::thread thread_;
};

// The period the task uses for a configuration.
std::chrono::milliseconds period_of(const RunnerConfig& cfg);

// Starts the periodic task; returns before any beat is sent.
std::unique_ptr<Task> start(const RunnerConfig& cfg, FailureSink fail = {});

}  // namespace quarn::runner::heartbeat
