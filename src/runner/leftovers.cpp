#include "runner/leftovers.hpp"

#include <new>
#include <sstream>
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
  return out;
}

std::string Removed::failures() const {
  if (failed_folders == 0) return "";
  return std::to_string(failed_folders) + " folder(s), first " + first_failed + ": " + first_error;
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
  const workspace::Swept swept = workspace::remove_leftovers(cfg.work_dir);
  removed.folders = swept.removed;
  removed.failed_folders = swept.failed;
  removed.first_failed = swept.first_failed.string();
  removed.first_error = swept.first_error;
  return removed;
}

}  // namespace quarn::runner::leftovers
