// Folders to run a command in for the cases that depend on git: working copies
// on a branch, with a detached HEAD, without any commit, and a plain folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli.hpp"

namespace quarn::test {

// Runs git in `dir` (as a user T <t@example.com>); throws when it fails.
void git(const CliEnv& env, const std::filesystem::path& dir, std::vector<std::string> args);

// HOME/wc: one commit, the branch feature/x checked out, remote origin
// git@forge.example.com:acme/widgets.git.
std::filesystem::path on_branch(const CliEnv& env);
// The same with HEAD detached.
std::filesystem::path detached(const CliEnv& env);
// HOME/wc without any commit and without a remote.
std::filesystem::path unborn(const CliEnv& env);
// HOME/plain, outside any working copy.
std::filesystem::path outside_git(const CliEnv& env);

}  // namespace quarn::test
