#include "runner/loop_runner.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/client.hpp"
#include "http/status.hpp"
#include "output/output.hpp"

namespace quarn::runner::loop_runner {

namespace {
constexpr int kStatusAttempts = 3;
constexpr std::chrono::seconds kStatusRetryPause{1};
}  // namespace

void update_job_status(Http& http, const RunnerConfig& cfg, const std::string& job_id,
                       std::string_view status, std::optional<int> exit_code) {
  nlohmann::json body = {{"status", status}};
  if (exit_code) body["exit_code"] = *exit_code;
  std::string failure;
  for (int attempt = 1; attempt <= kStatusAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(kStatusRetryPause);
    try {
      const std::string url = cfg.api_url(client::path("/runners/jobs/{}/status", job_id));
      const Reply reply = http.send_json("PATCH", url, cfg.auth_header(), body);
      if (reply.success()) return;
      failure = "server returned " + http::status_text(static_cast<int>(reply.status));
    } catch (const TransportError& e) {
      failure = e.what();
    } catch (const std::exception& e) {
      // A request that cannot be formed is not tried again.
      failure = e.what();
      break;
    }
  }
  output::eprint("failed to update job status: " + failure + "\n");
}

void start(const std::optional<std::string>&, bool, bool, const std::string&) {
  throw Error("not yet available");
}

}  // namespace quarn::runner::loop_runner
