// What a runner that was killed mid-job left behind, removed when a runner
// with the same id starts on the same work folder (it holds the folder's
// lock by then): the processes carrying its jobs' markers, the containers and
// networks carrying its label (docker::kRunnerLabel), the jobs' private
// folders (their Docker configurations), scratch folders and folders moved
// aside. The folders are walked without following any link (see
// workspace::remove_leftovers).
//
//   const leftovers::Removed removed = leftovers::remove(cfg);
//   if (!removed.text().empty()) ... "Removed leftovers of an earlier run: {text}"
//   if (!removed.failures().empty()) ... "Could not remove leftovers of an earlier run: {failures}"
#pragma once

#include <cstddef>
#include <string>

#include "runner/config.hpp"

namespace quarn::runner::leftovers {

struct Removed {
  std::size_t processes = 0;
  std::size_t containers = 0;
  std::size_t networks = 0;
  std::size_t folders = 0;
  // Folders that stay: how many, the first of them and why.
  std::size_t failed_folders = 0;
  std::string first_failed;
  std::string first_error;

  // "3 process(es), 2 container(s), 1 network(s), 4 folder(s)", kinds with
  // none left out; empty when nothing was removed.
  std::string text() const;
  // "2 folder(s), first {path}: {error}"; empty when every folder went.
  std::string failures() const;
};

// Removes them. Never fails: without docker, or when docker cannot list
// them, only the processes and folders are looked at. Each docker call gets
// at most docker::kCleanupLimit; what a call could not list or remove in that
// time is left for the next start.
Removed remove(const RunnerConfig& cfg);

}  // namespace quarn::runner::leftovers
