// Process entry: parse the command line, run the chosen command, and report a
// failure once as "Error: {text}" on standard error with exit status 1.
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "commands/mod.hpp"
#include "output/output.hpp"

namespace {

// Needs no memory of its own, so it can still be said when none is left.
int out_of_memory() {
  quarn::output::eprint("Error: out of memory\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  quarn::output::prepare_standard_streams();
  try {
    quarn::Cli cli = quarn::Cli::parse(argc, argv);
    quarn::commands::run(std::move(cli));
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    try {
      quarn::output::eprint("Error: " + quarn::output::safe(e.what()) + "\n");
    } catch (const std::bad_alloc&) {
      return out_of_memory();
    }
    return 1;
  }
  return 0;
}
