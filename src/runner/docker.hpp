// Running the docker command-line client for a job: its variables go by name
// only ("-e NAME", the value in the client's own environment), so no value of a
// job or a service shows up in a process listing.
//
//   docker::Variables vars = docker::pass_variables(job_env);
//   args.insert(args.end(), vars.args.begin(), vars.args.end());
//   process::Result r = docker::run(args, vars.child_env);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/process.hpp"

namespace quarn::sync {
class Latch;
}

namespace quarn::runner::docker {

namespace fs = std::filesystem;

using Overlay = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Variables {
  std::vector<std::string> args;  // "-e", "NAME" (or "-e", "NAME=VALUE", see below), in the given order
  Overlay child_env;              // NAME=VALUE for the docker client's environment
};

// The "-e" arguments for the variables. A variable whose name the docker
// client or the dynamic loader reads for itself (PATH, HOME, TMPDIR, LD_*,
// DOCKER_*, XDG_*, GODEBUG, the proxy variables, ...) or that cannot stand in an
// environment (empty, or holding "=") is written out as "-e NAME=VALUE"
// instead: giving it to the client would change how the client itself runs.
Variables pass_variables(const std::vector<std::pair<std::string, std::string>>& vars);

// Runs `docker {args}` to its end with both outputs captured, standard input
// /dev/null (or the given text through a pipe), the runner's environment with
// the overlay; raising `stop` kills it (the status then has `stopped` set).
// Throws process::SpawnError when docker cannot be started.
process::Result run(const std::vector<std::string>& args, const Overlay& env = {},
                    const std::optional<std::string>& input = std::nullopt,
                    const sync::Latch* stop = nullptr);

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
