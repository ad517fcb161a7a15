/*
 * Runs the built binary and other programs for end-to-end tests and prepares the files they read.
 * A CliEnv makes a private temporary home when built and deletes it when destroyed. Each run goes
 * through run_program, which asks environment() for a variable list built from scratch and hands
 * it, the working folder and the arguments to process::run with both output streams captured. run
 * and run_piped only put the binary, or a bash pipeline, in front of the arguments, and
 * make_git_repo runs git with PATH replaced. The RunOptions setters change the object and return
 * it, so calls can be chained.
 */
#include "support/cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process/process.hpp"

namespace quarn::test {

namespace fs = std::filesystem;

namespace {

// Each argument becomes a JSON string, with bytes that are not UTF-8 replaced instead of throwing,
// and the strings are joined by single spaces; {"git","init"} gives "git" "init", each word in
// double quotes. Used only in error messages.
std::string quoted_argv(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += nlohmann::json(a).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return text;
}

// Absent gives the bare word null. A present value uses dump()'s default strict handling, which
// throws on bytes that are not valid UTF-8.
std::string json_value(const std::optional<std::string>& value) {
  if (!value) return "null";
  return nlohmann::json(*value).dump();
}

// A file that cannot be opened also leaves the stream failed, so the one check after flush reports
// both that and a failed write.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const CliResult& r) {
  return os << "status " << r.status << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err;
}

RunOptions& RunOptions::in(fs::path dir) {
  cwd = std::move(dir);
  return *this;
}
// set and unset append rather than replace, so when one name is given twice, environment() applies
// both in order and the later one wins.
RunOptions& RunOptions::set(std::string name, std::string value) {
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}
RunOptions& RunOptions::unset(std::string name) {
  env.emplace_back(std::move(name), std::nullopt);
  return *this;
}
RunOptions& RunOptions::with_colour() {
  colour = true;
  return *this;
}
RunOptions& RunOptions::prepend_path(fs::path dir) {
  path_prefix.push_back(std::move(dir));
  return *this;
}
RunOptions& RunOptions::with_path(std::string value) {
  path = std::move(value);
  return *this;
}
RunOptions& RunOptions::with_input(std::string data) {
  input = std::move(data);
  return *this;
}
RunOptions& RunOptions::with_timeout(std::chrono::milliseconds t) {
  timeout = t;
  return *this;
}

CliEnv::CliEnv() {
  std::string pattern = (fs::temp_directory_path() / "quarn-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with owner-only access.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  // The real path, so git compares it with GIT_CEILING_DIRECTORIES correctly.
  home_ = fs::canonical(pattern);
}

CliEnv::~CliEnv() {
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind silently.
  std::error_code ec;
  fs::remove_all(home_, ec);
}

std::vector<std::pair<std::string, std::string>> CliEnv::environment(const RunOptions& options) const {
  std::vector<std::pair<std::string, std::string>> env;
  std::string path;
  // A whole PATH from with_path drops the fake-program folder and the prepend_path folders too.
  // Otherwise, with fake_bin present, prefix /opt/x and a parent PATH of /usr/bin, the result is
  // HOME/.fake-bin:/opt/x:/usr/bin.
  if (options.path) {
    path = *options.path;
  } else {
    std::vector<fs::path> first;
    if (fs::is_directory(fake_bin())) first.push_back(fake_bin());
    first.insert(first.end(), options.path_prefix.begin(), options.path_prefix.end());
    for (const auto& dir : first) path += dir.string() + ":";
    const char* parent = std::getenv("PATH");
    path += parent != nullptr ? parent : "/usr/local/bin:/usr/bin:/bin";
  }
  env.emplace_back("PATH", path);
  env.emplace_back("HOME", home_.string());
  env.emplace_back("LANG", "C.UTF-8");
  if (!options.colour) env.emplace_back("NO_COLOR", "1");
  env.emplace_back("GIT_CEILING_DIRECTORIES", home_.parent_path().string());
  env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  }
  // Each override first erases every entry of that name and then appends, so a set variable moves
  // to the end, and unset("PATH") leaves the child with no PATH at all.
  for (const auto& setting : options.env) {
    const std::string& name = setting.first;
    std::erase_if(env, [&name](const auto& entry) { return entry.first == name; });
    if (setting.second) env.emplace_back(name, *setting.second);
  }
  return env;
}

CliResult CliEnv::run_program(const std::vector<std::string>& argv, const RunOptions& options) const {
  process::Options spawn;
  spawn.argv = argv;
  spawn.cwd = options.cwd.value_or(home_);
  // With clear_env, the child sees only the variables listed here, so nothing of the test runner's
  // environment leaks in.
  spawn.clear_env = true;
  for (auto& [name, value] : environment(options)) spawn.env.emplace_back(name, value);
  if (options.input) {
    spawn.input = process::Input::Pipe;
    spawn.input_data = *options.input;
  } else {
    spawn.input = process::Input::Null;
  }
  spawn.out = process::Output::Capture;
  spawn.err = process::Output::Capture;
  spawn.new_session = true;
  spawn.timeout = options.timeout;

  process::Result result;
  try {
    result = process::run(spawn);
  } catch (const process::SpawnError& e) {
    throw std::runtime_error("cannot start " + quoted_argv(argv) + ": " + e.what());
  }
  CliResult r;
  r.out = std::move(result.out);
  r.err = std::move(result.err);
  // Follows the shells' convention: a child killed by signal 9 reports 137.
  r.status = result.status.exited ? result.status.code : 128 + result.status.signal;
  // A time-out adds a non-fatal failure but still returns the partial result, so the caller's own
  // checks also run.
  if (result.status.timed_out) {
    ADD_FAILURE() << quoted_argv(argv) << " did not finish within " << options.timeout.count()
                  << " ms and was killed\n"
                  << r;
  }
  return r;
}

CliResult CliEnv::run(const std::vector<std::string>& args, const RunOptions& options) const {
  std::vector<std::string> argv{QUARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

CliResult CliEnv::run_piped(const std::vector<std::string>& args, const std::string& reader,
                            const RunOptions& options) const {
  // bash receives QUARN_BINARY as $0 and the arguments as $@, so they are passed unchanged. The
  // reader is spliced into the script as shell text, and pipefail makes quarn's non-zero status
  // the pipeline's even when the reader succeeds.
  std::vector<std::string> argv{"bash", "-c", "set -o pipefail; \"$0\" \"$@\" | " + reader,
                                QUARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

fs::path CliEnv::config_path() const { return home_ / ".config" / "quarn" / "config.json"; }

void CliEnv::write_config(const std::optional<std::string>& server_url, const std::optional<std::string>& token,
                          const std::optional<std::string>& default_repo) const {
  write_config_text(config_json(server_url, token, default_repo));
}

void CliEnv::write_config_text(std::string_view text) const {
  // Creates the folders first so it works in a fresh home; an existing file is truncated.
  fs::create_directories(config_path().parent_path());
  write_file(config_path(), text);
}

std::optional<std::string> CliEnv::read_config() const {
  std::ifstream file(config_path(), std::ios::binary);
  // nullopt only when the file cannot be opened; an empty file gives an empty string.
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

fs::path CliEnv::make_git_repo(const std::string& name, const std::optional<std::string>& origin_url) const {
  fs::path dir = home_ / name;
  fs::create_directories(dir);
  // The real git, even when a fake one has been written.
  const char* parent_path = std::getenv("PATH");
  // The parent's PATH, or /usr/bin:/bin, replaces the whole PATH, so a fake git written into
  // fake_bin is not found. The other variables still come from environment(), including
  // GIT_CEILING_DIRECTORIES.
  RunOptions options = RunOptions().in(dir).with_path(parent_path != nullptr ? parent_path : "/usr/bin:/bin");
  auto git = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "git");
    CliResult r = run_program(argv, options);
    // A failing git command throws with its standard error, since a test cannot go on without the
    // repository.
    if (r.status != 0) throw std::runtime_error(quoted_argv(argv) + " failed: " + r.err);
  };
  git({"init", "-q"});
  if (origin_url) git({"remote", "add", "origin", *origin_url});
  return dir;
}

fs::path CliEnv::fake_bin() const { return home_ / ".fake-bin"; }

fs::path CliEnv::write_fake_program(const std::string& name, std::string_view script_body) const {
  // Creating this folder makes environment() put it first on PATH for every later run of this
  // CliEnv, not only for this program.
  fs::create_directories(fake_bin());
  fs::path program = fake_bin() / name;
  write_file(program, "#!/bin/sh\n" + std::string(script_body) + "\n");
  // Mode 0755, so the child can run the script directly through its #!/bin/sh line.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return program;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened gives the same empty string as an empty file.
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string config_json(const std::optional<std::string>& server_url, const std::optional<std::string>& token,
                        const std::optional<std::string>& default_repo) {
  // Built by hand so the key order and layout stay fixed: (u, nullopt, "a/b") gives {, then
  // "server_url": "u", "token": null and "default_repo": "a/b" on their own two-space-indented
  // lines, then }.
  return "{\n  \"server_url\": " + json_value(server_url) + ",\n  \"token\": " + json_value(token) +
         ",\n  \"default_repo\": " + json_value(default_repo) + "\n}";
}

}  // namespace quarn::test
