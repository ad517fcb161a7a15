#include "runner/docker.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace quarn::runner::docker {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Variables that steer the docker client, the Go runtime it is built with, or
// the dynamic loader of the host.
bool read_by_the_client(std::string_view name) {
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

}  // namespace

Variables pass_variables(const std::vector<std::pair<std::string, std::string>>& vars) {
  Variables out;
  for (const auto& [name, value] : vars) {
    out.args.emplace_back("-e");
    if (name.empty() || name.find('=') != std::string::npos || read_by_the_client(name)) {
      out.args.push_back(name + "=" + value);
    } else {
      out.args.push_back(name);
      out.child_env.emplace_back(name, value);
    }
  }
  return out;
}

process::Result run(const std::vector<std::string>& args, const Overlay& env,
                    const std::optional<std::string>& input, const sync::Latch* stop) {
  process::Options o;
  o.argv.reserve(args.size() + 1);
  o.argv.emplace_back("docker");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.new_session = true;  // a terminal's Ctrl+C is the runner's, not the job's
  o.stop = stop;
  if (input) {
    o.input = process::Input::Pipe;
    o.input_data = *input;
  }
  return process::run(o);
}

void remove_container(const std::string& name, const Overlay& env) {
  try {
    (void)run({"rm", "-f", name}, env);
  } catch (...) {
  }
}

}  // namespace quarn::runner::docker
