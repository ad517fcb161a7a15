// The job log: every line a job prints, and the runner's own notices about the
// job, go to the server in batches (POST {"lines": [...]} to the job's log
// endpoint with the runner token).
//
//   LogReporter log(config.server_url, job_id, config.runner_token);
//   FlushTimer timer = log.start_flush_timer();  // a flush every second, the first at once
//   log.append("Pulling image: alpine");          // from any thread
//   ...
//   log.finish();   // the last lines, retried with back-off for up to 60 s
//   timer.stop();   // a flush in flight is finished, not cut off
//
// Lines go out in order, one job's flushes one at a time, in bodies of at most
// 1 MiB and 5,000 lines (a longer line goes alone). A batch the server could
// not take (no reply, 5xx, 408, 429) is kept and tried again alone, after a
// pause of 1 s doubling up to 8 s, while the lines behind it wait; a batch it
// refuses (any other 4xx, or a redirect the runner does not follow) is
// dropped after its attempts, and the lines after it go on; a 413 first
// halves the batch, and drops a single line at once (in the same flush, a
// body as large as one refused with 413 is not sent again).
//
// While a flush timer runs, only the timer and finish() send: an append never
// waits on a request. A job's output (append_output) waits instead, once
// 2 MiB or 2,000 lines are waiting, until the timer has taken them or the
// job's run is over, but only while the server takes what is sent: after a
// body that failed or was refused, or once a request has had no answer for
// 2 s, the job runs at its own speed. Lines wait in memory up to 10,000 lines
// or 16 MiB; past that they go, in order, to files of the log's own on disk
// (LogSpool), and are sent from there at the server's pace. So the job's
// output is never held for long, memory stays flat, and no line is lost
// however fast the job prints and ends, unless the server fails for long: at
// most 1 GiB waits on disk (kMaxSpooledBytes, counting what waits, not what
// passed through); past it the newest lines are dropped until the server has
// taken some.
// Where the spool cannot take lines (a full disk; a file that cannot be made,
// written or read), lines wait in memory only, and the spool is tried again
// at the first overflow 5 s on. Meanwhile a job's output also waits before
// its lines would take memory past 10,000 lines or 16 MiB (the batch in hand
// counted), as long as the server takes what is sent, also once the job's run
// is over (then for 60 s at most): a server that takes the lines gets every
// one. Otherwise the oldest lines behind the batch in hand are dropped.
//
// Dropped lines are counted and told of on standard error at the end of a
// flush, at most once a second (and whatever is left by finish()), one line
// per kind, each line counted once: "log upload refused ({status}), dropping
// {n} lines" per status of a refusal; "log upload failing, dropping {n}
// oldest lines" past the cap while the server does not take what is sent;
// "log spool failing, dropping {n} oldest lines" past the cap while it does,
// and for lines lost with a file that could not be read; "log upload behind
// by 1 GiB, dropping {n} lines". A spool that fails is told of when it fails
// after working: "log spool failed: {error}, lines wait in memory".
//
// Copies of a LogReporter share one buffer and one connection; what is still
// buffered when the last copy goes is not sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/http.hpp"

namespace quarn::sync {
class Latch;
}

namespace quarn::runner {

// The lines of a text: cut after every line feed (the line feed and a carriage
// return right before it removed); what follows the last line feed is a line
// only when it is not empty. "" gives none, "\n" one empty line.
std::vector<std::string> split_log_lines(std::string_view text);

// One attempt to deliver a batch: the reply's status, or 0 and the transport's
// description when no reply came; `given_up` when the report's time ran out
// (the shutdown's grace period is over) before a reply came.
struct PostOutcome {
  long status = 0;
  std::string error;
  bool given_up = false;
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
  // Past this many lines or bytes in memory, lines wait on disk.
  static constexpr std::size_t kMaxBufferedLines = 10000;
  static constexpr std::size_t kMaxBufferedBytes = std::size_t{16} << 20;
  // The most of a job's log that waits on disk at a time (line feeds counted).
  static constexpr std::uint64_t kMaxSpooledBytes = std::uint64_t{1} << 30;
  // While a flush timer runs, an append that reaches the threshold wakes it
  // and goes on; a job's output waits for room once this much is waiting,
  // while the server takes what is sent.
  static constexpr std::size_t kBacklogLines = 2000;
  static constexpr std::size_t kBacklogBytes = std::size_t{2} << 20;
  // A request unanswered this long no longer holds a job's output.
  static constexpr std::chrono::seconds kOutputHoldLimit{2};
  // The most line bytes one request carries (each line counted with the 3
  // bytes that frame it in the body); a longer line goes alone.
  static constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;
  // The most lines one request carries: half the cap, so that the newest
  // lines have room behind a batch that cannot be delivered when they wait
  // in memory only.
  static constexpr std::size_t kMaxBatchLines = kMaxBufferedLines / 2;

  // logs_url: the server URL without its trailing "/", then
  // "/api/v1/runners/jobs/{job_id}/logs"; Authorization "Bearer {token}".
  // Nothing is sent yet. Once grace.over is raised, what is left of the log
  // gets 5 s (see GraceEnd). A flush that runs out of memory tells grace.fail.
  // Lines that wait on disk do so in spool_folder (empty: the system's
  // temporary folder).
  LogReporter(std::string_view server_url, std::string_view job_id, std::string_view runner_token,
              GraceEnd grace = {}, std::filesystem::path spool_folder = {});
  // The same with another way of sending, and another limit of what waits on
  // disk (tests).
  LogReporter(std::string_view server_url, std::string_view job_id, std::string_view runner_token,
              LogPoster poster, FailureSink fail = {}, std::filesystem::path spool_folder = {},
              std::uint64_t spool_limit = kMaxSpooledBytes);

  const std::string& logs_url() const noexcept;

  // Adds the text's lines (split_log_lines; invalid UTF-8 replaced by U+FFFD).
  // When 100 or more lines have come in since the last flush began, or the
  // backlog above is waiting, they are sent at once: by the flush timer when
  // one runs (append returns at once), otherwise by a flush before append
  // returns. Never fails: memory that runs out loses the text and goes to the
  // failure sink (thrown without one).
  void append(std::string_view text) const;

  // A line of a job's output, from the thread that reads it: as append, but
  // while a flush timer runs, the backlog is waiting and the server takes what
  // is sent (see above), it returns only once the timer has taken lines, the
  // timer has stopped, the server has failed or refused a body or left a
  // request unanswered for kOutputHoldLimit, or `ended` is raised (the job's
  // run is over). While the spool cannot take lines, it also waits, on the
  // same terms, before lines that memory has no room for, and then `ended`
  // only starts the 60 s after which it waits no more. It never waits on a
  // request itself.
  void append_output(std::string_view text, const sync::Latch& ended) const;

  // Sends the waiting lines. While a flush timer runs, wakes it and returns
  // at once. Otherwise sends here, batch after batch, until none wait or a
  // batch fails: each batch up to three attempts 500 ms apart. A failed batch
  // is kept in front and tried again by a later flush once its pause is over
  // (this flush waits for it). Problems are written to standard error only,
  // dropped lines counted as said above. Never fails; memory that runs out
  // goes to the failure sink.
  void flush() const;

  // The last flush of a job: from now on every flush of this log ends within
  // 60 s, a request still in flight then cut whenever it began (the timer's
  // included, however the server trickles its reply); flushes until nothing waits
  // or that time is up, then drops what is left with the one line "log upload
  // timed out, dropping {n} lines". May be called before the flush timer is
  // stopped (then stopping it waits for nothing longer). Lines dropped
  // before and not yet told of are told of then. Never fails.
  void finish() const;

  // Starts a thread that flushes at once, then every second (ticks missed
  // during a long flush follow at once) and whenever an append asks for it.
  FlushTimer start_flush_timer() const;

  // Lines waiting to be sent (in memory or on disk).
  std::size_t pending() const;

 private:
  friend class FlushTimer;
  struct State;
  void add(std::string_view text, const sync::Latch* ended) const;
  void append_lines(std::string_view text, const sync::Latch* ended) const;
  std::shared_ptr<State> state_;
};

}  // namespace quarn::runner
