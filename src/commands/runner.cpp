/*
 * Builds the `runner` command tree, turns a parsed command line into one RunnerCommand
 * alternative, and runs it through a compile-time dispatch in run. configure registers this
 * machine with a POST. It checks the work folder and the config save path before sending, checks
 * the reply's id and token after, and then saves a RunnerConfig that status reads and unconfigure
 * deregisters and removes. list, view, update, remove and token act on the server's runners
 * through a Client made by Client::from_config. The service commands write or delete a systemd
 * unit that runs this same executable with `runner start --config`. Whether the real user id is 0
 * picks system or user scope, for both the unit folder and the systemctl calls.
 */
#include "commands/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <cstdlib>
#include <fmt/format.h>
#include <limits.h>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "client/client.hpp"
#include "config/config.hpp"
#include "errors.hpp"
#include "hiding/hiding.hpp"
#include "http/session.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "io/destination.hpp"
#include "io/private_file.hpp"
#include "json/text.hpp"
#include "output/output.hpp"
#include "process/process.hpp"
#include "record/record.hpp"
#include "runner/config.hpp"
#include "runner/http.hpp"
#include "runner/loop_runner.hpp"
#include "runner/workspace.hpp"
#include "utf8/utf8.hpp"

namespace quarn {

namespace {
const char* const kConfigHelp = "Config file path";
const char* const kRunnerIdHelp = "Runner ID";
}  // namespace

// Adds each runner subcommand to cmd and returns it; the defaults given here ("self-hosted", "1",
// "never") are what from_arg_matches_mut reads with value() and u32(), and they match the struct
// defaults in the header.
cli::Command RunnerArgs::augment_args(cli::Command cmd) {
  // The service group is itself a command with leaves, so the chosen leaf is found at m.path.at(1)
  // when the matches are read back.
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
       {cli::option("org", "ORG", "Organization slug"), cli::repo_option()},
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
  // path.at(0) is the chosen subcommand; the chain below maps each name to its variant
  // alternative, and any name not matched earlier falls through to Token at the end.
  const std::string& sub = m.path.at(0);
  if (sub == "configure") {
    // value() is used for options that are required or carry a default, text() for optional ones;
    // u32("parallel") is dereferenced because its default "1" gives it a value when the option is
    // absent.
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
    // Any service leaf other than the four named above becomes SvcStatus.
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

using quarn::runner::RunnerConfig;

namespace {

// --token wins; otherwise QUARN_RUNNER_TOKEN is used, and an unset variable or one that is not
// valid UTF-8 gets the same error.
std::string registration_token(const Configure& args) {
  if (args.token) return *args.token;
  const char* env = std::getenv("QUARN_RUNNER_TOKEN");
  if (env == nullptr || !utf8::is_valid(env)) {
    throw Error("no token provided \u2014 use --token or set QUARN_RUNNER_TOKEN");
  }
  return env;
}

std::string host_name() {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the last byte
  // stays NUL even when a long name is cut; on failure the runner is called "unnamed".
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unnamed";
  // lossy turns a name that is not valid UTF-8 into valid UTF-8 before it goes into the JSON body
  // and the output.
  return utf8::lossy(buf);
}

// The runner id or token of the registration reply: the first name present
// must hold a string.
std::optional<std::string> identity_member(const json::Value& runner, std::string_view first,
                                           std::string_view second) {
  return record::as_string(record::first_present(runner, {first, second}));
}

}  // namespace

// Splits at each comma and trims each piece: "a, b,,c" gives ["a", "b", "", "c"], and an empty
// text gives one empty label, since the first find returns npos and the empty rest is still pushed
// before the loop ends.
std::vector<std::string> split_labels(const std::string& text) {
  std::vector<std::string> labels;
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    labels.emplace_back(utf8::trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    // Skips past the comma so the next find starts after it.
    rest.remove_prefix(comma + 1);
  }
  return labels;
}

void configure(const Configure& args) {
  const std::string token = registration_token(args);
  // The server may quote the registration token in a refusal.
  hiding::hide_everywhere(token);
  const std::string name = args.name ? *args.name : host_name();
  // Saved absolute, as it is meant where it was typed: the runner may start
  // in any folder ("/" as a system service).
  std::error_code cwd_error;
  // current_path is read with an error_code, so a working folder that cannot be read becomes an
  // Error with the OS text instead of a filesystem_error.
  const std::filesystem::path here = std::filesystem::current_path(cwd_error);
  if (cwd_error) throw Error(os_error_text(cwd_error.value()));
  // Without --work_dir the folder is "_work" under RunnerConfig::default_folder(); either way
  // absolute_folder resolves it against here, the folder configure was run in.
  const std::string work_dir =
      quarn::runner::config::absolute_folder(
          args.work_dir ? std::filesystem::path(*args.work_dir) : RunnerConfig::default_folder() / "_work", here)
          .string();
  // Only a folder the runner can take, and a configuration path the save
  // takes: nothing is sent before that is known.
  quarn::runner::workspace::check_work_dir(work_dir, RunnerConfig::path(args.config));
  RunnerConfig::check_save(args.config);
  const std::vector<std::string> labels = split_labels(args.labels);

  // arch and os are sent as fixed strings, not read from this machine; the registration token
  // travels in the body.
  const nlohmann::json body = {{"arch", "x86_64"}, {"labels", labels}, {"name", name}, {"os", "linux"},
                     {"token", token}};
  quarn::runner::Http http;
  quarn::runner::HttpReply reply = http.send_json(
      "POST", http::api_url(args.url, "/runners/register"),
      "", body, nullptr, quarn::runner::Read::reply);
  // The refusal text passes through output::safe before it joins the message; any copy of the
  // token in it was registered for hiding above.
  if (!reply.success()) throw Error("registration failed: " + output::safe(reply.text()));

  const json::Document parsed = std::move(reply).json();
  // The runner object may sit under "runner" or "data"; identity_member then takes runner_id or
  // id, and runner_token or token, whichever is present first.
  const json::Value runner = record::pick(parsed, {"runner", "data"});
  const std::optional<std::string> runner_id = identity_member(runner, "runner_id", "id");
  if (!runner_id) throw Error("missing runner_id in response");
  const std::optional<std::string> runner_token = identity_member(runner, "runner_token", "token");
  if (!runner_token) throw Error("missing runner_token in response");
  // Every later request names the runner in its path and carries its token in
  // a header: an identity that cannot go there is refused before it is saved.
  if (runner_id->empty() || *runner_id == "." || *runner_id == "..") {
    throw Error("registration failed: the server's reply holds an unusable runner id");
  }
  if (!http::fits_in_header(*runner_token)) {
    throw Error("registration failed: the server's reply holds an unusable runner token");
  }

  // Only the checks above stand between the reply and the save, so a refused or unusable reply
  // writes nothing.
  RunnerConfig cfg;
  cfg.server_url = args.url;
  cfg.runner_id = *runner_id;
  cfg.runner_token = *runner_token;
  cfg.name = name;
  cfg.labels = labels;
  cfg.work_dir = work_dir;
  cfg.parallel = args.parallel;
  cfg.save(args.config);

  output::success(fmt::format("Registered runner '{}'", output::safe_line(name)));
  output::detail("ID", output::safe_line(cfg.runner_id));
  output::detail("Config", output::safe_line(RunnerConfig::path(args.config).string()));
  output::info("Start with: quarn runner start");
}

void status(const Status& args) {
  const RunnerConfig cfg = RunnerConfig::load(args.config);
  std::string labels;
  // Joins the labels with ", ": ["a", "b"] prints as "a, b", and an empty list as an empty string.
  for (std::size_t i = 0; i < cfg.labels.size(); ++i) labels += (i ? ", " : "") + cfg.labels[i];
  output::header("Runner Configuration");
  output::detail("Server", output::safe_line(cfg.server_url));
  output::detail("Runner ID", output::safe_line(cfg.runner_id));
  output::detail("Name", output::safe_line(cfg.name));
  output::detail("Labels", output::safe_line(labels));
  output::detail("Work dir", output::safe_line(cfg.work_dir));
  output::detail("Parallel", std::to_string(cfg.parallel));
  output::detail("Poll interval", std::to_string(cfg.poll_interval_ms) + "ms");
  output::detail("Heartbeat interval", std::to_string(cfg.heartbeat_interval_ms) + "ms");
  output::detail("Config", output::safe_line(RunnerConfig::path(args.config).string()));
}

void unconfigure(const std::optional<std::string>& config) {
  RunnerConfig cfg;
  try {
    // A file that does not decode is reported with its path; other load errors pass through
    // unchanged.
    cfg = RunnerConfig::load(config);
  } catch (const json::DecodeError& e) {
    throw Error(RunnerConfig::path(config).string() + " is not a runner configuration: " + e.text());
  }
  // A configuration that cannot be removed (another user's, or reached
  // through their link) is not deregistered either: nothing is sent.
  RunnerConfig::check_removal(config);
  quarn::runner::Http http;
  try {
    // Neither a refusal nor an unreachable server stops the removal below: both only warn, so a
    // machine whose server is gone can still be unconfigured.
    const quarn::runner::HttpReply reply = quarn::runner::loop_runner::deregister(http, cfg);
    if (reply.success()) {
      output::success("Deregistered from server");
    } else {
      output::warn("Deregistration returned " + http::status_text(static_cast<int>(reply.status)));
    }
  } catch (const quarn::runner::TransportError& e) {
    output::warn("Could not reach server: " + output::safe_line(e.text()));
  }
  // A non-empty kept means only the link was removed and the file it led to stayed, for
  // kept_reason or, when that is empty, because it was not a runner configuration.
  const io::Removal removal = RunnerConfig::remove(config);
  if (!removal.kept.empty()) {
    const std::string why = removal.kept_reason.empty() ? "not a runner configuration" : removal.kept_reason;
    output::success("Config link removed, " + output::safe_line(removal.kept.string()) + " kept (" + why + ")");
    return;
  }
  output::success("Config removed");
}

// ---- Runners on the server ---------------------------------------------------------

namespace {

// The list path (or the token path, with suffix "/tokens") of the scope of
// --org or --repo; --org wins.
std::string scope_path(const std::optional<std::string>& org, const std::optional<std::string>& repo,
                       std::string_view suffix) {
  // With both --org and --repo the org scope is used and repo is not checked.
  if (org) return http::path("/runners/orgs/{}", *org) + std::string(suffix);
  if (!repo) throw Error("specify --org or --repo");
  // Split at the first slash: "acme/app" gives org "acme" and repo "app", "a/b/c" gives repo
  // "b/c", and "acme" alone is refused.
  const std::size_t slash = repo->find('/');
  if (slash == std::string::npos) throw Error("--repo must be in org/repo format");
  return http::path("/runners/repos/{}/{}", repo->substr(0, slash), repo->substr(slash + 1)) +
         std::string(suffix);
}

// A member of a runner record, when it is a string, made safe for the terminal
// as a one-line value.
std::optional<std::string> text_member(const json::Value& runner, std::string_view name) {
  // An absent member or one that is not a string gives nullopt, so each caller picks its own
  // placeholder.
  std::optional<std::string> value = record::as_string(record::member(runner, name));
  if (!value) return std::nullopt;
  return output::safe_line(std::move(*value));
}

// Cuts the id to 8 before safe_line, so the success messages of update and remove show the short
// form.
std::string short_id(const std::string& id) { return output::safe_line(utf8::cut_bytes(id, 8)); }

}  // namespace

void list(const List& args) {
  Client client = Client::from_config();
  // An empty suffix gives the plain list path of the scope.
  const json::Document reply = client.get(scope_path(args.org, args.repo, ""));
  const json::Value runners = record::pick(reply, {"runners", "data"});
  output::header("Runners");
  output::print_table(
      {"ID", "NAME", "STATUS", "LABELS", "OS", "ARCH"}, [&](const output::RowSink& add) {
        for (const json::Value& r : record::elements(runners)) {
          // A missing id, name or status shows "?", and missing labels, os or arch leave an empty
          // cell; the id is made safe first and then cut to 8 by hiding::cut_chars.
          const std::string id = text_member(r, "id").value_or("?");
          add({hiding::cut_chars(id, 8), text_member(r, "name").value_or("?"),
               output::colorize_status(text_member(r, "status").value_or("?")),
               text_member(r, "labels").value_or(""), text_member(r, "os").value_or(""),
               text_member(r, "arch").value_or("")});
        }
      });
}

void view(const View& args) {
  Client client = Client::from_config();
  const json::Document reply = client.get(http::path("/runners/{}", args.id));
  const json::Value runner = record::pick(reply, {"runner", "data"});
  // Without a string name, the header falls back to the id as typed.
  output::header("Runner: " + text_member(runner, "name").value_or(args.id));
  if (auto v = text_member(runner, "id")) output::detail("ID", *v);
  if (auto v = text_member(runner, "status")) output::detail("Status", output::colorize_status(*v));
  if (auto v = text_member(runner, "labels")) output::detail("Labels", *v);
  if (auto v = text_member(runner, "os")) output::detail("OS", *v);
  if (auto v = text_member(runner, "arch")) output::detail("Arch", *v);
  // last_heartbeat_at is taken raw, not made one-line, and handed to shown_time for display.
  if (auto v = record::as_string(record::member(runner, "last_heartbeat_at"))) output::detail("Last seen", output::shown_time(v));
}

void update(const Update& args) {
  Client client = Client::from_config();
  // Only the options given are sent; with neither, the PATCH body is an empty object.
  nlohmann::json body = nlohmann::json::object();
  if (args.labels) body["labels"] = *args.labels;
  if (args.name) body["name"] = *args.name;
  client.patch_status(http::path("/runners/{}", args.id), body);
  output::success("Updated runner " + short_id(args.id));
}

void remove(const Remove& args) {
  Client client = Client::from_config();
  client.delete_empty(http::path("/runners/{}", args.id));
  output::success("Removed runner " + short_id(args.id));
}

void token(const Token& args) {
  Client client = Client::from_config();
  // The token exists once the server said 2xx, readable or not.
  const json::Document reply =
      record::reply_or_warn(client.post_change(scope_path(args.org, args.repo, "/tokens"), nlohmann::json::object()))
          .value_or(json::Document::null());
  // Three places are tried in order; an unreadable 2xx reply becomes a null document, so no place
  // matches and "?" is printed while the token still exists on the server.
  const std::optional<std::string> value =
      record::as_string(record::first_present(reply, {"/token/value", "/data/token", "token"}));
  output::success("Generated registration token:");
  output::print("\n  " + (value ? output::safe_line(*value) : std::string("?")) + "\n\n");
  output::info("Use with: quarn runner configure --url <URL> --token <token>");
}

// ---- The systemd service -----------------------------------------------------------

namespace {

namespace fs = std::filesystem;

const char* const kUnitName = "quarn-runner";
const char* const kSystemUnitDir = "/etc/systemd/system";

// Real user id 0 selects the system unit folder and plain systemctl; any other user gets the
// per-user folder and --user.
bool is_root() { return ::getuid() == 0; }

fs::path unit_dir() {
  if (is_root()) return kSystemUnitDir;
  const std::optional<fs::path> home = quarn::config::home_dir();
  if (!home) throw Error("cannot find the home directory for the user's systemd units");
  return *home / ".config" / "systemd" / "user";
}

// A path as one word of an ExecStart line: in double quotes, "%" written "%%"
// (systemd expands specifiers everywhere on the line), so systemd reads back
// the very path. The program's path is taken literally otherwise: no variable
// is expanded in it, and systemd refuses one holding """, "'" or "\", however
// quoted. An argument's "$" is written "$$", and its "\" and """ escaped.
std::string unit_word(const std::string& path, std::string_view what, bool program) {
  // The UTF-8 and control-character checks come first; 0x00 to 0x1F covers newline, so a path can
  // never end the ExecStart line early.
  if (!utf8::is_valid(path)) {
    throw Error(fmt::format("the {} path is not valid UTF-8: {}", what, output::safe(utf8::lossy(path))));
  }
  if (std::any_of(path.begin(), path.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
      })) {
    throw Error(fmt::format("the {} path holds control characters: {}", what, output::safe(path)));
  }
  std::string out = "\"";
  for (const char c : path) {
    // For the program path, """, "'" and "\" are refused before any escaping is done.
    if (program && (c == '"' || c == '\'' || c == '\\')) {
      throw Error(fmt::format("systemd cannot run a program whose path holds {}: {}", c, output::safe(path)));
    }
    // An argument's "\" and """ get a leading "\": a\b is written "a\\b".
    if (c == '\\' || c == '"') out += '\\';
    // "/srv/50%/r.json" becomes "/srv/50%%/r.json", and an argument's "$HOME" becomes "$$HOME"; a
    // program path's "$" stays single.
    if (c == '%' || (c == '$' && !program)) out += c;
    out += c;
  }
  return out + "\"";
}

process::Result systemctl(const std::string& action) {
  process::Options opts;
  opts.argv = {"systemctl"};
  if (!is_root()) opts.argv.push_back("--user");
  opts.argv.push_back(action);
  opts.argv.push_back(kUnitName);
  // systemctl runs with null input rather than this terminal's.
  opts.input = process::Input::Null;
  return process::run(opts);
}

fs::path executable_path() {
  std::error_code ec;
  // /proc/self/exe is the kernel's link to the running binary, so the unit runs this same program
  // wherever it was started from.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(os_error_text(ec.value()));
  return exe;
}

// A new file beside the unit, on disk before it is renamed over the old one:
// systemd never reads half a unit, a failure leaves the old one whole, and a
// link at the unit's path is replaced, not written through.
void write_unit(const fs::path& path, const std::string& content) {
  std::string refusal;
  // save_file returns 0 on success; kForeignEntry comes with a refusal text, and any other value
  // is an OS error number.
  if (const int err = io::save_file(path, content, 0644, &refusal)) {
    if (err == io::kForeignEntry) throw Error(output::safe_line(refusal));
    throw Error(os_error_text(err) + "; " + output::safe_line(path.string()) + " is left as it was");
  }
}

}  // namespace

std::string unit_text(const std::string& exe, const std::string& config) {
  return "[Unit]\n"
         "Description=Quarn CI Runner\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + unit_word(exe, "executable", true) + " runner start --config " +
         unit_word(config, "configuration", false) + "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

void service_install(const std::optional<std::string>& config) {
  const fs::path exe = executable_path();
  // Made absolute and normalized because the service does not start in the folder install was run
  // in; "a/../cfg" typed in /home/u becomes /home/u/cfg.
  const fs::path config_path = fs::absolute(RunnerConfig::path(config)).lexically_normal();
  // unit_text is built before anything is written, so a path it refuses leaves the disk untouched.
  const std::string content = unit_text(exe.string(), config_path.string());
  const fs::path dir = unit_dir();
  // Root's unit folder is not created here; only the per-user folder is.
  if (!is_root()) {
    // Made one at a time in the folder found before, never through another
    // user's link.
    std::string refusal;
    if (const int err = io::create_private_dirs(dir, refusal)) {
      throw Error(err == io::kForeignEntry ? output::safe_line(refusal) : os_error_text(err));
    }
  }
  const fs::path unit = dir / (std::string(kUnitName) + ".service");
  write_unit(unit, content);

  // A failed enable only warns, since the unit is already written and stays; trailing newlines of
  // systemctl's stderr are cut so the warning stays on one line.
  std::string enable_failure;
  try {
    const process::Result r = systemctl("enable");
    if (!r.status.success()) {
      // With no stderr, the description of the exit status is shown instead.
      enable_failure = r.err.empty() ? r.status.describe() : utf8::lossy(r.err);
      while (!enable_failure.empty() && enable_failure.back() == '\n') enable_failure.pop_back();
    }
  } catch (const Error& e) {  // not started, or its end unknown
    enable_failure = e.text();
  }
  output::success("Installed systemd service: " + unit.string());
  if (!enable_failure.empty()) output::warn("systemctl enable failed: " + output::safe(enable_failure));
  output::info("Start with: quarn runner service svc-start");
}

void service_uninstall() {
  // The disable result is ignored and a systemctl that cannot run is caught, so the file removal
  // still goes ahead.
  try {
    (void)systemctl("disable");
  } catch (const Error&) {
    // Nothing to disable without systemctl; the unit file still goes.
  }
  const fs::path unit = unit_dir() / (std::string(kUnitName) + ".service");
  // Deleted in the folder the walk found it in: a link at its place goes,
  // not what it leads to.
  io::Destination place;
  struct stat st {};
  // find_entry opens the unit's folder and names the entry in it; ENOENT means nothing is
  // installed and still counts as success.
  const int err = io::find_entry(unit, place, st, io::Use::Remove);
  if (err == io::kForeignEntry) throw Error(output::safe_line(place.refusal));
  if (err != 0 && err != ENOENT) throw Error(os_error_text(err));
  // unlinkat removes the name relative to the folder descriptor the walk opened, so it acts on the
  // entry that was checked.
  if (err == 0 && st.st_mode != 0 && ::unlinkat(place.folder.get(), place.name.c_str(), 0) != 0) {
    throw Error(os_error_text(errno));
  }
  output::success("Uninstalled systemd service");
}

void service_cmd(const std::string& action) {
  const process::Result r = systemctl(action);
  // status prints systemctl's standard output whatever the exit code, since systemctl status exits
  // non-zero for a unit that is not running; stderr is not shown.
  if (action == "status") {
    output::print(utf8::lossy(r.out) + "\n");
    return;
  }
  // For start and stop, a non-zero exit becomes an Error carrying the stderr text.
  if (!r.status.success()) {
    throw Error("systemctl " + action + " failed: " + output::safe(utf8::lossy(r.err)));
  }
  output::success("Service " + action + "ed");
}

// Dispatches on the parsed variant at compile time; each alternative reaches one function, and the
// final else branches take Token and SvcStatus.
void run(RunnerArgs args) {
  std::visit(
      [](const auto& cmd) {
        using C = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<C, Configure>) {
          configure(cmd);
        } else if constexpr (std::is_same_v<C, Start>) {
          // start gets the struct's fields one by one; the polling loop itself lives in
          // loop_runner.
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
