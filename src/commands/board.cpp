#include "commands/board.hpp"

#include "errors.hpp"

namespace quarn {

cli::Command BoardArgs::augment_args(cli::Command cmd) { return cmd; }

BoardArgs BoardArgs::from_arg_matches_mut(const cli::Matches&) { return {}; }

}  // namespace quarn

namespace quarn::commands::board {

void run(BoardArgs) { throw Error("this command has no subcommands yet"); }

}  // namespace quarn::commands::board
