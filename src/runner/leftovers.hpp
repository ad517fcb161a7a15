// What a runner that was killed mid-job left behind, removed when a runner
// with the same id starts on the same work folder (it holds the folder's
// lock by then): the processes carrying its jobs' markers, the containers and
// networks carrying its label (docker::kRunnerLabel), before the runner
// connects; then, while it runs, the jobs' private folders (their Docker
// configurations), scratch folders and folders moved aside, which take as
// long as their size asks. The folders are walked without following any link
// (see workspace::remove_leftovers).
//
//   const auto tell = [](const leftovers::Removed& r) {
//     if (!r.text().empty()) ... "Removed leftovers of an earlier run: {text}"
//     if (!r.failures().empty()) ... "Could not remove leftovers of an earlier run: {failures}"
//     if (r.left > 0) ... "The shutdown stopped the removal of leftovers of an earlier run: "
//                         "{left} entry(ies) left for the next start"
//   };
//   tell(leftovers::remove(cfg));                    // processes, containers, networks
//   leftovers::FolderSweep sweep(cfg, tell);          // folders, beside the slots
//   ... the slots run; at shutdown ...
//   sweep.stop();                                     // told as the shutdown begins
//   if (!sweep.stop_within(1s)) ... let it go         // and waited for 1 s at most at its end,
//                                                     // which tells what the stop left
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runner/config.hpp"

namespace quarn::runner::leftovers {

struct Removed {
  std::size_t processes = 0;
  std::size_t containers = 0;
  std::size_t networks = 0;
  std::size_t folders = 0;
  std::size_t files = 0;  // what was no folder: a file (a workspace's mark moved aside), a link, ...
  // Folders and files that stay: how many, the first of them and why.
  std::size_t failed_folders = 0;
  std::size_t failed_files = 0;
  std::string first_failed;
  std::string first_error;
  // The entries a stopped sweep did not get to, left for the next start.
  std::size_t left = 0;

  // "3 process(es), 2 container(s), 1 network(s), 4 folder(s), 1 file(s)",
  // kinds with none left out; empty when nothing was removed.
  std::string text() const;
  // "2 folder(s), first {path}: {error}" (", 1 file(s)" after the folders
  // when files stay too); empty when every folder and file went.
  std::string failures() const;
};

// Removes the processes, containers and networks. Never fails: without
// docker, or when docker cannot list them, only the processes are looked at.
// Each docker call gets at most docker::kCleanupLimit; what a call could not
// list or remove in that time is left for the next start.
Removed remove(const RunnerConfig& cfg);

// The folders, removed on a thread of their own while the runner claims and
// runs jobs. They are listed when the sweep is made, before any slot runs, so
// no folder that a job of this run uses is among them. `report` gets what the
// sweep removed and could not remove (folders and failures only) once it has
// ended: on the sweep's thread when every folder was dealt with; when it was
// stopped (what it was removing then, and the rest, is left for the next
// start and is no failure; Removed::left counts those entries), on the
// thread of stop_within once the sweep has ended, and never for a sweep that
// is let go (what it leaves is not known).
class FolderSweep {
 public:
  FolderSweep(const RunnerConfig& cfg, std::function<void(const Removed&)> report);
  // Stops it; a sweep that has not ended within a second is let go.
  ~FolderSweep();
  FolderSweep(const FolderSweep&) = delete;
  FolderSweep& operator=(const FolderSweep&) = delete;

  // Tells it to stop where it stands (within one step of a removal).
  void stop();
  // Tells it to stop and waits at most `wait` for it to end; whether it
  // ended. One that a stop ended is reported here.
  bool stop_within(std::chrono::steady_clock::duration wait);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quarn::runner::leftovers
