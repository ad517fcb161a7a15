// `quarn board`: a repository's issue board, column by column.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "commands/cli.hpp"

namespace quarn::commands::board {

struct List {
  std::optional<std::string> repo;
};

using BoardCommand = std::variant<List>;

}  // namespace quarn::commands::board

namespace quarn {

struct BoardArgs {
  commands::board::BoardCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static BoardArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::board {

void run(BoardArgs args);

void list(const List& args);

}  // namespace quarn::commands::board
