// `quarn branch`: the branches of a repository.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"
#include "record/record.hpp"

namespace quarn::commands::branch {

struct List {
  std::optional<std::string> repo;
};

using BranchCommand = std::variant<List>;

// One branch; the server names its commit "target" or "sha".
struct Branch {
  std::optional<std::string> name;
  std::optional<std::string> target;

  static constexpr auto schema() {
    return record::schema("Branch", record::field("name", &Branch::name),
                          record::field("target", &Branch::target).also_named("sha"));
  }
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

void list(const List& args);

}  // namespace quarn::commands::branch
