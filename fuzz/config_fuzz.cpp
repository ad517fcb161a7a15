// The configuration reader on any file: it either reads the three values or
// fails with ConfigError, and what it reads is saved and read back the same.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "check.hpp"
#include "config/config.hpp"
#include "io/write_all.hpp"
#include "utf8/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using quarn::fuzz::check;

// A configuration folder of this run's own.
const fs::path& home() {
  static const fs::path dir = [] {
    char name[] = "/tmp/quarn-fuzz-config-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    ::setenv("XDG_CONFIG_HOME", name, 1);
    ::unsetenv("QUARN_SERVER_URL");
    ::unsetenv("QUARN_TOKEN");
    fs::create_directories(fs::path(name) / "quarn");
    return fs::path(name);
  }();
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "the configuration file can be written");
  check(quarn::io::write_all(fd, bytes) == 0, "the configuration file can be written");
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  home();
  const fs::path file = quarn::Config::path();
  write_file(file, quarn::fuzz::text_of(data, size));
  quarn::Config read;
  try {
    read = quarn::Config::load_file();
  } catch (const quarn::ConfigError& e) {
    // A file that is not UTF-8 cannot be read as text at all.
    const bool text = quarn::utf8::is_valid(quarn::fuzz::text_of(data, size));
    check(e.kind() == (text ? quarn::ConfigError::Kind::Parse : quarn::ConfigError::Kind::Io),
          "a file of text fails only to parse");
    return 0;
  }
  read.save();
  check(quarn::Config::load_file() == read, "a saved configuration reads back the same");
  return 0;
}
