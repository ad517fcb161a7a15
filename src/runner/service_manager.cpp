/*
 * Starts a job's Docker service containers on a network of the job's own and works out how the job
 * reaches each of them. start_services creates the labelled network, then runs start_one for each
 * service in the map's order: a detached `docker run` with the service's name as network alias,
 * its variables handed to docker::pass_variables, and its published ports. Each container is then
 * waited on through an image-specific health command, or a fixed pause, before add_variables fills
 * ctx.env. Any failure removes the containers listed so far and the network through
 * cleanup_services. A raised `stop` cuts waits short and starts no further service.
 */
#include "runner/service_manager.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cctype>
#include <chrono>
#include <thread>
#include <utility>

#include "errors.hpp"
#include "output/output.hpp"
#include "process/process.hpp"
#include "runner/docker.hpp"
#include "sync/latch.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner::service_manager {

namespace {

using Clock = std::chrono::steady_clock;

// Images without a known health command get a fixed pause; the others are probed every 500 ms for
// at most 30 s, after which the job goes on with a warning, not an error.
constexpr auto kPauseWithoutHealthCheck = std::chrono::seconds(2);
constexpr auto kHealthInterval = std::chrono::milliseconds(500);
constexpr auto kHealthLimit = std::chrono::seconds(30);

// Byte-wise lowering; the cast to unsigned char keeps bytes above 0x7F a valid argument for
// std::tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A decimal port: digits only (an optional leading "+"), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // "+80" reads as 80.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Capping the length at five digits keeps `value` from overflowing; "65536" passes this check
  // and fails the range check below, while "000080" is refused here despite its value.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The pieces of a port mapping "[ip:][host:]container[/proto]".
struct Mapping {
  std::optional<std::uint16_t> host;
  std::optional<std::uint16_t> container;
};

Mapping parse_mapping(std::string_view text) {
  // The protocol is dropped: "8080:80/tcp" becomes "8080:80".
  if (const auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  Mapping m;
  const auto last = text.rfind(':');
  if (last == std::string_view::npos) {
    m.container = parse_port(text);
    return m;
  }
  m.container = parse_port(text.substr(last + 1));
  std::string_view head = text.substr(0, last);
  if (const auto prev = head.rfind(':'); prev != std::string_view::npos) head = head.substr(prev + 1);
  m.host = parse_port(head);
  return m;
}

// The service's container variables, in ascending name order.
std::vector<std::pair<std::string, std::string>> service_variables(const ServiceDefinition& def) {
  // A variable declared without a value is passed as an empty string.
  std::vector<std::pair<std::string, std::string>> vars;
  if (def.env) {
    for (const auto& [key, value] : *def.env) vars.emplace_back(key, value.value_or(""));
  }
  return vars;
}

// The service's variables and its address for the job.
void add_variables(ServiceContext& ctx, const std::string& name, const ServiceDefinition& def,
                   const std::string& image, bool job_in_container) {
  const std::string upper = env_name(name);
  const std::vector<std::optional<std::string>> no_ports;
  const auto& ports = def.ports ? *def.ports : no_ports;
  // A job in a container reaches the service by its network alias on the container-side port: the
  // declared port, then the first mapping's container side, then the table by image.
  if (job_in_container) {
    std::optional<std::uint16_t> port;
    if (def.port) {
      // The declared port wraps: 70000 becomes 4464.
      port = static_cast<std::uint16_t>(*def.port % 65536);
    } else if (!ports.empty() && ports.front()) {
      port = parse_mapping(*ports.front()).container;
    }
    if (!port) port = well_known_port(image);
    ctx.env[upper + "_HOST"] = name;
    if (port) ctx.env[upper + "_PORT"] = std::to_string(*port);
  } else {
    for (const auto& p : ports) {
      if (!p) continue;
      if (const auto host = parse_mapping(*p).host) {
        ctx.env[upper + "_HOST"] = "127.0.0.1";
        ctx.env[upper + "_PORT"] = std::to_string(*host);
        break;
      }
    }
  }
  // The service's own variables go last, so they override same-named _HOST/_PORT entries,
  // including those of earlier services.
  for (const auto& [key, value] : service_variables(def)) ctx.env[key] = value;
}

// Sleeps for the time; false when `stop` was raised first.
bool pause(Clock::duration d, const sync::Latch* stop) {
  // With no latch the pause cannot be cut short.
  if (stop == nullptr) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return !stop->wait_for(d);
}

void wait_until_ready(const std::string& image, const std::string& container, const sync::Latch* stop) {
  const auto check = health_check_cmd(image, container);
  if (!check) {
    (void)pause(kPauseWithoutHealthCheck, stop);
    return;
  }
  const Clock::time_point deadline = Clock::now() + kHealthLimit;
  while (true) {
    if (Clock::now() >= deadline) {
      output::eprint_line("warning: health check timed out after 30s");
      return;
    }
    try {
      // The leading "docker" is dropped: docker::run takes only the arguments, as the calls below
      // show.
      const std::vector<std::string> args(check->begin() + 1, check->end());
      if (docker::run(args, {}, std::nullopt, stop, docker::kEngineCallLimit).status.success()) return;
    } catch (const Error&) {  // not started, or its end unknown: not ready
    }
    if (!pause(kHealthInterval, stop)) return;
  }
}

void start_one(ServiceContext& ctx, const std::string& job_id, const docker::JobScope& scope,
               const std::string& name, const std::optional<ServiceDefinition>& declared,
               bool job_in_container, const sync::Latch* stop) {
  if (!declared || !declared->image) throw Error("service '" + name + "' missing 'image'");
  const ServiceDefinition& def = *declared;
  const std::string& image = *def.image;
  // A name beginning with "-" would be read by docker as an option.
  if (image.starts_with("-")) throw Error("invalid image name: " + image);
  const std::string container = "quarn-ci-svc-" + job_id + "-" + name;
  std::vector<std::string> args = {"run", "--detach", "--name", container};
  const std::vector<std::string> label = docker::label_args(scope);
  args.insert(args.end(), label.begin(), label.end());
  args.insert(args.end(), {"--network", ctx.network, "--network-alias", name});
  const docker::Variables passed = docker::pass_variables(
      service_variables(def), scope.folder / ("service-" + std::to_string(ctx.containers.size()) + ".env"));
  args.insert(args.end(), passed.args.begin(), passed.args.end());
  if (def.ports) {
    for (const auto& p : *def.ports) {
      if (!p) continue;
      args.emplace_back("-p");
      args.push_back(*p);
    }
  }
  args.push_back(image);
  // Listed before the run: docker may make the container and still fail, and
  // the clean-up removes it by its name then too.
  ctx.containers.push_back(container);
  // The pull limit applies because `docker run` may first have to pull the image.
  const process::Result r = docker::run(args, passed.child_env, std::nullopt, stop, docker::kPullLimit);
  if (!r.status.success()) {
    throw Error("failed to start service '" + name + "': " + docker::failure_text(r, docker::kPullLimit));
  }
  wait_until_ready(image, container, stop);
  add_variables(ctx, name, def, image, job_in_container);
}

}  // namespace

// ASCII goes through std::toupper ("my-db" becomes "MY-DB"); other code points are upper-cased in
// a C.UTF-8 locale made once, or kept as they are when that locale cannot be made.
std::string env_name(std::string_view service) {
  static const locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string cps = utf8::code_points(service);
  for (char32_t& cp : cps) {
    if (cp < 0x80) {
      cp = static_cast<char32_t>(std::toupper(static_cast<int>(cp)));
    } else if (utf8_locale != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), utf8_locale));
    }
  }
  return utf8::encode(cps);
}

// Matches by substring in table order: "bitnami/postgresql" gives 5432, "mongo-express" 27017.
std::optional<std::uint16_t> well_known_port(std::string_view image) {
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 9> table = {{
      {"postgres", 5432}, {"mysql", 3306}, {"mariadb", 3306}, {"redis", 6379}, {"memcached", 11211},
      {"mongo", 27017}, {"elasticsearch", 9200}, {"rabbitmq", 5672}, {"minio", 9000}}};
  const std::string l = lower(image);
  for (const auto& [word, port] : table) {
    if (l.find(word) != std::string::npos) return port;
  }
  return std::nullopt;
}

// Postgres is tested first, so an image naming two of these gets its health command.
std::optional<std::vector<std::string>> health_check_cmd(std::string_view image,
                                                         const std::string& container) {
  const std::string l = lower(image);
  auto has = [&](std::string_view w) { return l.find(w) != std::string::npos; };
  if (has("postgres")) return std::vector<std::string>{"docker", "exec", container, "pg_isready", "-q"};
  if (has("redis")) return std::vector<std::string>{"docker", "exec", container, "redis-cli", "ping"};
  if (has("mysql") || has("mariadb")) {
    return std::vector<std::string>{"docker", "exec", container, "mysqladmin", "ping", "--silent"};
  }
  if (has("mongo")) {
    return std::vector<std::string>{"docker", "exec", container, "mongosh", "--eval", "db.runCommand('ping')"};
  }
  return std::nullopt;
}

ServiceContext start_services(const Services& services, std::string_view job_id,
                              const docker::JobScope& scope, bool job_in_container,
                              const sync::Latch* stop) {
  ServiceContext ctx;
  ctx.network = "quarn-ci-" + std::string(job_id);
  std::vector<std::string> create = {"network", "create"};
  const std::vector<std::string> label = docker::label_args(scope);
  create.insert(create.end(), label.begin(), label.end());
  create.push_back(ctx.network);
  const process::Result net = docker::run(create, {}, std::nullopt, stop, docker::kEngineCallLimit);
  if (!net.status.success()) {
    // Killed half-way, docker may have made the network all the same.
    if (net.status.stopped || net.status.timed_out) cleanup_services({}, ctx.network, scope.cleanup);
    throw Error("failed to create Docker network: " + docker::failure_text(net, docker::kEngineCallLimit));
  }
  try {
    for (const auto& [name, def] : services) {
      // A raised latch returns the services started so far; execute_job then sees the latch and
      // removes them.
      if (stop != nullptr && stop->raised()) break;
      start_one(ctx, std::string(job_id), scope, name, def, job_in_container, stop);
    }
  } catch (...) {
    cleanup_services(ctx.containers, ctx.network, scope.cleanup);
    throw;
  }
  return ctx;
}

void cleanup_services(const std::vector<std::string>& containers, const std::string& network,
                      docker::Cleanup* cleanup) {
  docker::Cleanup own;
  // Without a caller's Cleanup, a local one carries the removal calls.
  docker::Cleanup& calls = cleanup != nullptr ? *cleanup : own;
  for (const auto& c : containers) calls.remove_container(c);
  if (!network.empty()) calls.remove_network(network);
}

}  // namespace quarn::runner::service_manager
