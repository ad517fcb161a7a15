#include "commands/board.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command BoardArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List board columns and their issues",
       {cli::optional_positional("repo", "REPO", "Repository (org/repo)")}, {}},
  };
  return cmd;
}

BoardArgs BoardArgs::from_arg_matches_mut(const cli::Matches& m) {
  return {commands::board::List{m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::board {

void run(BoardArgs) { throw Error("board is not available yet"); }

}  // namespace quarn::commands::board
