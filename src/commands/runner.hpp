// The `runner` command group: this machine's registration as a CI runner
// (configure, status, unconfigure), the long-running `start`, its systemd
// service, and the administration of runners on the server (list, view,
// update, remove, token).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/cli.hpp"

namespace quarn::commands::runner {

struct Configure {
  std::string url;
  std::optional<std::string> token;
  std::optional<std::string> name;
  std::string labels = "self-hosted";
  std::optional<std::string> work_dir;
  std::uint32_t parallel = 1;
  std::optional<std::string> config;
  bool operator==(const Configure&) const = default;
};
struct Start {
  bool once = false;
  bool ephemeral = false;
  std::string cleanup = "never";
  std::optional<std::string> config;
  bool operator==(const Start&) const = default;
};
struct Status {
  std::optional<std::string> config;
  bool operator==(const Status&) const = default;
};
struct Unconfigure {
  std::optional<std::string> config;
  bool operator==(const Unconfigure&) const = default;
};

struct Install {
  std::optional<std::string> config;
  bool operator==(const Install&) const = default;
};
struct Uninstall {
  bool operator==(const Uninstall&) const = default;
};
struct SvcStart {
  bool operator==(const SvcStart&) const = default;
};
struct SvcStop {
  bool operator==(const SvcStop&) const = default;
};
struct SvcStatus {
  bool operator==(const SvcStatus&) const = default;
};
using ServiceCommand = std::variant<Install, Uninstall, SvcStart, SvcStop, SvcStatus>;

struct ServiceArgs {
  ServiceCommand command;
  bool operator==(const ServiceArgs&) const = default;
};

struct List {
  std::optional<std::string> org;
  std::optional<std::string> repo;
  bool operator==(const List&) const = default;
};
struct View {
  std::string id;
  bool operator==(const View&) const = default;
};
struct Update {
  std::string id;
  std::optional<std::string> labels;
  std::optional<std::string> name;
  bool operator==(const Update&) const = default;
};
struct Remove {
  std::string id;
  bool operator==(const Remove&) const = default;
};
struct Token {
  std::optional<std::string> org;
  std::optional<std::string> repo;
  bool operator==(const Token&) const = default;
};

using RunnerCommand = std::variant<Configure, Start, Status, Unconfigure, ServiceArgs, List, View,
                                   Update, Remove, Token>;

}  // namespace quarn::commands::runner

namespace quarn {

struct RunnerArgs {
  commands::runner::RunnerCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static RunnerArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::runner {

void run(RunnerArgs args);

// This machine's registration.
void configure(const Configure& args);
void status(const Status& args);
void unconfigure(const std::optional<std::string>& config);

// The systemd service.
void service_install(const std::optional<std::string>& config);
void service_uninstall();
void service_cmd(const std::string& action);
// The unit file that runs `{exe} runner start --config {config}`; both paths
// quoted and escaped for systemd (the program's path is taken literally, so
// its "$" stays single). Throws Error for a path that cannot be written into a
// unit (invalid UTF-8, control characters) and for a program path that systemd
// refuses to run: "systemd cannot run a program whose path holds {character}:
// {path}" for """, "'" or "\".
std::string unit_text(const std::string& exe, const std::string& config);

// Runners on the server, as the logged-in user.
void list(const List& args);
void view(const View& args);
void update(const Update& args);
void remove(const Remove& args);
void token(const Token& args);

// The label list of a --labels text: split at every ",", each piece trimmed,
// empty pieces kept.
std::vector<std::string> split_labels(const std::string& text);

}  // namespace quarn::commands::runner
