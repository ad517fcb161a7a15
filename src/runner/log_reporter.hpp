// The job log: every line a job prints, and the runner's own notices about the
// job, go to the server in batches (POST {"lines": [...]} to the job's log
// endpoint with the runner token).
//
//   LogReporter log(config.server_url, job_id, config.runner_token);
//   FlushTimer timer = log.start_flush_timer();  // a flush every second, the first at once
//   log.append("Pulling image: alpine");          // from any thread
//   ...
//   timer.stop();   // a flush in flight is finished, not cut off
//   log.finish();   // the last lines, retried with back-off for up to 60 s
//
// No line is lost on the way: a batch whose three attempts fail goes back to
// the front of the buffer and is sent with the next flush, and flushes of one
// job run one at a time, so the server receives the lines in the order they
// were appended. Only when the buffer grows past 10,000 lines or 16 MiB are the
// oldest lines dropped. Copies of a LogReporter share one buffer and one
// connection; what is still buffered when the last copy goes is not sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn::runner {

// The lines of a text: cut after every line feed (the line feed and a carriage
// return right before it removed); what follows the last line feed is a line
// only when it is not empty. "" gives none, "\n" one empty line.
std::vector<std::string> split_log_lines(std::string_view text);

// One attempt to deliver a batch: the reply's status, or 0 and the transport's
// description when no reply came.
struct PostOutcome {
  long status = 0;
  std::string error;
};
// Sends one JSON body to the log endpoint with the given Authorization value.
using LogPoster = std::function<PostOutcome(const std::string& url, const std::string& authorization,
                                            std::string body)>;

class LogReporter;

// The periodic flush of a job's log; stopped (and joined) by stop() or on
// destruction.
class FlushTimer {
 public:
  FlushTimer() = default;
  FlushTimer(FlushTimer&&) noexcept;
  FlushTimer& operator=(FlushTimer&&) noexcept;
  ~FlushTimer();

  // Ends the timer: a flush that is running completes first. Idempotent.
  void stop();

 private:
  friend class LogReporter;
  struct Control;
  std::shared_ptr<Control> control_;
  std::thread thread_;
};

class LogReporter {
 public:
  static constexpr std::size_t kFlushThreshold = 100;
  static constexpr std::size_t kMaxBufferedLines = 10000;
  static constexpr std::size_t kMaxBufferedBytes = std::size_t{16} << 20;
  // While a flush timer runs, an append that reaches the threshold wakes it
  // and goes on; it flushes itself (waiting for the flush in flight) only when
  // this much is waiting.
  static constexpr std::size_t kBacklogLines = 2000;
  static constexpr std::size_t kBacklogBytes = std::size_t{2} << 20;

  // logs_url: the server URL without its trailing "/", then
  // "/api/v1/runners/jobs/{job_id}/logs"; Authorization "Bearer {token}".
  // Nothing is sent yet.
  LogReporter(std::string_view server_url, std::string_view job_id, std::string_view runner_token);
  // The same with another way of sending (tests).
  LogReporter(std::string_view server_url, std::string_view job_id, std::string_view runner_token,
              LogPoster poster);

  const std::string& logs_url() const noexcept;

  // Adds the text's lines (split_log_lines; invalid UTF-8 replaced by U+FFFD).
  // When 100 or more lines have come in since the last flush began, they are
  // sent at once: by the flush timer when one runs (append returns, unless the
  // backlog above is reached), otherwise by a flush before append returns.
  // Never fails.
  void append(std::string_view text) const;

  // Sends every waiting line as one batch (nothing when none wait): up to three
  // attempts 500 ms apart; a batch that is not delivered stays buffered, in
  // front. Problems are written to standard error only. Never fails.
  void flush() const;

  // The last flush of a job: flushes until nothing waits, pausing with growing
  // back-off between rounds, for up to 60 s. Never fails.
  void finish() const;

  // Starts a thread that flushes at once, then every second (ticks missed
  // during a long flush follow at once) and whenever an append asks for it.
  FlushTimer start_flush_timer() const;

  // Lines waiting to be sent.
  std::size_t pending() const;

 private:
  friend class FlushTimer;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarn::runner
