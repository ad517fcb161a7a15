#include "runner/executor.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include "output/output.hpp"
#include "process/process.hpp"
#include "runner/docker.hpp"
#include "runner/job_marker.hpp"
#include "runner/workspace.hpp"
#include "sync/latch.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner::executor {

namespace fs = std::filesystem;

namespace {

// Server text (commands, images, registries) is filtered on the terminal's way.
void note(const std::string& line) { output::eprint_line(line); }

// On standard error (filtered) and in the job's log (as it is).
void note_and_log(const std::string& line, const LogReporter& log) {
  note(line);
  log.append(line);
}

std::optional<std::chrono::milliseconds> time_limit(std::uint64_t seconds) {
  constexpr std::uint64_t kLargest =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max()) / 1000;
  if (seconds > kLargest) return std::nullopt;  // too far away to count: no limit
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(seconds) * 1000);
}

// A Docker configuration folder of the job's own (mode 0700) in the job's
// private folder, removed with it (reached from the work folder as the
// job's folders are, never through a link). It starts from the runner user's client
// settings less their credentials, so the job's login is the only one in it
// and its docker calls reach the same engine, through the same context and
// proxies, as the runner's own. Settings that cannot be copied are a warning:
// the job goes on without them.
class JobDockerConfig {
 public:
  JobDockerConfig(const docker::JobScope& scope, const LogReporter& log)
      : work_dir_(scope.work_dir), path_(scope.folder / "docker") {
    if (::mkdir(path_.c_str(), 0700) != 0) throw Error(os_error_text(errno));
    try {
      docker::copy_client_settings(path_);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      note_and_log("Warning: Docker client settings not copied for the job: " + std::string(error_text(e)), log);
    }
  }
  ~JobDockerConfig() { workspace::cleanup(work_dir_, path_); }
  JobDockerConfig(const JobDockerConfig&) = delete;
  JobDockerConfig& operator=(const JobDockerConfig&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path work_dir_;
  fs::path path_;
};

bool wants_login(const std::string& image, const Env& env) {
  const auto registry = env.find("QUARN_REGISTRY");
  const auto token = env.find("QUARN_REGISTRY_TOKEN");
  return registry != env.end() && !registry->second.empty() && token != env.end() &&
         !token->second.empty() && image.starts_with(registry->second);
}

// A pull that `stop` ended is no warning: the job's run that follows ends the
// same way at once.
void pull(const std::string& image, const docker::Overlay& docker_env, const LogReporter& log,
          const sync::Latch* stop) {
  note_and_log("Pulling image: " + image, log);
  try {
    const process::Result r = docker::run({"pull", image}, docker_env, std::nullopt, stop, docker::kPullLimit);
    if (r.status.stopped) return;
    if (!r.status.success()) {
      note_and_log("Warning: docker pull failed: " + docker::failure_text(r, docker::kPullLimit), log);
    } else {
      note("Image ready: " + image);
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    note_and_log("Warning: docker pull error: " + std::string(error_text(e)), log);
  }
}

// Gives every file under /workspace to the runner's user and group.
std::string hand_back_script() {
  return "chown -R " + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) +
         " /workspace 2>/dev/null || true";
}

// What the wrapper's last step would have done, in a container of its own, as
// a clean-up call: not stopped with the job, since a workspace left to another
// user would fail the slot's later jobs.
void hand_back(const Job& job, const docker::Overlay& docker_env, docker::Cleanup& cleanup) {
  const std::string name = job.container_name + "-chown";
  std::vector<std::string> args = {"run", "--rm", "--name", name};
  const std::vector<std::string> label = docker::label_args(job.scope);
  args.insert(args.end(), label.begin(), label.end());
  args.insert(args.end(), {"-v", job.workspace.string() + ":/workspace", *job.image, "/bin/sh", "-c",
                           hand_back_script()});
  try {
    const std::optional<process::Result> r = cleanup.run(args, docker_env);
    if (r && (r->status.timed_out || r->status.stopped)) cleanup.remove_container(name, docker_env);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // docker could not run: the job's next preparation deals with the folder.
  }
}

}  // namespace

std::string container_name(std::string_view job_id, std::uint32_t slot) {
  return "quarn-ci-job-" + std::string(job_id) + "-" + std::to_string(slot);
}

int execute(Job job, const LogReporter& log) {
  const std::uint64_t timeout = job.timeout_seconds.value_or(kDefaultTimeoutSeconds);
  if (!job.image) {
    note("Executing (bare): " + job.command);
    return execute_bare(std::move(job.command), job.workspace, std::move(job.env), timeout, log, job.stop,
                        job.marker);
  }
  note("Executing (docker): " + *job.image + " \u2014 " + job.command);
  return execute_docker(std::move(job), timeout, log);
}

int execute_bare(std::string command, const fs::path& workspace, Env env, std::uint64_t timeout_seconds,
                 const LogReporter& log, const sync::Latch* stop, const std::string& marker) {
  env["QUARN_WORKSPACE"] = workspace.string();
  env["CI"] = "true";
  env["QUARN_CI"] = "true";
  // Whatever the job started ends with it, however it ends.
  struct Sweep {
    const std::string& marker;
    ~Sweep() {
      if (!marker.empty()) job_marker::end_processes(marker);
    }
  } sweep{marker};
  if (!marker.empty()) env[std::string(job_marker::kVariable)] = marker;
  StreamSpec spec;
  spec.program = "/bin/sh";
  spec.args.reserve(2);
  spec.args.emplace_back("-c");
  spec.args.push_back(std::move(command));
  spec.cwd = workspace;
  spec.env.reserve(env.size());
  while (!env.empty()) {
    auto node = env.extract(env.begin());
    spec.env.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  spec.timeout_seconds = timeout_seconds;
  spec.stop = stop;
  return run_and_stream(std::move(spec), log);
}

void ensure_registry_login(const std::string& image, const Env& env, const fs::path& docker_config,
                           const LogReporter& log, const sync::Latch* stop) {
  if (!wants_login(image, env)) return;
  const std::string& registry = env.at("QUARN_REGISTRY");
  const auto user = env.find("QUARN_REGISTRY_USER");
  const std::string name = user != env.end() ? user->second : "quarn";
  note_and_log("Logging in to registry: " + registry, log);
  try {
    const process::Result r =
        docker::run({"login", registry, "-u", name, "--password-stdin"},
                    {{"DOCKER_CONFIG", docker_config.string()}}, env.at("QUARN_REGISTRY_TOKEN"), stop,
                    docker::kEngineCallLimit);
    if (r.status.stopped) return;
    if (!r.status.success()) {
      note_and_log("Warning: registry login failed: " + docker::failure_text(r, docker::kEngineCallLimit), log);
    } else {
      note("Registry login succeeded");
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    note_and_log("Warning: registry login error: " + std::string(error_text(e)), log);
  }
}

int execute_docker(Job job, std::uint64_t timeout_seconds, const LogReporter& log) {
  const std::string& image = *job.image;
  // An image text is never read as one of docker's options.
  if (image.starts_with("-")) throw Error("invalid image name: " + image);
  docker::Cleanup own_cleanup;
  docker::Cleanup& cleanup = job.scope.cleanup != nullptr ? *job.scope.cleanup : own_cleanup;

  std::optional<JobDockerConfig> config;
  docker::Overlay docker_env;
  if (image.starts_with(kPreparedPrefix)) {
    note("Using local prepared image: " + image);
  } else {
    if (wants_login(image, job.env)) {
      config.emplace(job.scope, log);
      docker_env.emplace_back("DOCKER_CONFIG", config->path().string());
      ensure_registry_login(image, job.env, config->path(), log, job.stop);
    }
    pull(image, docker_env, log, job.stop);
  }

  std::vector<std::string> args = {"run", "--rm", "--name", job.container_name};
  const std::vector<std::string> label = docker::label_args(job.scope);
  args.insert(args.end(), label.begin(), label.end());
  args.emplace_back("--add-host=host.docker.internal:host-gateway");
  if (job.network) {
    args.emplace_back("--network");
    args.push_back(*job.network);
  }
  // The job's variables go on to the docker client, never copied.
  std::vector<std::pair<std::string, std::string>> vars;
  vars.reserve(job.env.size());
  while (!job.env.empty()) {
    auto node = job.env.extract(job.env.begin());
    const std::string& name = node.key();
    if (name != "CI" && name != "QUARN_CI" && name != "QUARN_WORKSPACE") {
      vars.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
  }
  docker::Variables passed = docker::pass_variables(std::move(vars), job.scope.folder / "job.env");
  args.insert(args.end(), passed.args.begin(), passed.args.end());
  for (const char* fixed : {"CI=true", "QUARN_CI=true", "QUARN_WORKSPACE=/workspace"}) {
    args.emplace_back("-e");
    args.emplace_back(fixed);
  }
  args.insert(args.end(), {"-v", job.workspace.string() + ":/workspace", "-w", "/workspace", image,
                           "/bin/sh", "-c"});
  args.push_back("(\n" + std::move(job.command) + "\n)\n_exit_code=$?\n" + hand_back_script() +
                 "\nexit $_exit_code");

  StreamSpec spec;
  spec.program = "docker";
  spec.args = std::move(args);
  spec.cwd = job.workspace;
  spec.env = docker_env;
  spec.env.insert(spec.env.end(), std::make_move_iterator(passed.child_env.begin()),
                  std::make_move_iterator(passed.child_env.end()));
  spec.timeout_seconds = timeout_seconds;
  bool cut_short = false;
  spec.on_timeout = [&] {
    cut_short = true;
    cleanup.remove_container(job.container_name, docker_env);
  };
  spec.stop = job.stop;
  int code = 1;
  try {
    code = run_and_stream(std::move(spec), log);
  } catch (...) {
    // However the run ends, the container does not outlive it.
    cleanup.remove_container(job.container_name, docker_env);
    throw;
  }
  cleanup.remove_container(job.container_name, docker_env);
  if (cut_short) hand_back(job, docker_env, cleanup);
  return code;
}

int run_and_stream(StreamSpec spec, const LogReporter& log) {
  process::Options o;
  o.argv.reserve(spec.args.size() + 1);
  o.argv.push_back(spec.program);
  o.argv.insert(o.argv.end(), std::make_move_iterator(spec.args.begin()),
                std::make_move_iterator(spec.args.end()));
  o.cwd = spec.cwd;
  o.env = std::move(spec.env);
  o.input = process::Input::Null;
  o.process_group = true;
  o.end_group = true;
  o.max_line = kMaxLineBytes;
  // A reader waits for room in the log (only while the server takes what is
  // sent), never on its requests; the child's exit or the end of the run (its
  // time-out included) frees it.
  sync::Latch ended;
  o.ended = &ended;
  o.on_out_line = [&log, &ended](std::string_view line) { log.append_output(line, ended); };
  o.on_err_line = o.on_out_line;
  o.timeout = time_limit(spec.timeout_seconds);
  o.stop = spec.stop;

  process::ExitStatus status;
  try {
    status = process::run_streamed(o);
  } catch (const process::WaitError& e) {
    log.flush();
    throw Error("process error: " + e.text());
  }
  log.flush();
  if (status.timed_out || status.stopped) {
    if (spec.on_timeout) spec.on_timeout();
    log.append(status.stopped ? "Job stopped: the runner shut down" : "Job timed out, killed");
    log.flush();
    return 1;
  }
  return status.exited ? status.code : 1;
}

}  // namespace quarn::runner::executor
