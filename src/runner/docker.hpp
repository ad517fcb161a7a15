// Running the docker command-line client for a job: no value of a job's or a
// service's variable shows up in a process listing. Variables go by name only
// ("-e NAME", the value in the client's own environment), and those the client
// would read for itself go through an --env-file in the job's private folder.
// Everything a job makes in Docker carries the runner's label, so that a
// runner that was killed finds and removes it at its next start.
//
// Every docker call has a deadline after which its process is killed, so an
// engine that no longer answers holds neither a slot nor the shutdown: the
// clean-up calls (see Cleanup) 30 s, 5 s once the grace period of a shutdown
// has ended; a login, a network's creation and a service's health check 60 s;
// a pull, and a service's start (which pulls its image when it is missing),
// 30 minutes; a job's own run its time-out. Of what a call prints only the
// first 16 KiB are kept.
//
//   docker::Variables vars = docker::pass_variables(job_env, scope.folder / "job.env");
//   args.insert(args.end(), vars.args.begin(), vars.args.end());
//   process::Result r = docker::run(args, vars.child_env);
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/process.hpp"

namespace quarn::sync {
class Latch;
}

namespace quarn::runner::docker {

namespace fs = std::filesystem;

using Overlay = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline constexpr std::chrono::seconds kCleanupLimit{30};
inline constexpr std::chrono::seconds kCleanupLimitAfterGrace{5};
// All the clean-up calls of one job made after the grace period, together.
inline constexpr std::chrono::seconds kCleanupTimeAfterGrace{10};
inline constexpr std::chrono::seconds kEngineCallLimit{60};
inline constexpr std::chrono::seconds kPullLimit{30 * 60};

class Cleanup;

// The label key on the containers and networks a runner makes; its value is
// the runner's id.
inline constexpr std::string_view kRunnerLabel = "quarn.runner-id";

// What the docker steps of one job share.
struct JobScope {
  std::string runner_id;          // the label's value; no label when empty
  std::filesystem::path folder;   // the job's private folder (mode 0700), removed after it
  Cleanup* cleanup = nullptr;     // the job's clean-up calls; none: each call on its own
  std::filesystem::path work_dir{};  // the runner's work folder, which holds `folder`
};

// "--label", "quarn.runner-id={id}"; nothing without a runner id.
std::vector<std::string> label_args(const JobScope& scope);

struct Variables {
  std::vector<std::string> args;  // "-e", "NAME" in the given order, then "--env-file", FILE
  Overlay child_env;              // NAME=VALUE for the docker client's environment
};

// The arguments for the variables. A variable whose name the docker client or
// the dynamic loader reads for itself (PATH, HOME, TMPDIR, LD_*, DOCKER_*,
// XDG_*, GODEBUG, the proxy variables, ...) or that cannot stand in an
// environment (empty, or holding "=") cannot go by name: giving it to the
// client would change how the client itself runs. Those are written to
// env_file (mode 0600, "NAME=VALUE" lines) and passed with "--env-file". A
// name that file cannot carry (one beginning with "#" or holding white space)
// stays "-e NAME=VALUE". Throws quarn::Error "job variable {NAME} cannot hold
// a line feed", or the operating system's text when the file cannot be written.
// The values are taken over, not copied.
Variables pass_variables(std::vector<std::pair<std::string, std::string>> vars,
                         const std::filesystem::path& env_file);

// Runs `docker {args}` to its end with both outputs captured (the first 16 KiB
// and a little of each, the rest counted as dropped), standard input
// /dev/null (or the given text through a pipe), the runner's environment with
// the overlay; raising `stop` kills it (the status then has `stopped` set), as
// does the time-out (`timed_out`). Throws process::SpawnError when docker
// cannot be started.
process::Result run(const std::vector<std::string>& args, const Overlay& env = {},
                    const std::optional<std::string>& input = std::nullopt,
                    const sync::Latch* stop = nullptr,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The docker client's own configuration folder, where it looks itself:
// $DOCKER_CONFIG when set, else ~/.docker; nothing without a home folder.
std::optional<std::filesystem::path> client_config_folder();

// Fills `to`, an empty folder of a job's own, with the runner user's client
// settings (contexts, proxies, the current context, ...) so that the job's
// docker calls reach the engine the runner's own calls reach: config.json
// without its credentials ("auths", "credsStore", "credHelpers"), written
// 0600, and the contexts folder. A missing file or folder is nothing to copy;
// any other failure throws quarn::Error with the path.
void copy_client_settings(const std::filesystem::path& to);

// Why a call failed, for its error line: what it printed on standard error as
// an error shows a server's text (the first 16 KiB, then "… ({n} more
// bytes)"), or "no answer within {limit} s" when it was killed at its deadline.
std::string failure_text(const process::Result& r, std::chrono::seconds limit);

// The clean-up calls of one job: `docker rm -f` of its containers, `docker
// network rm` of its network, the run that hands its workspace back. Each gets
// at most kCleanupLimit, and one still running when `cut` is raised (5 s after
// the grace period of a shutdown ended) is killed then. Once the grace period
// has ended (`over` raised) each gets at most kCleanupLimitAfterGrace, and all
// of them together kCleanupTimeAfterGrace from the first; a call with no time
// left is not made, nor is one after a call that `cut` ended. So an engine
// that no longer answers cannot hold the shutdown. What was not removed
// because its call ran out of time or was not made stays for the sweep of the
// runner's next start (leftovers.hpp) and is named, when the object goes, in
// one line on standard error:
//   "warning: Docker did not answer in time; left for the next start to remove:
//    container quarn-ci-job-7-1, network quarn-ci-7"
// Any other outcome of a call is ignored. For one thread.
class Cleanup {
 public:
  explicit Cleanup(const sync::Latch* over = nullptr, const sync::Latch* cut = nullptr)
      : over_(over), cut_(cut) {}
  ~Cleanup();
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  void remove_container(const std::string& name, const Overlay& env = {});
  void remove_network(const std::string& name);
  // `docker {args}` as a clean-up call: nullopt when no time was left for it.
  // Throws process::SpawnError when docker cannot be started.
  std::optional<process::Result> run(const std::vector<std::string>& args, const Overlay& env = {});

  // "container {name}" and "network {name}", each once, in the order met.
  const std::vector<std::string>& left() const { return left_; }

 private:
  struct Limit {
    std::chrono::milliseconds timeout;
    const sync::Latch* stop;
  };
  std::optional<Limit> next_limit();
  void remove(const std::vector<std::string>& args, const std::string& what, const Overlay& env);

  const sync::Latch* over_;
  const sync::Latch* cut_;
  bool after_grace_ = false;
  std::chrono::steady_clock::time_point end_;  // of the time after the grace period
  std::vector<std::string> left_;
};

}  // namespace quarn::runner::docker
