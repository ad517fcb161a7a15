// `quarn branch`: the branches of a repository.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"

namespace quarn::commands::branch {

struct List {
  std::optional<std::string> repo;
};

using BranchCommand = std::variant<List>;

// One branch; the server names its commit "target" or "sha".
struct Branch {
  std::optional<std::string> name;
  std::optional<std::string> target;
};

}  // namespace quarn::commands::branch

namespace quarn {

struct BranchArgs {
  commands::branch::BranchCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static BranchArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::branch {

void run(BranchArgs args);

}  // namespace quarn::commands::branch
