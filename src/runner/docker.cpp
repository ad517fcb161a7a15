/*
 * Carries out the docker calls of a runner job. It builds the client's argument list and
 * environment, and for each job variable decides whether the value travels through the client's
 * environment, an env file or the command line. It copies the runner user's client settings, less
 * their credentials, into a job's folder, and turns a failed call into its error text. Cleanup
 * sends every clean-up call through next_limit(), which switches to the shorter after-grace limits
 * once `over` is raised and shares one window among them; remove() records what a late or skipped
 * call left behind, and the destructor prints that list once.
 */
#include "runner/docker.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "config/config.hpp"
#include "errors.hpp"
#include "hiding/hiding.hpp"
#include "io/private_file.hpp"
#include "output/output.hpp"
#include "record/record.hpp"
#include "sync/latch.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner::docker {

namespace {

// Upper-cases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching toupper
// as negative values.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Variables that steer the docker client, the Go runtime it is built with, or
// the dynamic loader of the host.
bool read_by_the_client(std::string_view name) {
  // Matching is done on the upper-cased name, so "ld_preload" becomes "LD_PRELOAD" and matches the
  // prefix "LD_", and "Path" counts as "PATH".
  static constexpr std::array<std::string_view, 15> exact = {
      "PATH",       "HOME",       "TMPDIR",      "SHELL",     "HTTP_PROXY",
      "HTTPS_PROXY", "NO_PROXY",  "ALL_PROXY",   "GODEBUG",   "GOGC",
      "GOMAXPROCS", "GOMEMLIMIT", "GOTRACEBACK", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  static constexpr std::array<std::string_view, 5> prefixes = {"LD_", "DOCKER_", "XDG_", "GLIBC_",
                                                               "MALLOC_"};
  const std::string u = upper(name);
  if (std::find(exact.begin(), exact.end(), u) != exact.end()) return true;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return std::string_view(u).starts_with(p); });
}

// The members of the client's configuration that hold or reach registry
// credentials. The client reads member names whatever their case.
bool credential_member(std::string_view name) {
  const std::string u = upper(name);
  return u == "AUTHS" || u == "CREDSSTORE" || u == "CREDHELPERS";
}

}  // namespace

std::optional<fs::path> client_config_folder() {
  const char* set = std::getenv("DOCKER_CONFIG");
  // An empty DOCKER_CONFIG counts as unset and falls back to the home folder.
  if (set != nullptr && *set != '\0') return fs::path(set);
  const std::optional<fs::path> home = quarn::config::home_dir();
  if (!home) return std::nullopt;
  return *home / ".docker";
}

void copy_client_settings(const fs::path& to) {
  const std::optional<fs::path> from = client_config_folder();
  if (!from) return;
  const fs::path config = *from / "config.json";
  std::string text;
  // A result of 0 means the text was read; a negative code is a refusal with its own text, a
  // positive one an errno. Only ENOENT is taken as "no file" and goes on to the contexts folder.
  if (const int err = io::read_file(config, text)) {
    if (err < 0) throw Error(config.string() + ": " + std::string(io::refusal_text(err)));
    if (err != ENOENT) throw Error(config.string() + ": " + os_error_text(err));
  } else {
    nlohmann::json settings;
    try {
      settings = record::from_text<nlohmann::json>(text);
    } catch (const std::exception& e) {
      throw Error(config.string() + ": " + std::string(error_text(e)));
    }
    // Members can only be stripped from an object, so an array or a scalar is refused rather than
    // copied as it is.
    if (!settings.is_object()) throw Error(config.string() + ": not a JSON object");
    for (auto it = settings.begin(); it != settings.end();) {
      // erase returns the position after the removed member, so the iterator advances only when
      // nothing was erased and adjacent credential members are all checked.
      it = credential_member(it.key()) ? settings.erase(it) : std::next(it);
    }
    if (const int err = io::save_private_file(to / "config.json", settings.dump(1, '\t'))) {
      throw Error((to / "config.json").string() + ": " + os_error_text(err));
    }
  }
  const fs::path contexts = *from / "contexts";
  std::error_code ec;
  // The error_code overload does not throw: a missing contexts folder, or one that cannot be
  // examined, ends the copy quietly.
  if (!fs::is_directory(contexts, ec)) return;
  fs::copy(contexts, to / "contexts", fs::copy_options::recursive, ec);
  if (ec) throw Error(contexts.string() + ": " + os_error_text(ec.value()));
}

std::vector<std::string> label_args(const JobScope& scope) {
  // With an empty runner id there are no label arguments at all, so the leftover sweep cannot find
  // what this job makes.
  if (scope.runner_id.empty()) return {};
  return {"--label", std::string(kRunnerLabel) + "=" + scope.runner_id};
}

Variables pass_variables(std::vector<std::pair<std::string, std::string>> vars,
                         const std::filesystem::path& env_file) {
  Variables out;
  std::string file_text;
  for (auto& [name, value] : vars) {
    // For example, "FOO" becomes "-e FOO" with FOO=value in the child environment, while "HOME",
    // "docker_host" and "A=B" fall through to the checks below.
    const bool by_name = !name.empty() && name.find('=') == std::string::npos && !read_by_the_client(name);
    if (by_name) {
      out.args.insert(out.args.end(), {"-e", name});
      out.child_env.emplace_back(name, std::move(value));
      continue;
    }
    // The env file's reader skips lines that begin with "#" and refuses names
    // with white space; such names were never meant for a client anyway.
    if (name.starts_with('#') || name.find_first_of(" \t\v\f\r\n") != std::string::npos) {
      out.args.insert(out.args.end(), {"-e", name + "=" + value});
      continue;
    }
    // The env file is read line by line, so a line feed would split the value into a second line.
    if (value.find('\n') != std::string::npos) {
      throw Error("job variable " + name + " cannot hold a line feed");
    }
    file_text += name + "=" + value + "\n";
  }
  // The file is written and named only when at least one variable needs it, and "--env-file" comes
  // after every "-e" argument.
  if (!file_text.empty()) {
    if (const int err = io::save_private_file(env_file, file_text)) throw Error(os_error_text(err));
    out.args.insert(out.args.end(), {"--env-file", env_file.string()});
  }
  return out;
}

process::Result run(const std::vector<std::string>& args, const Overlay& env,
                    const std::optional<std::string>& input, const sync::Latch* stop,
                    std::optional<std::chrono::milliseconds> timeout) {
  process::Options o;
  o.argv.reserve(args.size() + 1);
  o.argv.emplace_back("docker");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.new_session = true;  // a terminal's Ctrl+C is the runner's, not the job's
  o.stop = stop;
  o.timeout = timeout;
  // The engine passes on what registries and containers say: only what is shown is kept.
  o.max_capture = hiding::kShownErrorBytes + 4;
  if (input) {
    o.input = process::Input::Pipe;
    o.input_data = *input;
  }
  return process::run(o);
}

std::string failure_text(const process::Result& r, std::chrono::seconds limit) {
  // A killed call reports the limit it was given, e.g. kPullLimit gives "no answer within 1800 s",
  // whatever standard error held.
  if (r.status.timed_out) return "no answer within " + std::to_string(limit.count()) + " s";
  return hiding::shown_error_text(r.err, r.err_dropped);
}

// ---- Cleanup -------------------------------------------------------------------------

Cleanup::~Cleanup() {
  if (left_.empty()) return;
  try {
    std::string names;
    // Joined in the order recorded, e.g. "container a, network b".
    for (const std::string& what : left_) names += (names.empty() ? "" : ", ") + what;
    output::eprint_line("warning: Docker did not answer in time; left for the next start to remove: " + names);
  } catch (...) {
    // The line is lost; the next start's sweep still removes what is left.
  }
}

std::optional<Cleanup::Limit> Cleanup::next_limit() {
  using Clock = std::chrono::steady_clock;
  // end_ is set only at the first call after `over` is raised, so every later call draws on the
  // same 10 s window.
  if (!after_grace_ && over_ != nullptr && over_->raised()) {
    after_grace_ = true;
    end_ = Clock::now() + kCleanupTimeAfterGrace;
  }
  if (!after_grace_) return Limit{kCleanupLimit, cut_};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
  // Once the window has run out, the call is not made and the caller gets nullopt.
  if (left.count() <= 0) return std::nullopt;
  // Each call gets the lesser of 5 s and what remains, e.g. 3 s when 3 s are left; no stop latch
  // is passed, since the time limit alone ends it.
  return Limit{std::min<std::chrono::milliseconds>(kCleanupLimitAfterGrace, left), nullptr};
}

std::optional<process::Result> Cleanup::run(const std::vector<std::string>& args, const Overlay& env) {
  const std::optional<Limit> limit = next_limit();
  if (!limit) return std::nullopt;
  process::Result r = docker::run(args, env, std::nullopt, limit->stop, limit->timeout);
  // Setting end_ to now empties the window, so next_limit() skips every later call of this job.
  if (r.status.stopped) {
    // Ended 5 s after the grace period: the engine has had its time.
    after_grace_ = true;
    end_ = std::chrono::steady_clock::now();
  }
  return r;
}

void Cleanup::remove(const std::vector<std::string>& args, const std::string& what, const Overlay& env) {
  // Starts true so that a call that threw, having made nothing, names nothing.
  bool in_time = true;
  try {
    const std::optional<process::Result> r = run(args, env);
    // Not run, timed out or stopped: the container or network may still exist, so it is named.
    in_time = r && !r->status.timed_out && !r->status.stopped;
  } catch (...) {
    // No docker to run (it made nothing then), or no memory: nothing to name.
  }
  if (in_time) return;
  try {
    // The check keeps duplicates out, so a container removed twice is named once.
    if (std::find(left_.begin(), left_.end(), what) == left_.end()) left_.push_back(what);
  } catch (...) {
  }
}

void Cleanup::remove_container(const std::string& name, const Overlay& env) {
  // Every exception is swallowed here, so a clean-up step never throws into the job's own error
  // path.
  try {
    remove({"rm", "-f", name}, "container " + name, env);
  } catch (...) {
  }
}

void Cleanup::remove_network(const std::string& name) {
  try {
    remove({"network", "rm", name}, "network " + name, {});
  } catch (...) {
  }
}

}  // namespace quarn::runner::docker
