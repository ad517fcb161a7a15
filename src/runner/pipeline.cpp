// The job pipeline: one claimed job from its "running" report to its exit code.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "record/record.hpp"
#include "runner/artifacts.hpp"
#include "runner/executor.hpp"
#include "runner/log_reporter.hpp"
#include "runner/loop_runner.hpp"
#include "runner/service_manager.hpp"
#include "runner/workspace.hpp"

namespace quarn::runner::loop_runner {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> string_member(const nlohmann::json& job, std::string_view name) {
  return record::as_string(record::member(job, name));
}

// "timeout_seconds" when it is an integer of 0 or more.
std::optional<std::uint64_t> timeout_of(const nlohmann::json& job) {
  const nlohmann::json* value = record::member(job, "timeout_seconds");
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  return record::as_u64(value);
}

executor::Env job_env(const nlohmann::json& job) {
  executor::Env env;
  const nlohmann::json* vars = record::member(job, "env");
  if (vars == nullptr || !vars->is_object()) return env;
  for (auto it = vars->begin(); it != vars->end(); ++it) {
    env[it.key()] = it.value().is_string() ? it.value().get<std::string>() : std::string();
  }
  return env;
}

}  // namespace

int execute_job(const RunnerConfig& cfg, const nlohmann::json& job, std::uint32_t slot,
                const sync::Latch* stop_jobs) {
  const std::string job_id = job_id_of(job);
  const std::optional<std::string> command = string_member(job, "command");
  if (!command) throw Error("job missing 'command'");
  const std::optional<std::string> image = string_member(job, "image");
  const std::optional<std::string> clone_url = string_member(job, "repo_clone_url");
  const std::optional<std::string> sha = string_member(job, "commit_sha");

  {
    Http http;
    update_job_status(http, cfg, job_id, "running", std::nullopt);
  }
  LogReporter log(cfg.server_url, job_id, cfg.runner_token);
  FlushTimer timer = log.start_flush_timer();
  // The last lines of the job: the timer's flush in flight completes, then
  // everything still waiting goes out.
  const auto close_log = [&] {
    timer.stop();
    log.finish();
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
  // gets an empty scratch folder, removed after the job.
  const bool with_repo = clone_url && sha;
  fs::path workspace;
  try {
    workspace = with_repo ? workspace::prepare(cfg.work_dir, *clone_url, *sha, slot, stop_jobs)
                          : workspace::prepare_scratch(cfg.work_dir, slot);
  } catch (const std::exception& e) {
    if (stopped()) return end_stopped();
    log.append(std::string("Workspace preparation failed: ") + e.what());
    close_log();
    throw;
  }
  const auto remove_scratch = [&] {
    if (!with_repo) workspace::cleanup(cfg.work_dir, workspace);
  };

  std::optional<service_manager::ServiceContext> services;
  const nlohmann::json* declared = record::member(job, "services");
  if (declared != nullptr && declared->is_object() && !declared->empty()) {
    try {
      services = service_manager::start_services(*declared, job_id, image.has_value(), stop_jobs);
    } catch (const std::exception& e) {
      if (stopped()) {
        remove_scratch();
        return end_stopped();
      }
      log.append(std::string("Service startup failed: ") + e.what());
      close_log();
      remove_scratch();
      throw;
    }
  }

  if (stopped()) {
    if (services) service_manager::cleanup_services(services->containers, services->network);
    remove_scratch();
    return end_stopped();
  }

  executor::Job run;
  run.command = *command;
  run.image = image;
  run.workspace = workspace;
  run.env = job_env(job);
  if (services) {
    for (const auto& [name, value] : services->env) run.env[name] = value;
    run.network = services->network;
  }
  run.timeout_seconds = timeout_of(job);
  run.container_name = executor::container_name(job_id, slot);
  run.stop = stop_jobs;

  std::optional<int> code;
  std::string error;
  try {
    code = executor::execute(run, log);
  } catch (const std::exception& e) {
    error = e.what();
  }

  const nlohmann::json* declared_artifacts = record::member(job, "artifact_specs");
  const std::vector<artifacts::ArtifactSpec> specs =
      declared_artifacts != nullptr ? artifacts::specs_from_json(*declared_artifacts)
                                    : std::vector<artifacts::ArtifactSpec>{};
  if (!specs.empty()) {
    log.append("Uploading " + std::to_string(specs.size()) + " artifact(s)...");
    const std::uint32_t sent = artifacts::upload_artifacts(cfg, job_id, workspace, specs);
    log.append("Uploaded " + std::to_string(sent) + " artifact(s)");
  }

  if (services) service_manager::cleanup_services(services->containers, services->network);
  if (with_repo) {
    if (cfg.cleanup == "always" || (cfg.cleanup == "on-success" && code && *code == 0)) {
      workspace::cleanup(cfg.work_dir, workspace);
    }
  } else {
    remove_scratch();
  }
  close_log();
  if (!code) throw Error(error);
  return *code;
}

}  // namespace quarn::runner::loop_runner
