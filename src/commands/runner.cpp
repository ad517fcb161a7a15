#include "commands/runner.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <limits.h>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <utility>

#include "client/client.hpp"
#include "errors.hpp"
#include "http/status.hpp"
#include "output/output.hpp"
#include "record/record.hpp"
#include "runner/config.hpp"
#include "runner/http.hpp"
#include "runner/loop_runner.hpp"
#include "utf8/utf8.hpp"

namespace quarn {

namespace {
const char* const kConfigHelp = "Config file path";
const char* const kRunnerIdHelp = "Runner ID";
}  // namespace

cli::Command RunnerArgs::augment_args(cli::Command cmd) {
  cli::Command service{"service", "Manage OS service (systemd/launchd)", {}, {
      {"install", "Install as a system service", {cli::option("config", "CONFIG", kConfigHelp)}, {}},
      {"uninstall", "Uninstall the system service", {}, {}},
      {"svc-start", "Start the service", {}, {}},
      {"svc-stop", "Stop the service", {}, {}},
      {"svc-status", "Show service status", {}, {}},
  }};
  cmd.subcommands = {
      {"configure", "Register this machine as a CI runner",
       {cli::option("url", "URL", "Quarn server URL").require(),
        cli::option("token", "TOKEN", "Registration token (or set QUARN_RUNNER_TOKEN env var)"),
        cli::option("name", "NAME", "Runner name (defaults to hostname)"),
        cli::option("labels", "LABELS", "Labels (comma-separated)").with_default("self-hosted"),
        cli::option("work_dir", "WORK_DIR", "Working directory for job workspaces"),
        cli::option("parallel", "PARALLEL", "Max concurrent jobs").with_default("1").as_u32(),
        cli::option("config", "CONFIG", kConfigHelp)},
       {}},
      {"start", "Start polling for and executing CI jobs",
       {cli::flag("once", "Run one job then exit"), cli::flag("ephemeral", "Deregister after one job"),
        cli::option("cleanup", "CLEANUP", "Cleanup strategy: always, never, on-success")
            .with_default("never"),
        cli::option("config", "CONFIG", kConfigHelp)},
       {}},
      {"status", "Show runner configuration", {cli::option("config", "CONFIG", kConfigHelp)}, {}},
      {"unconfigure", "Deregister from server and remove config",
       {cli::option("config", "CONFIG", kConfigHelp)}, {}},
      std::move(service),
      {"list", "List runners for an org or repo",
       {cli::option("org", "ORG", "Organization slug"), cli::option("repo", "REPO", "Repository (org/repo)")},
       {}},
      {"view", "View runner details (admin)", {cli::positional("id", "ID", kRunnerIdHelp)}, {}},
      {"update", "Update a runner (admin)",
       {cli::positional("id", "ID", kRunnerIdHelp),
        cli::option("labels", "LABELS", "New labels (comma-separated)"),
        cli::option("name", "NAME", "New name")},
       {}},
      {"remove", "Remove a runner (admin)", {cli::positional("id", "ID", kRunnerIdHelp)}, {}},
      {"token", "Generate a registration token",
       {cli::option("org", "ORG", "Organization slug (mutually exclusive with --repo)"),
        cli::option("repo", "REPO", "Repository (org/repo, mutually exclusive with --org)")},
       {}},
  };
  return cmd;
}

RunnerArgs RunnerArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::runner;
  const std::string& sub = m.path.at(0);
  if (sub == "configure") {
    return {Configure{m.value("url"), m.text("token"), m.text("name"), m.value("labels"),
                      m.text("work_dir"), *m.u32("parallel"), m.text("config")}};
  }
  if (sub == "start") {
    return {Start{m.flag("once"), m.flag("ephemeral"), m.value("cleanup"), m.text("config")}};
  }
  if (sub == "status") return {Status{m.text("config")}};
  if (sub == "unconfigure") return {Unconfigure{m.text("config")}};
  if (sub == "service") {
    const std::string& what = m.path.at(1);
    if (what == "install") return {ServiceArgs{Install{m.text("config")}}};
    if (what == "uninstall") return {ServiceArgs{Uninstall{}}};
    if (what == "svc-start") return {ServiceArgs{SvcStart{}}};
    if (what == "svc-stop") return {ServiceArgs{SvcStop{}}};
    return {ServiceArgs{SvcStatus{}}};
  }
  if (sub == "list") return {List{m.text("org"), m.text("repo")}};
  if (sub == "view") return {View{m.value("id")}};
  if (sub == "update") return {Update{m.value("id"), m.text("labels"), m.text("name")}};
  if (sub == "remove") return {Remove{m.value("id")}};
  return {Token{m.text("org"), m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::runner {

using nlohmann::json;
using quarn::runner::RunnerConfig;

namespace {

std::string registration_token(const Configure& args) {
  if (args.token) return *args.token;
  const char* env = std::getenv("QUARN_RUNNER_TOKEN");
  if (env == nullptr || !utf8::is_valid(env)) {
    throw Error("no token provided \u2014 use --token or set QUARN_RUNNER_TOKEN");
  }
  return env;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unnamed";
  return utf8::lossy(buf);
}

// The runner id or token of the registration reply: the first name present
// must hold a string.
std::optional<std::string> identity_member(const json& runner, std::string_view first,
                                           std::string_view second) {
  return record::as_string(record::first_present(runner, {first, second}));
}

}  // namespace

std::vector<std::string> split_labels(const std::string& text) {
  std::vector<std::string> labels;
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    labels.emplace_back(utf8::trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return labels;
}

void configure(const Configure& args) {
  const std::string token = registration_token(args);
  const std::string name = args.name ? *args.name : host_name();
  const std::string work_dir =
      args.work_dir ? *args.work_dir : (RunnerConfig::default_folder() / "_work").string();
  const std::vector<std::string> labels = split_labels(args.labels);

  const json body = {{"arch", "x86_64"}, {"labels", labels}, {"name", name}, {"os", "linux"},
                     {"token", token}};
  quarn::runner::Http http;
  const quarn::runner::Reply reply = http.send_json(
      "POST", std::string(client::without_trailing_slashes(args.url)) + "/api/v1/runners/register",
      "", body);
  if (!reply.success()) throw Error("registration failed: " + output::safe(reply.text()));

  json parsed;
  try {
    parsed = record::from_text<json>(reply.body);
  } catch (const record::DecodeError& e) {
    throw Error(std::string("error decoding response body: ") + e.what());
  }
  const json& runner = record::pick(parsed, {"runner", "data"});
  const std::optional<std::string> runner_id = identity_member(runner, "runner_id", "id");
  if (!runner_id) throw Error("missing runner_id in response");
  const std::optional<std::string> runner_token = identity_member(runner, "runner_token", "token");
  if (!runner_token) throw Error("missing runner_token in response");

  RunnerConfig cfg;
  cfg.server_url = args.url;
  cfg.runner_id = *runner_id;
  cfg.runner_token = *runner_token;
  cfg.name = name;
  cfg.labels = labels;
  cfg.work_dir = work_dir;
  cfg.parallel = args.parallel;
  cfg.save(args.config);

  output::success(fmt::format("Registered runner '{}'", output::safe(name)));
  output::detail("ID", output::safe(cfg.runner_id));
  output::detail("Config", RunnerConfig::path(args.config).string());
  output::info("Start with: quarn runner start");
}

void status(const Status& args) {
  const RunnerConfig cfg = RunnerConfig::load(args.config);
  std::string labels;
  for (std::size_t i = 0; i < cfg.labels.size(); ++i) labels += (i ? ", " : "") + cfg.labels[i];
  output::header("Runner Configuration");
  output::detail("Server", output::safe(cfg.server_url));
  output::detail("Runner ID", output::safe(cfg.runner_id));
  output::detail("Name", output::safe(cfg.name));
  output::detail("Labels", output::safe(labels));
  output::detail("Work dir", output::safe(cfg.work_dir));
  output::detail("Parallel", std::to_string(cfg.parallel));
  output::detail("Poll interval", std::to_string(cfg.poll_interval_ms) + "ms");
  output::detail("Heartbeat interval", std::to_string(cfg.heartbeat_interval_ms) + "ms");
  output::detail("Config", RunnerConfig::path(args.config).string());
}

void unconfigure(const std::optional<std::string>& config) {
  const RunnerConfig cfg = RunnerConfig::load(config);
  quarn::runner::Http http;
  try {
    const quarn::runner::Reply reply =
        http.del(cfg.api_url(client::path("/runners/{}", cfg.runner_id)), cfg.auth_header());
    if (reply.success()) {
      output::success("Deregistered from server");
    } else {
      output::warn("Deregistration returned " + http::status_text(static_cast<int>(reply.status)));
    }
  } catch (const quarn::runner::TransportError& e) {
    output::warn(std::string("Could not reach server: ") + e.what());
  }
  RunnerConfig::remove(config);
  output::success("Config removed");
}

void service_install(const std::optional<std::string>&) { throw Error("not yet available"); }
void service_uninstall() { throw Error("not yet available"); }
void service_cmd(const std::string&) { throw Error("not yet available"); }
void list(const List&) { throw Error("not yet available"); }
void view(const View&) { throw Error("not yet available"); }
void update(const Update&) { throw Error("not yet available"); }
void remove(const Remove&) { throw Error("not yet available"); }
void token(const Token&) { throw Error("not yet available"); }

void run(RunnerArgs args) {
  std::visit(
      [](const auto& cmd) {
        using C = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<C, Configure>) {
          configure(cmd);
        } else if constexpr (std::is_same_v<C, Start>) {
          quarn::runner::loop_runner::start(cmd.config, cmd.once, cmd.ephemeral, cmd.cleanup);
        } else if constexpr (std::is_same_v<C, Status>) {
          status(cmd);
        } else if constexpr (std::is_same_v<C, Unconfigure>) {
          unconfigure(cmd.config);
        } else if constexpr (std::is_same_v<C, ServiceArgs>) {
          std::visit(
              [](const auto& svc) {
                using S = std::decay_t<decltype(svc)>;
                if constexpr (std::is_same_v<S, Install>) service_install(svc.config);
                else if constexpr (std::is_same_v<S, Uninstall>) service_uninstall();
                else if constexpr (std::is_same_v<S, SvcStart>) service_cmd("start");
                else if constexpr (std::is_same_v<S, SvcStop>) service_cmd("stop");
                else service_cmd("status");
              },
              cmd.command);
        } else if constexpr (std::is_same_v<C, List>) {
          list(cmd);
        } else if constexpr (std::is_same_v<C, View>) {
          view(cmd);
        } else if constexpr (std::is_same_v<C, Update>) {
          update(cmd);
        } else if constexpr (std::is_same_v<C, Remove>) {
          remove(cmd);
        } else {
          token(cmd);
        }
      },
      args.command);
}

}  // namespace quarn::commands::runner
