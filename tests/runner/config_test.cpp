/*
 * Checks how RunnerConfig reads its JSON text in object or array form, writes it back
 * pretty-printed, builds API addresses and the auth header, and saves, loads and removes its file
 * on disk. Most tests start from kRequired, which holds only the required keys, and compare
 * fields, exact error text or the state of files and folders. TempDir gives each disk test a fresh
 * folder, and that folder is removed with everything in it when the test ends.
 */
#include "runner/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "errors.hpp"

namespace quarn::runner {
namespace {

namespace fs = std::filesystem;

// Holds the seven required keys and no optional ones. Tests cut off its closing brace (size - 1)
// or its last digit and brace (size - 2) to splice in other text, so it must keep ending in
// "parallel":2}.
const std::string kRequired =
    R"({"server_url":"http://h/","runner_id":"r1","runner_token":"t","name":"n","labels":["a","b"],)"
    R"("work_dir":"/w","parallel":2})";

// Owns a new folder made by mkdtemp from a template ending in six X's. The destructor removes the
// folder and everything under it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-runner-cfg-XXXXXX").string();
    // mkdtemp fills in the X's inside tmpl's own buffer and returns that buffer, so the path is
    // copied into path_ before tmpl goes out of scope.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& p) {
  // Binary mode does no line-end translation, so the bytes compare exactly with to_text().
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A config with only the required keys gets a 5000 ms poll, a 30000 ms heartbeat, once and
// ephemeral false and cleanup "never", the same value as config::default_cleanup.
TEST(RunnerConfigFile, RequiredKeysOnlyTakeTheDefaults) {
  const RunnerConfig cfg = RunnerConfig::from_text(kRequired);
  EXPECT_EQ(cfg.server_url, "http://h/");
  EXPECT_EQ(cfg.labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.parallel, 2u);
  EXPECT_EQ(cfg.poll_interval_ms, 5000u);
  EXPECT_EQ(cfg.heartbeat_interval_ms, 30000u);
  EXPECT_FALSE(cfg.once);
  EXPECT_FALSE(cfg.ephemeral);
  EXPECT_EQ(cfg.cleanup, "never");
  EXPECT_EQ(std::string(config::default_cleanup), "never");
}

TEST(RunnerConfigFile, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" = loads
  };
  // In array form the values follow field order: the seven required ones, then poll, heartbeat,
  // once, ephemeral and cleanup, so six values fail with a length message. 4294967296 is 2^32, one
  // past the largest u32, and -1 is negative; both are refused. An unknown key, empty strings,
  // parallel 0 and "Always" all load.
  const std::vector<Case> cases = {
      {"keys in any order and an unknown key",
       R"({"parallel":0,"x":[1],"work_dir":"","labels":[],"name":"","runner_token":"t","runner_id":"r",)"
       R"("server_url":"u","cleanup":"Always","once":true})",
       ""},
      {"array form with the seven required values", R"(["u","r","t","n",["l"],"/w",1])", ""},
      {"array form with all twelve", R"(["u","r","t","n",[],"/w",1,1,2,true,false,"always"])", ""},
      {"array form too short", R"(["u","r","t","n",[],"/w"])",
       "invalid length 6, expected struct RunnerConfig with 12 elements"},
      {"a repeated key", R"({"server_url":"u","server_url":"v","runner_id":"r"})",
       "duplicate field `server_url`"},
      {"a missing required key", R"({"server_url":"u","runner_id":"r"})", "missing field"},
      {"parallel above u32", kRequired.substr(0, kRequired.size() - 2) + "4294967296}",
       "expected u32"},
      {"parallel negative", kRequired.substr(0, kRequired.size() - 2) + "-1}", "expected u32"},
      {"a top-level string", R"("x")", "expected struct RunnerConfig"},
      {"not JSON", "{", "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(RunnerConfig::from_text(c.text));
    } else {
      // A load that should fail but returns is reported through ADD_FAILURE. An exception other
      // than Error escapes the loop and fails the whole test.
      try {
        RunnerConfig::from_text(c.text);
        ADD_FAILURE() << "loaded";
      } catch (const Error& e) {
        // Only a substring is matched, so just the stable part of each message is checked.
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
  // Pins the array positions: the ninth value is heartbeat_interval_ms, the tenth once and the
  // twelfth cleanup.
  const RunnerConfig arr = RunnerConfig::from_text(R"(["u","r","t","n",[],"/w",1,1,2,true,false,"always"])");
  EXPECT_EQ(arr.heartbeat_interval_ms, 2u);
  EXPECT_TRUE(arr.once);
  EXPECT_EQ(arr.cleanup, "always");
}

TEST(RunnerConfigFile, WritesAllTwelveKeysPrettyWithoutFinalLineFeed) {
  RunnerConfig cfg = RunnerConfig::from_text(kRequired);
  // to_text writes two-space indents, one array element per line, all twelve keys in field order,
  // and no line feed after the closing brace.
  EXPECT_EQ(cfg.to_text(),
            "{\n"
            "  \"server_url\": \"http://h/\",\n"
            "  \"runner_id\": \"r1\",\n"
            "  \"runner_token\": \"t\",\n"
            "  \"name\": \"n\",\n"
            "  \"labels\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"work_dir\": \"/w\",\n"
            "  \"parallel\": 2,\n"
            "  \"poll_interval_ms\": 5000,\n"
            "  \"heartbeat_interval_ms\": 30000,\n"
            "  \"once\": false,\n"
            "  \"ephemeral\": false,\n"
            "  \"cleanup\": \"never\"\n"
            "}");
  // An empty array is written as [] on one line, and bytes above ASCII in a string are kept as
  // they are. Reading the text back must give an equal config.
  cfg.labels.clear();
  cfg.name = "caf\xC3\xA9";
  const std::string text = cfg.to_text();
  EXPECT_NE(text.find("\"labels\": [],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"caf\xC3\xA9\","), std::string::npos) << text;
  EXPECT_EQ(RunnerConfig::from_text(text), cfg);
}

TEST(RunnerConfigFile, ApiUrlAndAuthHeader) {
  RunnerConfig cfg;
  cfg.server_url = "https://forge.example///";
  cfg.runner_token = "tok";
  // api_url drops every trailing slash of server_url (three here) before adding /api/v1 and the
  // path, and leaves server_url itself unchanged.
  EXPECT_EQ(cfg.api_url("/runners/abc/heartbeat"), "https://forge.example/api/v1/runners/abc/heartbeat");
  EXPECT_EQ(cfg.server_url, "https://forge.example///");
  EXPECT_EQ(cfg.auth_header(), "Bearer tok");
}

TEST(RunnerConfigFile, SaveLoadRemoveOnDisk) {
  TempDir dir;
  const std::string path = (dir.path() / "a" / "b" / "config.json").string();
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the exact message and then rethrows, so EXPECT_THROW still sees
          // the Error.
          RunnerConfig::load(path);
        } catch (const Error& e) {
          EXPECT_EQ(std::string(e.what()),
                    "config not found at " + path + " \u2014 run `quarn runner configure` first");
          throw;
        }
      },
      Error);
  // A failed load must not create any of the missing parent folders, while save below creates
  // them.
  EXPECT_FALSE(fs::exists(dir.path() / "a"));

  RunnerConfig cfg = RunnerConfig::from_text(kRequired);
  cfg.save(path);
  EXPECT_EQ(read(path), cfg.to_text());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file gets mode 0600 and each folder save creates gets 0700, so only the owning user can
  // read or write them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(RunnerConfig::load(path), cfg);
  // Only the file is in the folder: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "a" / "b"), fs::directory_iterator()), 1);

  // A file with an extra key loads, and the key is gone after the next save.
  { std::ofstream(path) << kRequired.substr(0, kRequired.size() - 1) + R"(,"extra":1})"; }
  // Loading drops unknown keys, so saving what was loaded rewrites the file without them.
  RunnerConfig::load(path).save(path);
  EXPECT_EQ(read(path).find("extra"), std::string::npos);

  RunnerConfig::remove(path);
  EXPECT_FALSE(fs::exists(path));
  // remove returns without throwing when the file is already gone.
  EXPECT_NO_THROW(RunnerConfig::remove(path));
}

// Removing the file through a link deletes the file the link names (the
// caller has read it as a runner configuration first), then the link; of what
// an interrupted save left beside either, only files of our own with mode
// 0600 go.
TEST(RunnerConfigFile, RemoveThroughALinkAndOnlyOurOwnLeftovers) {
  TempDir dir;
  const fs::path link = dir.path() / "rc.json";
  const fs::path dots = dir.path() / "dots";
  fs::create_directories(dots);
  RunnerConfig::from_text(kRequired).save((dots / "runner.json").string());
  // The real file lives in dots/ and rc.json links to it, so removal has to act in both folders.
  fs::create_symlink(dots / "runner.json", link);
  // Writes a file like the ones an interrupted save leaves, with the given mode bits.
  auto make = [](const fs::path& p, unsigned mode) {
    std::ofstream(p) << "half-saved";
    fs::permissions(p, fs::perms(mode));
  };
  // Each leftover name is a dot, the file's name, a dot and six characters. Those with mode 0600
  // are removed, while the 0644 and 0640 ones stay.
  make(dir.path() / ".rc.json.a1B2c3", 0600);
  make(dots / ".runner.json.ZZ9x0q", 0600);
  make(dir.path() / ".rc.json.m0de44", 0644);
  make(dots / ".runner.json.abc123", 0640);
  std::vector<std::string> kept = {".rc.json.m0de44"};
  // Only root can give a file to another user id, so the owner check runs only under root, and
  // that file must stay.
  if (::geteuid() == 0) {
    make(dir.path() / ".rc.json.0ther1", 0600);
    ASSERT_EQ(::chown((dir.path() / ".rc.json.0ther1").c_str(), 65534, 65534), 0);
    kept.push_back(".rc.json.0ther1");
  }
  // dots itself stays: removal deletes files, not the folder the link points into.
  kept.push_back("dots");

  RunnerConfig::remove(link.string());
  // Sorted so that the comparison does not depend on directory order.
  auto names = [](const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names(dir.path()), kept);
  // In dots only the 0640 leftover remains; runner.json and its 0600 leftover are gone.
  EXPECT_EQ(names(dots), std::vector<std::string>{".runner.json.abc123"});
}

// `runner start`, `status` and `unconfigure` read the file: only a regular
// file of at most 1 MiB is read, so a fifo in its place holds none of them
// and nothing fills the runner's memory; one of 1 MiB loads.
TEST(RunnerConfigFile, OnlyARegularFileUpToItsBoundIsRead) {
  // kRequired padded with blanks inside the object to `size` bytes.
  const auto padded = [](std::size_t size) {
    // Puts size - kRequired.size() blanks before the closing brace so the text is exactly size
    // bytes; for 1 MiB + 1 that is 1048577 bytes.
    return kRequired.substr(0, kRequired.size() - 1) + std::string(size - kRequired.size(), ' ') + "}";
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // "" when it loads; the path follows "config at "
  };
  const std::vector<Case> cases = {
      {"a fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       ": not a regular file"},
      {"a file one byte past 1 MiB", [&](const fs::path& p) { std::ofstream(p) << padded((1u << 20) + 1); },
       ": larger than 1 MiB"},
      {"a file of 1 MiB", [&](const fs::path& p) { std::ofstream(p) << padded(1u << 20); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "config.json";
    c.make(path);
    try {
      // A case that loads must equal kRequired's config. A case meant to fail that loads anyway
      // fails the check that its error text is empty.
      EXPECT_EQ(RunnerConfig::load(path.string()), RunnerConfig::from_text(kRequired));
      EXPECT_EQ(c.error, "");
    } catch (const Error& e) {
      // The message is "config at ", the path and the reason, matched exactly.
      EXPECT_EQ(e.what(), "config at " + path.string() + c.error);
    }
  }
}

TEST(RunnerConfigFile, DefaultPathFollowsTheHomeFolder) {
  const char* old = std::getenv("HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", "/home/someone", 1);
  // With no argument, the path is $HOME/.quarn-runner/config.json. A given path is used as
  // written, relative or with a leading ~, with no expansion.
  EXPECT_EQ(RunnerConfig::path(std::nullopt), fs::path("/home/someone/.quarn-runner/config.json"));
  EXPECT_EQ(RunnerConfig::path(std::string("rel/c.json")), fs::path("rel/c.json"));
  EXPECT_EQ(RunnerConfig::path(std::string("~/c.json")), fs::path("~/c.json"));
  if (saved) ::setenv("HOME", saved->c_str(), 1);
}

TEST(RunnerConfigFile, BareFileNameIsWrittenInTheCurrentFolder) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // A bare name has an empty parent folder. save must still write into the current folder and
  // leave only that one file there.
  RunnerConfig::from_text(kRequired).save(std::string("bare.json"));
  // The current folder belongs to the whole process, so it is switched back before the checks.
  fs::current_path(old);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "bare.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The work folder: as written when absolute (made lexically normal), else
// taken from the configuration file's folder, never from the current folder
// (a relative --config names the file from the current folder, as always).
TEST(RunnerConfigFile, ARelativeWorkFolderIsTakenFromTheFilesFolder) {
  struct Case {
    std::string work_dir;
    std::optional<std::string> config;
    fs::path want;
  };
  const fs::path cwd = fs::current_path();
  // "../w/./x/" joined to /etc/q becomes /etc/w/x, and a trailing slash is dropped ("/srv/./work/"
  // gives /srv/work). An empty or "." work_dir is the file's folder itself, and sub/rc.json is
  // first taken from the current folder.
  const std::vector<Case> cases = {
      {"/srv/./work/", "/etc/q/rc.json", "/srv/work"},
      {"/", "/etc/q/rc.json", "/"},
      {"w", "/etc/q/rc.json", "/etc/q/w"},
      {".", "/etc/q/rc.json", "/etc/q"},
      {"", "/etc/q/rc.json", "/etc/q"},
      {"../w/./x/", "/etc/q/rc.json", "/etc/w/x"},
      {"w", "sub/rc.json", cwd / "sub" / "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_dir);
    RunnerConfig cfg = RunnerConfig::from_text(kRequired);
    cfg.work_dir = c.work_dir;
    EXPECT_EQ(cfg.work_folder(c.config), c.want);
  }
}

}  // namespace
}  // namespace quarn::runner
