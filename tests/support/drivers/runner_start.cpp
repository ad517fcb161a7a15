// `quarn runner start` with a grace period of the test's choosing, for the
// tests of a shutdown that would otherwise sit out the whole 30 s of it:
//
//   quarn_runner_start_driver GRACE_MS runner start [--config PATH] [--once] [--ephemeral] [--cleanup HOW]
//
// The command line after GRACE_MS is read by the program's own grammar, and
// the rest is the program's own too: the same streams, lines, "Error: " line
// and exit status. One test at least runs the program itself with the full
// grace period.
#include <chrono>
#include <stdexcept>
#include <string>
#include <variant>

#include "commands/mod.hpp"
#include "output/output.hpp"
#include "runner/loop_runner.hpp"

namespace {

void start(int argc, char** argv) {
  if (argc < 2) throw std::invalid_argument("usage: quarn_runner_start_driver GRACE_MS runner start [options]");
  const std::chrono::milliseconds grace{std::stoll(argv[1])};
  // GRACE_MS stands where the program's path would: the parser passes over it.
  const quarn::Cli cli = quarn::Cli::parse(argc - 1, argv + 1);
  const auto* runner = std::get_if<quarn::RunnerArgs>(&cli.command);
  const auto* cmd = runner != nullptr ? std::get_if<quarn::commands::runner::Start>(&runner->command) : nullptr;
  if (cmd == nullptr) throw std::invalid_argument("the driver runs `runner start` only");
  quarn::runner::loop_runner::start(cmd->config, cmd->once, cmd->ephemeral, cmd->cleanup, grace);
}

}  // namespace

int main(int argc, char** argv) {
  quarn::output::prepare_standard_streams();
  return quarn::output::run_reporting_failure([&] { start(argc, argv); });
}
