// `quarn runner start` with a grace period of the test's choosing, for the
// tests of a shutdown that would otherwise sit out the whole 30 s of it:
//
//   quarn_runner_start_driver GRACE_MS runner start [--config PATH] [--once] [--ephemeral] [--cleanup HOW]
//
// The command line after GRACE_MS is read by the program's own grammar, and
// the rest is the program's own too: the same streams, lines, "Error: " line
// and exit status. One test at least runs the program itself with the full
// grace period.
//
// For the tests of a slot that its clean-up holds past every limit, as a file
// system that hangs would: with QUARN_TEST_HANGING_NAME set, unlinking an
// entry of that name (the first thing a removal tries on anything) waits ten
// minutes first.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "commands/mod.hpp"
#include "output/output.hpp"
#include "runner/loop_runner.hpp"

extern "C" int unlinkat(int dirfd, const char* path, int flags) noexcept {
  static const char* const hanging = std::getenv("QUARN_TEST_HANGING_NAME");
  if (hanging != nullptr && std::strcmp(path, hanging) == 0) std::this_thread::sleep_for(std::chrono::minutes(10));
  return static_cast<int>(::syscall(SYS_unlinkat, dirfd, path, flags));
}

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
