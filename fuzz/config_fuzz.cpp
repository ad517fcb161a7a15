// The configuration reader on any file: it either reads the three values or
// fails with ConfigError, and what it reads is saved and read back the same.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "check.hpp"
#include "config/config.hpp"
#include "io/private_file.hpp"
#include "io/write_all.hpp"
#include "utf8/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using quarn::fuzz::check;

// A configuration folder of this run's own, removed when the run ends.
struct Home {
  quarn::fuzz::ScratchFolder folder{"quarn-fuzz-config"};
  Home() {
    ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
    ::unsetenv("QUARN_SERVER_URL");
    ::unsetenv("QUARN_TOKEN");
    fs::create_directories(folder.path() / "quarn");
  }
};

void make_home() { static const Home home; }

void write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "the configuration file can be written");
  check(quarn::io::write_all(fd, bytes) == 0, "the configuration file can be written");
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  make_home();
  const fs::path file = quarn::Config::path();
  write_file(file, quarn::fuzz::text_of(data, size));
  quarn::Config read;
  try {
    read = quarn::Config::load_file();
  } catch (const quarn::ConfigError& e) {
    // A file that is not UTF-8 cannot be read as text at all, nor one past
    // the bound of what is read.
    const bool text = quarn::utf8::is_valid(quarn::fuzz::text_of(data, size)) && size <= quarn::io::kMaxReadBytes;
    check(e.kind() == (text ? quarn::ConfigError::Kind::Parse : quarn::ConfigError::Kind::Io),
          "a file of text within the bound fails only to parse");
    return 0;
  }
  read.save();
  check(quarn::Config::load_file() == read, "a saved configuration reads back the same");
  return 0;
}
