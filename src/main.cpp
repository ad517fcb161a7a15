// Process entry: parse the command line, run the chosen command, and report a
// failure once as "Error: {text}" on standard error with exit status 1.
#include <exception>
#include <string>
#include <utility>

#include "commands/mod.hpp"
#include "output/output.hpp"

int main(int argc, char** argv) {
  quarn::output::prepare_standard_streams();
  try {
    quarn::Cli cli = quarn::Cli::parse(argc, argv);
    quarn::commands::run(std::move(cli));
  } catch (const std::exception& e) {
    quarn::output::eprint("Error: " + quarn::output::safe(e.what()) + "\n");
    return 1;
  }
  return 0;
}
