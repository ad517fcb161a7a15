// The branch checked out in the current directory, for commands that default
// a branch option to it (`pr create --head`, `ci run --branch`).
#pragma once

#include <string>
#include <string_view>

namespace quarn::commands {

// The branch as `git rev-parse --abbrev-ref HEAD` reports it in the current
// directory. Throws process::SpawnError when git cannot be started, and
// quarn::Error "cannot tell the current branch — pass {option}" when git fails,
// says nothing or reports a detached HEAD.
std::string current_branch(std::string_view option);

}  // namespace quarn::commands
