/*
 * Runs `git rev-parse --abbrev-ref HEAD` and returns its trimmed output as the current branch. A
 * failure, empty output or detached HEAD becomes an error that names the option to pass instead.
 */
#include "commands/current_branch.hpp"

#include "errors.hpp"
#include "process/process.hpp"
#include "utf8/utf8.hpp"

namespace quarn::commands {

std::string current_branch(std::string_view option) {
  process::Options options;
  options.argv = {"git", "rev-parse", "--abbrev-ref", "HEAD"};
  process::Result result = process::run(options);
  std::string branch(utf8::trim(utf8::lossy(result.out)));
  if (!result.status.success() || branch.empty() || branch == "HEAD") {
    throw Error("cannot tell the current branch \u2014 pass " + std::string(option));
  }
  return branch;
}

}  // namespace quarn::commands
