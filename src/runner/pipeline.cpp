// The job pipeline: one claimed job from its "running" report to its exit code.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "errors.hpp"
#include "record/record.hpp"
#include "runner/executor.hpp"
#include "runner/log_reporter.hpp"
#include "runner/loop_runner.hpp"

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

  {
    Http http;
    update_job_status(http, cfg, job_id, "running", std::nullopt);
  }
  LogReporter log(cfg.server_url, job_id, cfg.runner_token);
  FlushTimer timer = log.start_flush_timer();

  executor::Job run;
  run.command = *command;
  run.image = image;
  run.workspace = ".";
  run.env = job_env(job);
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
  timer.stop();
  log.finish();
  if (!code) throw Error(error);
  return *code;
}

}  // namespace quarn::runner::loop_runner
