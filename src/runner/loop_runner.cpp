#include "runner/loop_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hiding/hiding.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "io/fd.hpp"
#include "output/output.hpp"
#include "runner/heartbeat.hpp"
#include "runner/leftovers.hpp"
#include "runner/workspace.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner::loop_runner {

namespace {

constexpr int kStatusAttempts = 3;
constexpr std::chrono::seconds kStatusRetryPause{1};
// What the slots still running after the grace period may take from its end:
// their reports' 5 s (kReportTimeAfterGrace) and their clean-up. With the
// reports the runner sends for the slots it lets go and the last heartbeat,
// 5 s each after it, the runner is gone within the grace period and 25 s.
constexpr std::chrono::seconds kSlotTimeAfterGrace{15};
// What the start-up sweep of leftover folders may take to stop at the end of
// a run (told to when the shutdown began, it stops within one step of a
// removal); one still under way then is let go, as an abandoned slot is.
constexpr std::chrono::seconds kSweepStopTime{1};

// Server text (ids, names, error replies) stands in these lines; none of it may
// break a line or reach the terminal unfiltered.
void line(const std::string& text) { output::eprint_line(text); }

std::string short_id(const std::string& id) { return hiding::cut_bytes(id, 8); }

std::string slot_prefix(std::uint32_t slot) { return "[slot " + std::to_string(slot) + "] "; }

// ---- The signal watcher ------------------------------------------------------------

int g_signal_write = -1;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 0;
  (void)!::write(g_signal_write, &byte, 1);
  errno = saved;
}

// From now on SIGINT and SIGTERM raise the shutdown signal (once) instead of
// ending the process. The watcher thread is detached; it keeps the engine alive.
void watch_stop_signals(const std::shared_ptr<Engine>& engine) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    line("failed to listen for ctrl+c: " + os_error_text(errno));
    return;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_signal_write = fds[1];
  try {
    std::thread([engine, fd = fds[0]] {
      char byte;
      while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
      }
      try {
        output::eprint("\nShutting down...\n");
      } catch (...) {
        // The line is lost, not the shutdown.
      }
      engine->shutdown.raise();
    }).detach();
  } catch (const std::system_error& e) {
    line(std::string("failed to listen for ctrl+c: ") + e.what());
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

// ---- Engine ------------------------------------------------------------------------

bool Engine::wait_slots_until(std::chrono::steady_clock::time_point deadline, bool or_failure) {
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait_until(lock, deadline, [&] { return live_slots == 0 || (or_failure && failure); });
  return live_slots == 0;
}

void Engine::slot_ended() {
  std::lock_guard<std::mutex> lock(mutex);
  --live_slots;
  cv.notify_all();
}

void Engine::fail(std::exception_ptr e) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) failure = std::move(e);
    cv.notify_all();
  }
  shutdown.raise();
  stop_jobs.raise();
}

std::exception_ptr Engine::failed() {
  std::lock_guard<std::mutex> lock(mutex);
  return failure;
}

void Engine::job_claimed(std::uint32_t slot, std::string job_id) {
  std::lock_guard<std::mutex> lock(mutex);
  jobs_[slot] = SlotJob{std::move(job_id)};
}

void Engine::job_result(std::uint32_t slot, int code) {
  std::lock_guard<std::mutex> lock(mutex);
  if (const auto it = jobs_.find(slot); it != jobs_.end()) it->second.code = code;
}

bool Engine::take_report(std::uint32_t slot) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = jobs_.find(slot);
  if (it == jobs_.end() || it->second.report != SlotJob::Report::waiting) return false;
  it->second.report = SlotJob::Report::sending;
  return true;
}

void Engine::report_done(std::uint32_t slot) {
  std::lock_guard<std::mutex> lock(mutex);
  jobs_.erase(slot);
  cv.notify_all();
}

std::vector<std::pair<std::string, int>> Engine::take_unreported() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::pair<std::string, int>> taken;
  for (auto& [slot, job] : jobs_) {
    if (job.report != SlotJob::Report::waiting) continue;
    job.report = SlotJob::Report::done;
    taken.emplace_back(job.id, job.code);
  }
  return taken;
}

void Engine::wait_reports_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait_until(lock, deadline, [&] {
    return std::none_of(jobs_.begin(), jobs_.end(),
                        [](const auto& j) { return j.second.report == SlotJob::Report::sending; });
  });
}

// ---- Requests ------------------------------------------------------------------------

void update_job_status(Http& http, const RunnerConfig& cfg, const std::string& job_id,
                       std::string_view status, std::optional<int> exit_code, GraceEnd grace) {
  nlohmann::json body = {{"status", status}};
  if (exit_code) body["exit_code"] = *exit_code;
  const std::string url = cfg.api_url(http::path("/runners/jobs/{}/status", job_id));
  // Whatever the server sends, the report is sent or given up within its limit.
  ReportClock clock(grace);
  clock.end_by(ReportClock::Clock::now() + kRequestTimeLimit);
  std::string failure;
  for (int attempt = 1; attempt <= kStatusAttempts; ++attempt) {
    if (attempt > 1 && !clock.pause(kStatusRetryPause)) break;
    try {
      http::Request request = json_request("PATCH", url, cfg.auth_header(), body);
      if (!clock.arm(request)) break;
      const HttpReply reply = http.send(std::move(request));
      if (reply.success()) return;
      failure = "server returned " + http::status_text(static_cast<int>(reply.status));
    } catch (const TransportError& e) {
      failure = error_text(e);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // A request that cannot be formed, or one the shutdown ended, is not tried again.
      failure = error_text(e);
      break;
    }
  }
  line("failed to update job status: " + failure);
}

std::optional<JobRecord> claim_job(Http& http, const RunnerConfig& cfg, const sync::Latch* cancel) {
  HttpReply reply = http.post(cfg.api_url(http::path("/runners/{}/jobs/claim", cfg.runner_id)),
                              cfg.auth_header(), cancel, Read::reply, kRequestTimeLimit);
  if (reply.status == 204) return std::nullopt;
  if (reply.status != 200) {
    throw Error("claim failed (" + std::to_string(reply.status) + "): " + output::safe(reply.text()));
  }
  // The claim's text is kept once, and let go as soon as the job is decoded.
  return JobRecord::from_claim(std::move(reply).json());
}

void report_result(Http& http, const RunnerConfig& cfg, const std::string& job_id,
                   const std::optional<int>& exit_code, const std::string& error, GraceEnd grace) {
  int code = 1;
  if (exit_code) {
    code = *exit_code;
  } else {
    line("Job execution error: " + error);
  }
  const char* status = code == 0 ? "passed" : "failed";
  line("Job " + short_id(job_id) + " " + status + " (exit_code: " + std::to_string(code) + ")");
  update_job_status(http, cfg, job_id, status, code, grace);
}

HttpReply deregister(Http& http, const RunnerConfig& cfg) {
  return http.del(cfg.api_url(http::path("/runners/{}", cfg.runner_id)), cfg.auth_header(), nullptr,
                  kRequestTimeLimit);
}

// ---- Slots ---------------------------------------------------------------------------

namespace {

void claim_and_run(const RunnerConfig& cfg, Engine& engine, std::uint32_t slot) {
  const std::string prefix = slot_prefix(slot);
  Http http;
  std::chrono::milliseconds backoff = kInitialBackoff;
  while (!engine.shutdown.raised()) {
    std::optional<JobRecord> job;
    try {
      // A claim in flight when shutdown comes may still bring a job; only the
      // end of the grace period drops it.
      job = claim_job(http, cfg, &engine.stop_jobs);
    } catch (const Cancelled&) {
      return;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // A claim that ends in an error after the shutdown began just ends the slot.
      if (engine.shutdown.raised()) return;
      line(prefix + "Poll error: " + std::string(error_text(e)));
    }
    if (job) {
      const std::string job_id = job->id;
      line(prefix + "Claimed job " + short_id(job_id));
      engine.job_claimed(slot, job_id);
      std::optional<int> code;
      std::string error;
      // The slot's one report of the job's final status.
      const auto report = [&](const std::optional<int>& result, const std::string& failure) {
        if (!engine.take_report(slot)) return;
        try {
          report_result(http, cfg, job_id, result, failure, engine.grace());
        } catch (...) {
          engine.report_done(slot);
          throw;
        }
        engine.report_done(slot);
      };
      // Once the grace period is over, the result goes before the job's
      // clean-up (the pipeline tells, having sent the job's last lines); a
      // slot let go in its clean-up has it sent by the runner.
      const JobSettled settled = [&](const std::optional<int>& result, const std::string& failure,
                                     bool grace_over) {
        engine.job_result(slot, result.value_or(1));
        if (grace_over) report(result, failure);
      };
      try {
        code = execute_job(cfg, *std::move(job), slot, engine.grace(), settled);
      } catch (const std::bad_alloc&) {
        // What the job started is gone; the run ends, and the job is still
        // reported as far as memory allows.
        engine.fail(std::current_exception());
        error = "out of memory";
      } catch (const std::exception& e) {
        error = error_text(e);
      }
      report(code, error);
      if (cfg.once || cfg.ephemeral) {
        {
          std::lock_guard<std::mutex> lock(engine.mutex);
          if (!engine.finishing_slot) engine.finishing_slot = slot;
        }
        engine.shutdown.raise();
        return;
      }
      // A job that ran starts the back-off afresh. One that could not start
      // (a broken record, a failed set-up) is no progress: the next claim
      // waits as after a failed one, so a server that keeps handing out such
      // jobs is not asked again and again at full speed.
      if (code) {
        backoff = kInitialBackoff;
        continue;
      }
    }
    if (engine.shutdown.wait_for(backoff)) return;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace

void poller_loop(RunnerConfig cfg, Engine& engine, std::uint32_t slot) {
  struct Ended {
    Engine& engine;
    ~Ended() { engine.slot_ended(); }
  } ended{engine};
  // What a slot cannot go on from (memory that ran out, first of all) ends
  // the whole run, never the process.
  try {
    claim_and_run(cfg, engine, slot);
  } catch (...) {
    engine.fail(std::current_exception());
  }
}

// ---- runner start ----------------------------------------------------------------------

namespace {

// Stops the slots still running after the grace period (or a failure): their
// jobs are stopped now and reported failed, what their reports have not sent
// 5 s later is given up, and what a slot still does kSlotTimeAfterGrace after
// the stop (a clean-up that a job's leftover process holds, say) is not
// waited for. Whether every slot ended.
bool stop_slots(Engine& engine) {
  const auto stopped = std::chrono::steady_clock::now();
  engine.shutdown.raise();
  engine.stop_jobs.raise();
  engine.wait_slots_until(stopped + kReportTimeAfterGrace);
  engine.stop_reports.raise();
  return engine.wait_slots_until(stopped + kSlotTimeAfterGrace);
}

// Sends the final status of the jobs of the slots that are let go, whose own
// reports never went (their clean-up held them), each with the result the
// slot had, or failed where it had none; and waits for the reports that slots
// still send. All within kReportTimeAfterGrace, side by side.
void report_abandoned(const RunnerConfig& cfg, Engine& engine) {
  const auto until = std::chrono::steady_clock::now() + kReportTimeAfterGrace;
  const std::vector<std::pair<std::string, int>> jobs = engine.take_unreported();
  const auto send = [&cfg, &engine](const std::string& job_id, int code) {
    try {
      Http http;
      report_result(http, cfg, job_id, code, "", engine.grace());
    } catch (...) {
      // Memory that ran out: the job stays as the forge has it.
    }
  };
  std::vector<std::thread> senders;
  for (const auto& [job_id, code] : jobs) {
    try {
      senders.emplace_back(send, job_id, code);
    } catch (const std::system_error&) {
      send(job_id, code);
    }
  }
  engine.wait_reports_until(until);
  for (std::thread& t : senders) t.join();
}

// Ends the run with slots still running: `finish` writes the last lines (or
// throws the error to report), and the process ends here with its status.
// It never returns to main: the static objects the abandoned slots may still
// use are not destroyed, and nothing waits for those threads. Every line was
// written whole to its stream already (the output layer keeps no buffer).
[[noreturn]] void end_abandoned(const std::function<void()>& finish) {
  std::_Exit(output::run_reporting_failure(finish));
}

}  // namespace

void start(const std::optional<std::string>& config, bool once, bool ephemeral, const std::string& cleanup,
           std::chrono::milliseconds grace_period) {
  // quarn's own credentials reach no job and no program the runner starts.
  // (No other thread runs yet.)
  ::unsetenv("QUARN_TOKEN");
  ::unsetenv("QUARN_RUNNER_TOKEN");
  RunnerConfig cfg = RunnerConfig::load(config);
  // One work folder for every use, wherever the runner was started.
  cfg.work_dir = cfg.work_folder(config).string();
  cfg.once = once;
  cfg.ephemeral = ephemeral;
  cfg.cleanup = cleanup;
  // Held until the process ends: one runner per work folder, which must be a
  // runner's (nothing is sent, made or changed before it is looked at).
  const io::Fd work_lock = workspace::lock_work_dir(cfg.work_dir, RunnerConfig::path(config));
  // What a runner of this id and work folder that died left behind.
  const auto tell = [](const leftovers::Removed& removed) {
    if (!removed.text().empty()) line("Removed leftovers of an earlier run: " + removed.text());
    if (!removed.failures().empty()) line("Could not remove leftovers of an earlier run: " + removed.failures());
    if (removed.left > 0) {
      line("The shutdown stopped the removal of leftovers of an earlier run: " + std::to_string(removed.left) +
           " entry(ies) left for the next start");
    }
  };
  tell(leftovers::remove(cfg));
  // The folders go while the runner works: a large one takes as long as its
  // size asks, and holds neither the start nor the shutdown.
  leftovers::FolderSweep sweep(cfg, tell);

  line("Connecting to " + cfg.server_url + "...");
  heartbeat::send_once(cfg);
  auto engine = std::make_shared<Engine>();
  // Once it says it is ready, Ctrl+C or SIGTERM stops it gracefully.
  watch_stop_signals(engine);
  line("Connected. Runner '" + cfg.name + "' ready.");

  std::unique_ptr<heartbeat::Task> beat = heartbeat::start(cfg, engine->grace().fail);

  // No slot outlives this function unless it is abandoned, and then the
  // process ends without returning (end_abandoned). Each slot thread holds
  // the engine, so one that is let go never uses an engine that is gone.
  struct Slots {
    Engine& engine;
    std::vector<std::thread> threads;
    // Joins them when every slot has ended; otherwise lets them go, and they
    // end with the process. Whether every slot had ended.
    bool end(bool all_ended) {
      for (std::thread& t : threads) {
        if (!t.joinable()) continue;
        if (all_ended) {
          t.join();
        } else {
          t.detach();
        }
      }
      return all_ended;
    }
    // A safety net only: nothing between the slots' start and the end below
    // throws out of this function.
    ~Slots() {
      if (std::none_of(threads.begin(), threads.end(), [](const std::thread& t) { return t.joinable(); })) return;
      if (!end(stop_slots(engine))) std::_Exit(1);
    }
  } slots{*engine, {}};
  std::string spawn_failure;
  bool ended = false;
  try {
    for (std::uint32_t n = 1; n <= cfg.parallel && n != 0; ++n) {
      {
        std::lock_guard<std::mutex> lock(engine->mutex);
        ++engine->live_slots;
      }
      try {
        slots.threads.emplace_back(
            [engine, n](RunnerConfig slot_cfg) { poller_loop(std::move(slot_cfg), *engine, n); }, cfg);
      } catch (const std::system_error& e) {
        engine->slot_ended();
        spawn_failure = "cannot start slot " + std::to_string(n) + ": " + e.what();
        engine->shutdown.raise();
        break;
      } catch (...) {
        engine->slot_ended();
        throw;
      }
      if (n == UINT32_MAX) break;
    }

    engine->shutdown.wait();
    sweep.stop();
    std::optional<std::uint32_t> finishing;
    {
      std::lock_guard<std::mutex> lock(engine->mutex);
      finishing = engine->finishing_slot;
    }
    if (!finishing && !engine->failed()) line("Waiting for active jobs to finish (30s grace period)...");
    // One deadline for every slot; a failure ends the grace period at once.
    ended = engine->wait_slots_until(std::chrono::steady_clock::now() + grace_period, true);
    if (!ended && !engine->failed()) line("Grace period expired, forcing shutdown.");
  } catch (...) {
    // Memory that ran out here ends the run as in a slot.
    engine->fail(std::current_exception());
  }
  if (!ended) ended = stop_slots(*engine);
  if (!ended) report_abandoned(cfg, *engine);
  const bool swept = sweep.stop_within(kSweepStopTime);

  const auto finish = [&] {
    beat->abort();
    // Memory that ran out (or another failure no thread could go on from)
    // ends the run with that error, without the courtesies below.
    if (const std::exception_ptr failure = engine->failed()) std::rethrow_exception(failure);

    std::optional<std::uint32_t> finishing;
    {
      std::lock_guard<std::mutex> lock(engine->mutex);
      finishing = engine->finishing_slot;
    }
    if (finishing) {
      if (cfg.ephemeral) {
        try {
          Http http;
          http.set_time_limit(kReportTimeAfterGrace);
          (void)deregister(http, cfg);
        } catch (const std::exception&) {
          // Deregistration is best effort; the runner exits all the same.
        }
        line(slot_prefix(*finishing) + "Exiting (ephemeral)");
      } else {
        line(slot_prefix(*finishing) + "Exiting (once)");
      }
      return;
    }
    try {
      heartbeat::send_once(cfg, kReportTimeAfterGrace);
    } catch (const std::exception&) {
      // The last heartbeat is a courtesy; its failure changes nothing.
    }
    if (!spawn_failure.empty()) throw Error(spawn_failure);
    line("Runner stopped.");
  };
  if (slots.end(ended) && swept) {
    finish();
    return;
  }
  end_abandoned(finish);
}

}  // namespace quarn::runner::loop_runner
