// `quarn runner start` with a grace period of the test's choosing, for the
// tests of a shutdown that would otherwise sit out the whole 30 s of it:
//
//   quarn_runner_start_driver GRACE_MS runner start [--config PATH] [--once] [--ephemeral] [--cleanup HOW]
//
// The rest is the program's own: the same streams, lines, "Error: " line and
// exit status. One test at least runs the program itself with the full grace
// period.
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "output/output.hpp"
#include "runner/loop_runner.hpp"

namespace {

void start(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[2]) != "runner" || std::string_view(argv[3]) != "start") {
    throw std::invalid_argument("usage: quarn_runner_start_driver GRACE_MS runner start [options]");
  }
  const std::chrono::milliseconds grace{std::stoll(argv[1])};
  std::optional<std::string> config;
  bool once = false;
  bool ephemeral = false;
  std::string cleanup = "never";
  for (int i = 4; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--once") {
      once = true;
    } else if (arg == "--ephemeral") {
      ephemeral = true;
    } else if (arg == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else if (arg == "--cleanup" && i + 1 < argc) {
      cleanup = argv[++i];
    } else {
      throw std::invalid_argument("unknown argument: " + std::string(arg));
    }
  }
  quarn::runner::loop_runner::start(config, once, ephemeral, cleanup, grace);
}

}  // namespace

int main(int argc, char** argv) {
  quarn::output::prepare_standard_streams();
  return quarn::output::run_reporting_failure([&] { start(argc, argv); });
}
