// Runs a job's command and turns it into an exit code: on the host under
// /bin/sh when the job names no image, otherwise in a Docker container that
// sees the workspace at /workspace. Both output streams go line by line into
// the job's LogReporter while the command runs, bounded by the job's time-out.
//
//   executor::Job job;
//   job.command = "make test";
//   job.image = "alpine:3";                 // nullopt: on the host
//   job.workspace = prepared_path;
//   job.env = variables;                    // job and service variables
//   job.network = services.network;         // nullopt without services
//   job.timeout_seconds = 900;              // nullopt: 600
//   job.container_name = executor::container_name(job_id, slot);
//   int code = executor::execute(job, log);  // throws quarn::Error when it cannot start
//
// A time-out is no error: the job's log ends with "Job timed out, killed" and
// the result is 1; a job stopped through Job::stop ends the same way with
// "Job stopped: the runner shut down". A host job runs in a process group of its own with standard
// input /dev/null; at its end (exit, time-out, stop) the whole group is killed,
// and so is every process that carries the job's marker; a container is named
// and removed (docker rm -f) on a time-out and at the end. A container job that
// timed out or was stopped never ran its wrapper's chown: a short container of
// the job's image gives the workspace back to the runner's user. The removals
// and that container are the job's clean-up calls (docker::Cleanup, through
// Job::scope, or one of the run's own).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/docker.hpp"
#include "runner/log_reporter.hpp"

namespace quarn::sync {
class Latch;
}

namespace quarn::runner::executor {

using Env = std::map<std::string, std::string>;

constexpr std::uint64_t kDefaultTimeoutSeconds = 600;
// Longer output lines reach the log in pieces of this size.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
// Images that exist only on this machine: neither logged in for nor pulled.
constexpr std::string_view kPreparedPrefix = "quarn-prepared:";

struct Job {
  std::string command;
  std::optional<std::string> image;
  std::filesystem::path workspace;
  Env env;
  std::optional<std::string> network;
  std::optional<std::uint64_t> timeout_seconds;
  std::string container_name;  // used for a Docker job
  docker::JobScope scope;      // a Docker job's label and private folder
  // Raising it stops the job as its time-out would (the runner shuts down).
  const sync::Latch* stop = nullptr;
  // A host job's QUARN_JOB_MARKER (job_marker.hpp); empty: none.
  std::string marker;
};

// "quarn-ci-job-{job_id}-{slot}".
std::string container_name(std::string_view job_id, std::uint32_t slot);

// Writes "Executing (bare): {command}" or "Executing (docker): {image} — {command}"
// to standard error and runs the job; the exit code, or throws quarn::Error
// (the command could not be started).
int execute(Job job, const LogReporter& log);

// With a marker, the command sees it as QUARN_JOB_MARKER, and at its end
// (exit, time-out, stop) every process that carries it is killed, as is
// every process left in its group whatever the marker.
// The command and the variables are taken by value so that a job's, which
// may be large, go on to its process without a copy.
int execute_bare(std::string command, const std::filesystem::path& workspace, Env env,
                 std::uint64_t timeout_seconds, const LogReporter& log, const sync::Latch* stop = nullptr,
                 const std::string& marker = {});

int execute_docker(Job job, std::uint64_t timeout_seconds, const LogReporter& log);

// Logs in to the job's registry (QUARN_REGISTRY, QUARN_REGISTRY_TOKEN,
// QUARN_REGISTRY_USER of the job's variables) when the image lies in it; the
// credential is stored under docker_config. Never fails; raising `stop` ends
// the login without a word.
void ensure_registry_login(const std::string& image, const Env& env,
                           const std::filesystem::path& docker_config, const LogReporter& log,
                           const sync::Latch* stop = nullptr);

struct StreamSpec {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // over the runner's
  std::uint64_t timeout_seconds = kDefaultTimeoutSeconds;
  // Run after the process was killed for its time-out, before the log hears of it.
  std::function<void()> on_timeout;
  // Raising it kills the process as the time-out would; on_timeout runs, and
  // the log ends with "Job stopped: the runner shut down".
  const sync::Latch* stop = nullptr;
};

// Starts the program in a process group of its own and appends each line of
// its standard output and standard error to the log as it comes (see
// LogReporter::append_output: with the log's flush timer running, the
// program's writes wait only while the server takes lines, never past the
// program's exit or its time-out; what the server has not taken by then
// waits on disk, or in memory where the disk takes none, and what the program
// left in its pipes then waits for room there for 60 s at most); then flushes.
// When the program ends, whatever is left in its group is killed.
// Exit code 0..255, 1 for a death by a signal or a time-out. Throws
// process::SpawnError when it cannot be started (nothing is logged then), and
// "process error: {e}" when its end cannot be known (after the flush).
int run_and_stream(StreamSpec spec, const LogReporter& log);

}  // namespace quarn::runner::executor
