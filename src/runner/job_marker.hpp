// The marker of a host job's processes: every host job gets a variable
// QUARN_JOB_MARKER of its own, "{runner's prefix}-{32 random hex digits}",
// which every process it starts inherits, whatever process group or session
// it moves to. When the job ends (exit, time-out, stop) every process whose
// initial environment (/proc/{pid}/environ) holds the marker is killed; at
// start the runner kills what carries its prefix, left by a runner with the
// same id and work folder that died. The prefix is "q" and 16 hex digits of a
// hash of the runner id and its absolute work folder, so one runner never
// takes another's processes for its own.
//
//   const std::string marker = job_marker::make(job_marker::prefix(cfg));
//   ... the job runs with QUARN_JOB_MARKER=marker ...
//   job_marker::end_processes(marker);                 // after the job
//   std::size_t n = job_marker::end_leftovers(job_marker::prefix(cfg));  // at start
//
// A process that rewrites its own environment, or starts a program with an
// environment of its own, carries no marker and is not found.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runner/config.hpp"

namespace quarn::runner::job_marker {

inline constexpr std::string_view kVariable = "QUARN_JOB_MARKER";

// This runner's prefix of its jobs' markers.
std::string prefix(const RunnerConfig& cfg);

// A new marker under the prefix. Throws quarn::Error when the system has no
// randomness to give.
std::string make(std::string_view prefix);

// Kills (SIGKILL) every process but this one whose marker is exactly `marker`,
// over and over until none is left (a process forked meanwhile is found on the
// next pass); the number of processes killed.
std::size_t end_processes(std::string_view marker);

// The same for every marker under the prefix.
std::size_t end_leftovers(std::string_view prefix);

}  // namespace quarn::runner::job_marker
