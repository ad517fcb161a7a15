/*
 * Makes the folders that git-dependent tests run a command in, each through git(), which runs git
 * with a fixed identity and throws on a non-zero status. detached() starts from on_branch() and
 * only then detaches HEAD.
 */
#include "support/git_copies.hpp"

#include <optional>
#include <stdexcept>

namespace quarn::test {

namespace fs = std::filesystem;

void git(const CliEnv& env, const fs::path& dir, std::vector<std::string> args) {
  // The -c options must come before the subcommand, so commits succeed without any user
  // configuration in HOME.
  args.insert(args.begin(), {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"});
  const CliResult r = env.run_program(args, RunOptions().in(dir));
  if (r.status != 0) throw std::runtime_error("git failed: " + r.err);
}

fs::path on_branch(const CliEnv& env) {
  fs::path wc = env.make_git_repo("wc", "git@forge.example.com:acme/widgets.git");
  // An empty commit gives the repository a commit, which the later --detach needs.
  git(env, wc, {"commit", "-q", "--allow-empty", "-m", "start"});
  git(env, wc, {"checkout", "-q", "-b", "feature/x"});
  return wc;
}

fs::path detached(const CliEnv& env) {
  fs::path wc = on_branch(env);
  git(env, wc, {"checkout", "-q", "--detach"});
  return wc;
}

fs::path unborn(const CliEnv& env) { return env.make_git_repo("wc", std::nullopt); }

fs::path outside_git(const CliEnv& env) {
  fs::path dir = env.home() / "plain";
  fs::create_directories(dir);
  return dir;
}

}  // namespace quarn::test
