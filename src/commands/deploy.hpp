// `quarn deploy`: deployments of a repository to named environments, the
// server's deployment status, and the environments themselves (`deploy env`).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"

namespace quarn::commands::deploy::env {

struct List {
  std::optional<std::string> repo;
  bool operator==(const List&) const = default;
};
struct Create {
  std::optional<std::string> repo;
  std::string name;
  bool operator==(const Create&) const = default;
};

using DeployEnvCommand = std::variant<List, Create>;

}  // namespace quarn::commands::deploy::env

namespace quarn {

struct DeployEnvArgs {
  commands::deploy::env::DeployEnvCommand command;
  bool operator==(const DeployEnvArgs&) const = default;
};

}  // namespace quarn

namespace quarn::commands::deploy {

struct List {
  std::optional<std::string> repo;
  std::string env;
  bool operator==(const List&) const = default;
};
struct Create {
  std::optional<std::string> repo;
  std::string env;
  std::string ref;
  std::string description;
  bool operator==(const Create&) const = default;
};
struct Status {
  std::optional<std::string> repo;
  bool operator==(const Status&) const = default;
};
struct Env {
  DeployEnvArgs args;
  bool operator==(const Env&) const = default;
};

// The subcommands, in the order of the group's help.
using DeployCommand = std::variant<List, Create, Status, Env>;

}  // namespace quarn::commands::deploy

namespace quarn {

struct DeployArgs {
  commands::deploy::DeployCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static DeployArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::deploy {

// Runs the chosen subcommand; every failure propagates unchanged.
void run(DeployArgs args);

void list(const List& args);
void create(const Create& args);
void status(const Status& args);
void env_list(const env::List& args);
void env_create(const env::Create& args);

}  // namespace quarn::commands::deploy
