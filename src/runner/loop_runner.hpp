// The runner engine: `quarn runner start`, the slots that claim and run jobs,
// the job pipeline and the job status reports. Plain threads: the start
// routine, one heartbeat thread, one signal watcher and one thread per slot;
// they share only the Engine below (two latches and the slot count).
//
//   loop_runner::start(config_path, once, ephemeral, cleanup);   // blocks until stopped
//
// Shutdown: SIGINT or SIGTERM raises Engine::shutdown; slots stop claiming (a
// claim in flight may still bring a job, which is run), waits and sleeps wake
// at once, jobs in flight finish and are reported within a 30 s grace period.
// When it runs out, Engine::stop_jobs is raised: every job still running is
// killed as its time-out would kill it and reported failed. From then on each
// report (a job's last log lines, its status, the last heartbeat, the
// deregistration) gets at most 5 s, and requests still under way 5 s after
// it are ended (Engine::stop_reports); a job's docker clean-up calls get 5 s
// each and 10 s in all, and one still under way is ended with the requests
// (docker::Cleanup). From then on a job's final status is sent as soon as its
// result is known, before its clean-up. A slot still running 15 s after the
// grace period (in a clean-up that what a job left running holds, say) is
// abandoned: the runner sends the final status of its job where the slot had
// not (the job's result where it was known, failed otherwise; 5 s), the last
// lines are written and the process ends at once (std::_Exit), without
// waiting for it or destroying what it may still use. So every claimed job
// ends on the forge with its final status, and the runner is gone within the
// grace period and 30 s, whatever the server, the Docker engine and the jobs
// do. The start-up sweep of leftover folders, which runs beside the slots, is
// told to stop when the shutdown begins (it stops within one step of a
// removal, and says how many entries it left for the next start); once the
// slots have ended, the runner waits at most 1 s more for it, and ends
// without it (as with a slot let go) when it is still under way.
//
// Memory that runs out in any of these threads (or any other failure a thread
// cannot go on from) ends the run at once: Engine::fail raises the shutdown
// and stops every job as the end of the grace period would, the reports get
// their 5 s, and start() then throws that failure (std::bad_alloc: "Error: out
// of memory"), or, with a slot abandoned, reports it so and ends the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/config.hpp"
#include "runner/http.hpp"
#include "runner/job_record.hpp"
#include "sync/latch.hpp"

namespace quarn::runner::loop_runner {

inline constexpr std::chrono::milliseconds kInitialBackoff{5000};
inline constexpr std::chrono::milliseconds kMaxBackoff{30000};
inline constexpr std::chrono::seconds kGracePeriod{30};

// What the threads of `runner start` share.
struct Engine {
  sync::Latch shutdown;   // no more claims; raised once by a signal or a finished --once job
  sync::Latch stop_jobs;  // the grace period is over: jobs and claims in flight are stopped
  sync::Latch stop_reports;  // 5 s later: the reports' requests still under way are ended

  // Set by the slot whose job ends the run under --once or --ephemeral.
  std::mutex mutex;
  std::condition_variable cv;
  std::uint32_t live_slots = 0;
  std::optional<std::uint32_t> finishing_slot;  // under mutex
  std::exception_ptr failure;                   // under mutex: the first one given to fail()

  // Waits until every slot has ended or the time has come (or, with
  // `or_failure`, a failure came); true when all ended.
  bool wait_slots_until(std::chrono::steady_clock::time_point deadline, bool or_failure = false);
  void slot_ended();

  // Ends the run at once because of this failure (the first one is kept): no
  // more claims, and every job is stopped. From any thread; needs no memory.
  void fail(std::exception_ptr e) noexcept;
  std::exception_ptr failed();

  GraceEnd grace() {
    return {&stop_jobs, &stop_reports, [this](std::exception_ptr e) { fail(std::move(e)); }};
  }

  // Each claimed job's final status is sent once: by its slot, or, for a
  // slot that is let go at shutdown, by the runner. The slot claimed the job:
  void job_claimed(std::uint32_t slot, std::string job_id);
  // Its result is known (code 1 for a job that ended in an error).
  void job_result(std::uint32_t slot, int code);
  // Takes the slot's job's report: true for the one caller that is to send it.
  bool take_report(std::uint32_t slot);
  // That report was sent or given up.
  void report_done(std::uint32_t slot);
  // Takes the reports of every job no one has taken yet, with their codes (1
  // where no result is known).
  std::vector<std::pair<std::string, int>> take_unreported();
  // Waits until no slot's report is under way, or the time has come.
  void wait_reports_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct SlotJob {
    std::string id;
    int code = 1;
    enum class Report { waiting, sending, done } report = Report::waiting;
  };
  std::map<std::uint32_t, SlotJob> jobs_;  // under mutex
};

// PATCH {api}/runners/jobs/{job_id}/status with {"status":…} and, when given,
// "exit_code". A transport failure or a reply outside 2xx is tried again (3
// attempts, 1 s apart, all within kRequestTimeLimit and the time `grace`
// leaves); after the last one a
// line "failed to update job status: {e}" goes to standard error. Throws
// nothing but std::bad_alloc.
void update_job_status(Http& http, const RunnerConfig& cfg, const std::string& job_id,
                       std::string_view status, std::optional<int> exit_code, GraceEnd grace = {});

// Runs one claimed job through the pipeline; its exit code, or throws
// quarn::Error (a job without a command, a failed workspace or service
// start-up, a command that could not be started). grace.over, when raised,
// kills the job's command as its time-out would, and so the git and docker
// steps of its set-up: the job then ends with the same log line and code 1,
// and its reports get the time `grace` leaves. Memory that runs out throws
// std::bad_alloc once nothing the job started is left, or goes to grace.fail
// where it ran out on another thread (which then stops the job). The job is
// the pipeline's: its command and variables go on to the job's process
// without a copy.
//
// `settled`, when given, hears of the job's result as soon as it is known,
// before the job's clean-up (its services, its workspace): the exit code, or
// no code and the error that ended the job, and `grace_over`: the grace
// period was over when the result came, and the job's last log lines were
// sent, so its final status may go now, before the clean-up. (When false, the
// job's log is still open: its status goes after the pipeline returns.)
using JobSettled =
    std::function<void(const std::optional<int>& code, const std::string& error, bool grace_over)>;
int execute_job(const RunnerConfig& cfg, JobRecord job, std::uint32_t slot, GraceEnd grace = {},
                const JobSettled& settled = {});

// POST {api}/runners/{runner_id}/jobs/claim, for at most kRequestTimeLimit:
// the job (JobRecord::from_claim of the reply), or nullopt for 204. Throws TransportError, Cancelled (cancel raised), or Error "claim
// failed ({status}): {body}" / a decoding error.
std::optional<JobRecord> claim_job(Http& http, const RunnerConfig& cfg,
                                        const sync::Latch* cancel = nullptr);

// Prints the outcome ("Job execution error: {e}" for an error, then
// "Job {short id} {status} (exit_code: {code})") and sends the final status.
void report_result(Http& http, const RunnerConfig& cfg, const std::string& job_id,
                   const std::optional<int>& exit_code, const std::string& error, GraceEnd grace = {});

// DELETE {api}/runners/{runner_id}, for at most kRequestTimeLimit: the
// server's reply; throws on a transport failure only.
HttpReply deregister(Http& http, const RunnerConfig& cfg);

// One slot: claims, runs and reports jobs until shutdown. No job, a failed
// claim and a job that could not start are each followed by the back-off (5 s,
// doubling to 30 s); a job that ran, by the next claim at once.
void poller_loop(RunnerConfig cfg, Engine& engine, std::uint32_t slot);

// The body of `quarn runner start`. The grace period is always kGracePeriod
// there; tests that drive start() themselves may give a shorter one.
void start(const std::optional<std::string>& config, bool once, bool ephemeral,
           const std::string& cleanup, std::chrono::milliseconds grace_period = kGracePeriod);

}  // namespace quarn::runner::loop_runner
