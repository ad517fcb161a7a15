// The job pipeline: one claimed job from its "running" report to its exit code.
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "runner/artifacts.hpp"
#include "runner/executor.hpp"
#include "runner/job_marker.hpp"
#include "runner/log_reporter.hpp"
#include "runner/loop_runner.hpp"
#include "runner/service_manager.hpp"
#include "runner/workspace.hpp"

namespace quarn::runner::loop_runner {

namespace {

namespace fs = std::filesystem;

// The claim's variables as the executor takes them, each moved over and let
// go of as it goes (in the map's order, so each insertion is at the end): a
// large environment is never held twice.
executor::Env job_env(std::map<std::string, std::optional<std::string>>&& variables) {
  executor::Env env;
  while (!variables.empty()) {
    auto node = variables.extract(variables.begin());
    env.emplace_hint(env.end(), std::move(node.key()), std::move(node.mapped()).value_or(""));
  }
  return env;
}

void remove_services(std::optional<service_manager::ServiceContext>& services, docker::Cleanup& cleanup) {
  if (services) service_manager::cleanup_services(services->containers, services->network, &cleanup);
  services.reset();
}

}  // namespace

int execute_job(const RunnerConfig& cfg, JobRecord job, std::uint32_t slot, GraceEnd grace,
                const JobSettled& settled) {
  const sync::Latch* stop_jobs = grace.over;
  const std::string& job_id = job.id;
  if (!job.command) throw Error("job missing 'command'");
  const std::optional<std::string>& image = job.image;
  const std::optional<std::string>& clone_url = job.repo_clone_url;
  const std::optional<std::string>& sha = job.commit_sha;

  {
    Http http;
    update_job_status(http, cfg, job_id, "running", std::nullopt, grace);
  }
  LogReporter log(cfg.server_url, job_id, cfg.runner_token, grace, cfg.work_dir);
  FlushTimer timer = log.start_flush_timer();
  // The last lines of the job: everything still waiting goes out within the
  // last flush's limit, which holds the timer's flush in flight too.
  bool log_closed = false;
  const auto close_log = [&] {
    if (std::exchange(log_closed, true)) return;
    log.finish();
    timer.stop();
  };
  // The grace period ran out during the set-up: the job ends as a stopped
  // command does, and whatever the set-up failed on was the stop.
  const auto stopped = [&] { return stop_jobs != nullptr && stop_jobs->raised(); };
  constexpr int kStoppedCode = 1;
  const auto end_stopped = [&] {
    log.append("Job stopped: the runner shut down");
    close_log();
    return kStoppedCode;
  };

  // A job with a repository works in its slot's working copy; one without
  // gets an empty scratch folder, removed after the job. Its Docker steps keep
  // their files in a private folder of the job's own, removed after it too.
  const bool with_repo = clone_url && sha;
  // The job's docker clean-up calls: once the grace period is over they get 5 s
  // each and 10 s in all. Gone after everything that uses them, it names then
  // what the engine did not remove in time.
  docker::Cleanup docker_cleanup(grace.over, grace.cut);
  fs::path workspace;
  struct JobFolder {
    fs::path work_dir;
    fs::path path;
    ~JobFolder() {
      if (!path.empty()) workspace::cleanup(work_dir, path);
    }
  } folder{cfg.work_dir, {}};
  try {
    workspace = with_repo ? workspace::prepare(cfg.work_dir, *clone_url, *sha, slot, stop_jobs)
                          : workspace::prepare_scratch(cfg.work_dir, slot);
    if (with_repo && image) workspace::mark_container_use(cfg.work_dir, workspace);
    if (image || !job.services.empty()) folder.path = workspace::make_job_folder(cfg.work_dir);
  } catch (const std::exception& e) {
    // A scratch folder made before the failure does not stay behind.
    if (!with_repo && !workspace.empty()) workspace::cleanup(cfg.work_dir, workspace);
    if (stopped()) return end_stopped();
    log.append("Workspace preparation failed: " + std::string(error_text(e)));
    close_log();
    throw;
  }
  const docker::JobScope scope{cfg.runner_id, folder.path, &docker_cleanup, cfg.work_dir};
  const auto remove_scratch = [&] {
    if (!with_repo) workspace::cleanup(cfg.work_dir, workspace);
  };

  std::optional<service_manager::ServiceContext> services;
  // However the job ends, its services do not outlive it.
  struct ServicesEnd {
    std::optional<service_manager::ServiceContext>& services;
    docker::Cleanup& cleanup;
    ~ServicesEnd() { remove_services(services, cleanup); }
  } services_end{services, docker_cleanup};
  if (!job.services.empty()) {
    try {
      services = service_manager::start_services(job.services, job_id, scope, image.has_value(), stop_jobs);
    } catch (const std::exception& e) {
      if (stopped()) {
        remove_scratch();
        return end_stopped();
      }
      log.append("Service startup failed: " + std::string(error_text(e)));
      close_log();
      remove_scratch();
      throw;
    }
  }

  if (stopped()) {
    remove_services(services, docker_cleanup);
    remove_scratch();
    return end_stopped();
  }

  executor::Job run;
  run.command = std::move(*job.command);
  run.image = image;
  run.workspace = workspace;
  run.env = job_env(std::move(job.env));
  if (services) {
    for (const auto& [name, value] : services->env) run.env[name] = value;
    run.network = services->network;
  }
  run.timeout_seconds = job.timeout_seconds;
  run.container_name = executor::container_name(job_id, slot);
  run.stop = stop_jobs;
  run.scope = scope;

  std::optional<int> code;
  std::string error;
  std::exception_ptr out_of_memory;  // thrown once the job is cleaned up
  try {
    if (!image) run.marker = job_marker::make(job_marker::prefix(cfg));
    code = executor::execute(std::move(run), log);
  } catch (const std::bad_alloc&) {
    out_of_memory = std::current_exception();
  } catch (const std::exception& e) {
    error = error_text(e);
  }

  const std::vector<ArtifactSpec>& specs = job.artifact_specs;
  // A job stopped at the end of the grace period uploads nothing; one whose
  // uploads the end of the grace period cut short ends stopped.
  if (!specs.empty() && !stopped() && !out_of_memory) {
    log.append("Uploading " + std::to_string(specs.size()) + " artifact(s)...");
    const std::uint32_t sent = artifacts::upload_artifacts(cfg, job_id, workspace, specs, stop_jobs);
    log.append("Uploaded " + std::to_string(sent) + " artifact(s)");
    if (stopped()) {
      log.append("Job stopped: the runner shut down");
      code = kStoppedCode;
    }
  }

  // The result is known; what is left is clean-up, which a job's leftovers
  // can make long. Once the grace period is over the result goes first, with
  // the job's last lines before it. The flag is read once: a grace period
  // that ends after this look leaves the report to the slot, after the
  // clean-up and the last lines.
  if (settled && !out_of_memory) {
    const bool grace_over = stopped();
    if (grace_over) close_log();
    settled(code, error, grace_over);
  }

  remove_services(services, docker_cleanup);
  if (with_repo) {
    if (cfg.cleanup == "always" || (cfg.cleanup == "on-success" && code && *code == 0)) {
      workspace::cleanup(cfg.work_dir, workspace);
    }
  } else {
    remove_scratch();
  }
  close_log();
  if (out_of_memory) std::rethrow_exception(out_of_memory);
  if (!code) throw Error(error);
  return *code;
}

}  // namespace quarn::runner::loop_runner
