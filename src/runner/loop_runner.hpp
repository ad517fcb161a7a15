// The runner engine's job loop: `runner start`, the slots that claim and run
// jobs, and the job status reports.
//
//   runner::Http http;
//   loop_runner::update_job_status(http, cfg, job_id, "running", std::nullopt);
//   loop_runner::update_job_status(http, cfg, job_id, "passed", 0);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runner/config.hpp"
#include "runner/http.hpp"

namespace quarn::runner::loop_runner {

// PATCH {api}/runners/jobs/{job_id}/status with {"status":…} and, when given,
// "exit_code". A transport failure or a reply outside 2xx is tried again (3
// attempts, 1 s apart); after the last one a line "failed to update job
// status: {e}" goes to standard error. Never throws.
void update_job_status(Http& http, const RunnerConfig& cfg, const std::string& job_id,
                       std::string_view status, std::optional<int> exit_code);

// The body of `quarn runner start`.
void start(const std::optional<std::string>& config, bool once, bool ephemeral,
           const std::string& cleanup);

}  // namespace quarn::runner::loop_runner
