// Running the docker command-line client for a job: no value of a job's or a
// service's variable shows up in a process listing. Variables go by name only
// ("-e NAME", the value in the client's own environment), and those the client
// would read for itself go through an --env-file in the job's private folder.
// Everything a job makes in Docker carries the runner's label, so that a
// runner that was killed finds and removes it at its next start.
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

// The label key on the containers and networks a runner makes; its value is
// the runner's id.
inline constexpr std::string_view kRunnerLabel = "quarn.runner-id";

// What the docker steps of one job share.
struct JobScope {
  std::string runner_id;          // the label's value; no label when empty
  std::filesystem::path folder;   // the job's private folder (mode 0700), removed after it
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

// Runs `docker {args}` to its end with both outputs captured, standard input
// /dev/null (or the given text through a pipe), the runner's environment with
// the overlay; raising `stop` kills it (the status then has `stopped` set).
// Throws process::SpawnError when docker cannot be started.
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

// `docker rm -f {name}`, every outcome ignored.
void remove_container(const std::string& name, const Overlay& env = {});

}  // namespace quarn::runner::docker
