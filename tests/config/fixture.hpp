// A private home for each configuration test: a temporary folder as HOME, the
// configuration variables cleared, and everything put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace quarn::testing {

class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH and GIT_CEILING_DIRECTORIES are saved so they can be restored. An unset variable is
    // recorded as nullopt, so TearDown unsets it again instead of leaving an empty value.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "QUARN_SERVER_URL", "QUARN_TOKEN",
                             "GIT_CEILING_DIRECTORIES", "PATH", "GIT_DIR", "GIT_WORK_TREE"}) {
      const char* v = ::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // canonical resolves any link in the temporary path, so paths built from root_ compare equal
    // to resolved paths.
    root_ = std::filesystem::canonical(tmpl);
    home_ = root_ / "home";
    std::filesystem::create_directories(home_);
    old_cwd_ = std::filesystem::current_path();
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("QUARN_SERVER_URL");
    ::unsetenv("QUARN_TOKEN");
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    // git never looks above the test's own folder, so the project's checkout is never seen.
    ::setenv("GIT_CEILING_DIRECTORIES", root_.c_str(), 1);
  }

  void TearDown() override {
    // The working directory is restored before the root is removed, because tests may have moved
    // into the folder being deleted.
    std::filesystem::current_path(old_cwd_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // Errors are ignored so that removing the root never fails tear-down.
    std::filesystem::remove_all(root_, ec);
  }

  // This is the default path, which applies because SetUp leaves XDG_CONFIG_HOME unset.
  std::filesystem::path config_file() const { return home_ / ".config" / "quarn" / "config.json"; }

  void write_config(const std::string& bytes) const {
    std::filesystem::create_directories(config_file().parent_path());
    // Writes in binary mode and truncates, so the file holds exactly the given bytes, including
    // ones that are not valid UTF-8.
    std::ofstream(config_file(), std::ios::binary) << bytes;
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::filesystem::path root_;
  std::filesystem::path home_;

 private:
  std::filesystem::path old_cwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quarn::testing
