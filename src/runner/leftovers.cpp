#include "runner/leftovers.hpp"

#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "runner/docker.hpp"
#include "runner/job_marker.hpp"
#include "runner/workspace.hpp"

namespace quarn::runner::leftovers {

namespace {

// `docker {kind} rm -f`-style removal of what `docker {list}` with the
// runner's label filter prints, one id a line; the number removed.
std::size_t remove_labelled(const std::string& runner_id, const std::vector<std::string>& list,
                              const std::vector<std::string>& remove) {
  std::vector<std::string> args = list;
  args.insert(args.end(), {"--quiet", "--filter", "label=" + std::string(docker::kRunnerLabel) + "=" + runner_id});
  std::vector<std::string> ids;
  try {
    const process::Result r = docker::run(args, {}, std::nullopt, nullptr, docker::kCleanupLimit);
    if (!r.status.success()) return 0;
    std::string_view listed = r.out;
    // A list cut short ends in part of an id, which docker would take as the
    // start of any id: the rest waits for the next start.
    if (r.out_dropped > 0) listed = listed.substr(0, listed.rfind('\n') + 1);
    std::istringstream lines{std::string(listed)};
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty()) ids.push_back(id);
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return 0;  // no docker here
  }
  std::size_t removed = 0;
  for (const std::string& id : ids) {
    std::vector<std::string> rm = remove;
    rm.push_back(id);
    try {
      if (docker::run(rm, {}, std::nullopt, nullptr, docker::kCleanupLimit).status.success()) ++removed;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  return removed;
}

}  // namespace

std::string Removed::text() const {
  std::string out;
  const auto add = [&out](std::size_t n, const char* what) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + what;
  };
  add(processes, "process(es)");
  add(containers, "container(s)");
  add(networks, "network(s)");
  add(folders, "folder(s)");
  add(files, "file(s)");
  return out;
}

std::string Removed::failures() const {
  if (failed_folders == 0 && failed_files == 0) return "";
  std::string out;
  if (failed_folders > 0) out = std::to_string(failed_folders) + " folder(s)";
  if (failed_files > 0) out += (out.empty() ? "" : ", ") + std::to_string(failed_files) + " file(s)";
  return out + ", first " + first_failed + ": " + first_error;
}

Removed remove(const RunnerConfig& cfg) {
  Removed removed;
  // Processes first: they may be using the containers and folders.
  removed.processes = job_marker::end_leftovers(job_marker::prefix(cfg));
  if (!cfg.runner_id.empty()) {
    // Containers before networks: a network is removed only once nothing is attached.
    removed.containers = remove_labelled(cfg.runner_id, {"ps", "--all"}, {"rm", "--force"});
    removed.networks = remove_labelled(cfg.runner_id, {"network", "ls"}, {"network", "rm"});
  }
  return removed;
}

// ---- The folder sweep ------------------------------------------------------------------

struct FolderSweep::State {
  std::atomic<bool> stop{false};
  std::function<void(const Removed&)> report;
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;             // under mutex
  std::optional<Removed> untold;  // under mutex: what a stopped sweep left, told by stop_within
};

FolderSweep::FolderSweep(const RunnerConfig& cfg, std::function<void(const Removed&)> report)
    : state_(std::make_shared<State>()) {
  state_->report = std::move(report);
  workspace::Leftovers listed = workspace::list_leftovers(cfg.work_dir);
  if (listed.folders.empty()) {
    state_->ended = true;
    return;
  }
  // The thread holds the state: one that is let go never uses a state that is gone.
  try {
    thread_ = std::thread([state = state_, listed = std::move(listed)] {
      try {
        const workspace::Swept swept = workspace::remove_leftovers(listed, &state->stop);
        Removed removed;
        removed.folders = swept.removed - swept.removed_files;
        removed.files = swept.removed_files;
        removed.failed_folders = swept.failed - swept.failed_files;
        removed.failed_files = swept.failed_files;
        removed.first_failed = swept.first_failed.string();
        removed.first_error = swept.first_error;
        removed.left = swept.left;
        if (removed.left == 0) {
          state->report(removed);
        } else {
          // Told once the sweep has ended, by whoever waits for that.
          std::lock_guard<std::mutex> lock(state->mutex);
          state->untold = std::move(removed);
        }
      } catch (...) {
        // Out of memory, most likely: what is left waits for the next start.
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      state->ended = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the folders wait for the next start.
    state_->ended = true;
  }
}

FolderSweep::~FolderSweep() {
  if (thread_.joinable() && !stop_within(std::chrono::seconds(1))) thread_.detach();
}

void FolderSweep::stop() { state_->stop = true; }

bool FolderSweep::stop_within(std::chrono::steady_clock::duration wait) {
  stop();
  std::optional<Removed> untold;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->cv.wait_for(lock, wait, [&] { return state_->ended; })) return false;
    untold.swap(state_->untold);
  }
  if (thread_.joinable()) thread_.join();
  if (untold) state_->report(*untold);
  return true;
}

}  // namespace quarn::runner::leftovers
