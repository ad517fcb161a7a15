// Process entry: parse the command line, run the chosen command, and report a
// failure once as "Error: {text}" on standard error with exit status 1.
#include <utility>

#include "commands/mod.hpp"
#include "output/output.hpp"

int main(int argc, char** argv) {
  quarn::output::prepare_standard_streams();
  return quarn::output::run_reporting_failure([&] {
    quarn::Cli cli = quarn::Cli::parse(argc, argv);
    quarn::commands::run(std::move(cli));
  });
}
