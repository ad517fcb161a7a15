// Runs the built quarn binary for end-to-end tests, in a sealed environment.
//
// Each CliEnv owns a temporary folder that serves as HOME (removed with the
// CliEnv). Every run gets a clean environment built from scratch:
//   PATH                     the parent's PATH, after the fake-program folder
//                            (once a fake program was written) and any
//                            RunOptions::prepend_path folders; or the whole
//                            value given with RunOptions::with_path
//   HOME                     the temporary folder
//   LANG                     C.UTF-8
//   NO_COLOR                 1, unless RunOptions::with_colour()
//   GIT_CEILING_DIRECTORIES  the temporary folder's parent, so git never finds
//                            a repository around it (such as quarn's own)
//   GIT_CONFIG_NOSYSTEM      1, so /etc/gitconfig cannot rewrite remotes
//   ASAN_/UBSAN_/LSAN_/TSAN_OPTIONS  passed through when the parent has them
// and nothing else: no XDG_CONFIG_HOME, no QUARN_* variable, no proxy
// variable, no CLICOLOR*, no TERM; then the test's own RunOptions::set/unset.
// Standard input is /dev/null, the child runs in a session of its own (no
// controlling terminal, so a prompt fails instead of waiting), and a run that
// outlasts its time-out (30 s by default) is killed and fails the test.
//
//   CliEnv env;
//   env.write_config(forge.url(), "t0k", std::nullopt);
//   CliResult r = env.run({"label", "list", "--repo", "acme/web"});
//   EXPECT_EQ(r.status, 0) << r;
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::test {

struct CliResult {
  int status = -1;  // the exit status, or 128 + signal when killed by one
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error, bytes as written
};
// "status N\n--- stdout ---\n…\n--- stderr ---\n…", for failure messages.
std::ostream& operator<<(std::ostream& os, const CliResult& r);

struct RunOptions {
  std::optional<std::filesystem::path> cwd;  // default: the temporary home
  // Applied last, in order: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool colour = false;                             // leave NO_COLOR unset
  std::vector<std::filesystem::path> path_prefix;  // folders put first on PATH
  std::optional<std::string> path;                 // PATH replaced whole
  std::optional<std::string> input;                // standard input data instead of /dev/null
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};

  RunOptions& in(std::filesystem::path dir);
  RunOptions& set(std::string name, std::string value);
  RunOptions& unset(std::string name);
  RunOptions& with_colour();
  RunOptions& prepend_path(std::filesystem::path dir);
  RunOptions& with_path(std::string value);
  RunOptions& with_input(std::string data);
  RunOptions& with_timeout(std::chrono::milliseconds t);
};

class CliEnv {
 public:
  CliEnv();   // creates the temporary home
  ~CliEnv();  // removes it with everything in it
  CliEnv(const CliEnv&) = delete;
  CliEnv& operator=(const CliEnv&) = delete;

  const std::filesystem::path& home() const { return home_; }

  // Runs `quarn ARGS…` (arguments are bytes: non-UTF-8 is fine).
  CliResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const;
  // Runs `quarn ARGS… | READER` with bash under `set -o pipefail`: the status is
  // the pipeline's, standard output what the reader wrote.
  CliResult run_piped(const std::vector<std::string>& args, const std::string& reader,
                      const RunOptions& options = {}) const;
  // Runs any program (argv[0] looked up on the child's PATH) the same way.
  CliResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {}) const;
  // The environment a run with these options gets, in the order built.
  std::vector<std::pair<std::string, std::string>> environment(const RunOptions& options = {}) const;

  // $HOME/.config/quarn/config.json
  std::filesystem::path config_path() const;
  // Writes the configuration file as quarn itself does (see config_json).
  void write_config(const std::optional<std::string>& server_url, const std::optional<std::string>& token,
                    const std::optional<std::string>& default_repo) const;
  // Writes these exact bytes as the configuration file (broken files and such).
  void write_config_text(std::string_view text) const;
  // The configuration file's bytes; nullopt when there is no such file.
  std::optional<std::string> read_config() const;

  // Creates HOME/NAME as a git working copy (git init) with remote "origin"
  // at `origin_url` when given; returns its path.
  std::filesystem::path make_git_repo(const std::string& name,
                                      const std::optional<std::string>& origin_url) const;

  // The folder for fake programs; first on PATH once it exists.
  std::filesystem::path fake_bin() const;
  // Writes an executable "#!/bin/sh" script NAME into fake_bin(); returns its path.
  std::filesystem::path write_fake_program(const std::string& name, std::string_view script_body) const;

 private:
  std::filesystem::path home_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_bytes(const std::filesystem::path& path);

// The configuration file's text in quarn's format: two-space indented JSON
// object with server_url, token, default_repo in that order, null for absent
// values, standard JSON string escapes, UTF-8 as is, no final line feed.
std::string config_json(const std::optional<std::string>& server_url, const std::optional<std::string>& token,
                        const std::optional<std::string>& default_repo);

}  // namespace quarn::test
