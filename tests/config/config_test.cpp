/*
 * Tests Config against a real filesystem inside a private home. It covers how the file path is
 * chosen from XDG_CONFIG_HOME, HOME and the password database, and how load reads and strictly
 * parses the file and reports exact parse or I/O errors. It checks that environment variables
 * override loaded values but never reach load_file, and that save writes exact bytes privately and
 * atomically, including through symbolic links and when a signal cuts it short. It also checks
 * that ConfigLock takes an flock on the folder itself and leaves no lock file. The tests change
 * process-wide state, such as the environment, the umask and resource limits, and fork children
 * for the signal and lock cases.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>

#include <vector>

#include "config/fixture.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

class ConfigTest : public testing::ConfigEnv {};

// Returns the permission bits together with the setuid, setgid and sticky bits, so results compare
// directly with values like 0700. A failed stat records a test failure and returns the zeroed
// mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ConfigTest, PathRules) {
  // The expected home for an empty or unset HOME comes from the running user's password entry, so
  // the test holds on any machine.
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string pw_home = pw->pw_dir;
  struct Case {
    std::string name;
    Opt xdg;
    Opt home;
    std::string expected;
  };
  // XDG_CONFIG_HOME counts only when it is non-empty and absolute, and then it replaces
  // HOME/.config. Otherwise the file lies under HOME/.config, or under the password database's
  // home when HOME is empty or unset.
  const std::vector<Case> cases = {
      {"absolute XDG_CONFIG_HOME wins", "/x/cfg", "/h", "/x/cfg/quarn/config.json"},
      {"relative XDG_CONFIG_HOME is ignored", "rel/cfg", "/h", "/h/.config/quarn/config.json"},
      {"empty XDG_CONFIG_HOME is ignored", "", "/h", "/h/.config/quarn/config.json"},
      {"HOME", std::nullopt, "/h", "/h/.config/quarn/config.json"},
      {"empty HOME: the password database", std::nullopt, "",
       pw_home + "/.config/quarn/config.json"},
      {"no HOME: the password database", std::nullopt, std::nullopt,
       pw_home + "/.config/quarn/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xdg) {
      ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    if (c.home) {
      ::setenv("HOME", c.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(Config::path().string(), c.expected);
  }
}

// One load case: the file's exact bytes, the record expected on success, and the full error text
// expected on failure.
struct ReadCase {
  std::string name;
  std::string bytes;
  Config expected;
  std::string error;  // the full error text when the load fails
};

TEST_F(ConfigTest, ReadsTheFile) {
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", {}, ""},
      {"only other keys", R"({"theme": {"a": [1, 2.5e3, true, null]}, "x": "y"})", {}, ""},
      {"all three", R"({"server_url": "https://s", "token": "t", "default_repo": "a/b"})",
       {"https://s", "t", "a/b"}, ""},
      {"nulls are absent", R"({"server_url": null, "token": "", "default_repo": null})",
       {std::nullopt, "", std::nullopt}, ""},
      {"key order is free",
       "{\n  \"default_repo\": \"o/r\",\n  \"server_url\": \"u\"\n}", {"u", std::nullopt, "o/r"},
       ""},
      {"escapes and non-ASCII",
       R"({"token": "a\"b\\c\/d\n\u00e9\ud83d\ude00", "server_url": "h\u00e9llo ☃"})",
       {"h\u00e9llo \u2603", "a\"b\\c/d\n\u00e9\U0001F600", std::nullopt}, ""},
      {"array of three", R"(["u", null, "o/r"])", {"u", std::nullopt, "o/r"}, ""},
      {"a repeated other key is ignored", R"({"x": 1, "x": 2, "token": "t"})",
       {std::nullopt, "t", std::nullopt}, ""},
      {"empty file", "", {}, "config parse error: EOF while parsing a value at line 1 column 0"},
      {"blank file", "\n  ", {},
       "config parse error: EOF while parsing a value at line 2 column 2"},
      {"integer", "{\n  \"server_url\": 5\n}", {},
       "config parse error: invalid type: integer `5`, expected a string at line 2 column 17"},
      {"boolean", R"({"token": true})", {},
       "config parse error: invalid type: boolean `true`, expected a string at line 1 column 14"},
      {"float", R"({"token": -1.5e2})", {},
       "config parse error: invalid type: floating point `-150.0`, expected a string at line 1 "
       "column 16"},
      {"object value", R"({"default_repo": {"a": 1}})", {},
       "config parse error: invalid type: map, expected a string at line 1 column 18"},
      {"repeated key", "{\n  \"token\": \"a\",\n  \"token\": \"b\"\n}", {},
       "config parse error: duplicate field `token` at line 3 column 9"},
      {"repeated key holding null", R"({"server_url": null, "server_url": null})", {},
       "config parse error: duplicate field `server_url` at line 1 column 33"},
      {"array of two", R"(["u", "t"])", {},
       "config parse error: invalid length 2, expected struct Config with 3 elements at line 1 "
       "column 10"},
      {"array of four", R"(["u", "t", "r", 4])", {},
       "config parse error: invalid length 4, expected struct Config with 3 elements at line 1 "
       "column 18"},
      {"array element of a wrong type", R"(["u", 7, null])", {},
       "config parse error: invalid type: integer `7`, expected a string at line 1 column 7"},
      {"top level string", R"("config")", {},
       "config parse error: invalid type: string \"config\", expected struct Config at line 1 "
       "column 8"},
      {"trailing characters", "{} x", {},
       "config parse error: trailing characters at line 1 column 4"},
      {"trailing comma", R"({"token": "t",})", {},
       "config parse error: trailing comma at line 1 column 15"},
      {"unclosed object", R"({"token": "t")", {},
       "config parse error: EOF while parsing an object at line 1 column 13"},
      {"unclosed string", "{\"token\": \"t", {},
       "config parse error: EOF while parsing a string at line 1 column 12"},
      {"missing colon", R"({"token" "t"})", {},
       "config parse error: expected `:` at line 1 column 10"},
      {"bare word", "{\"token\": nope}", {},
       "config parse error: expected ident at line 1 column 12"},
      {"raw control character", "{\"token\": \"a\tb\"}", {},
       "config parse error: control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 13"},
      {"not UTF-8", "{\"token\": \"\xff\"}", {},
       "config I/O error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.bytes);
    try {
      Config got = Config::load();
      EXPECT_EQ(c.error, "") << "loaded without error";
      EXPECT_EQ(got.server_url, c.expected.server_url);
      EXPECT_EQ(got.token, c.expected.token);
      EXPECT_EQ(got.default_repo, c.expected.default_repo);
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      // The kind must agree with the message prefix: a text starting with "config I/O" goes with
      // Kind::Io, and anything else with Kind::Parse.
      EXPECT_EQ(e.kind(), c.error.starts_with("config I/O") ? ConfigError::Kind::Io
                                                             : ConfigError::Kind::Parse);
    }
  }
}

TEST_F(ConfigTest, MissingFileIsAnEmptyRecordAndADirectoryIsAnIoError) {
  // With no file at all, load returns the empty record instead of throwing.
  EXPECT_EQ(Config::load(), Config{});
  // A dangling symbolic link counts as no file too.
  fs::create_directories(config_file().parent_path());
  fs::create_symlink(root_ / "nowhere", config_file());
  EXPECT_EQ(Config::load(), Config{});
  fs::remove(config_file());

  // A folder in the file's place is not treated as a missing file. Opening it fails with EISDIR,
  // reported as an I/O error carrying the OS text and number.
  fs::create_directories(config_file());
  try {
    Config::load();
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.kind(), ConfigError::Kind::Io);
    EXPECT_STREQ(e.what(), "config I/O error: Is a directory (os error 21)");
  }
}

// Every command reads the file: a fifo in its place held each of them for
// ever, 400 MB took 536 MB, and a link to /dev/zero read until memory ran
// out. Only a regular file of at most 1 MiB is read; one of 1 MiB loads.
TEST_F(ConfigTest, OnlyARegularFileUpToItsBoundIsRead) {
  const std::string text = R"({"server_url":"https://h","token":"t0k","default_repo":"acme/web"})";
  // The text padded with blanks inside the object to `size` bytes.
  const auto padded = [&](std::size_t size) {
    // Drops the closing brace, inserts (size minus the text's length) blanks and puts the brace
    // back, so the result is exactly size bytes and still the same object. Size must be at least
    // the text's length. At 1048576 bytes the file loads; at 1048577 it is refused.
    return text.substr(0, text.size() - 1) + std::string(size - text.size(), ' ') + "}";
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // "" when it loads
  };
  // The fifo and the /dev/zero link are refused as non-regular rather than blocking or reading
  // without end. The bound counts bytes, and exactly 1 MiB is still allowed.
  const std::vector<Case> cases = {
      {"a fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "config I/O error: not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "config I/O error: not a regular file"},
      {"a file one byte past 1 MiB", [&](const fs::path&) { write_config(padded((1u << 20) + 1)); },
       "config I/O error: larger than 1 MiB"},
      {"a file of 1 MiB", [&](const fs::path&) { write_config(padded(1u << 20)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts with no file, ignoring the error when none exists, because mkfifo and
    // create_symlink fail if the previous case's entry is still there.
    fs::remove(config_file(), ec);
    fs::create_directories(config_file().parent_path());
    // Cases that write through write_config ignore the path they are handed.
    c.make(config_file());
    try {
      const Config loaded = Config::load();
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(loaded, (Config{"https://h", "t0k", "acme/web"}));
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.kind(), ConfigError::Kind::Io);
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  struct Case {
    std::string name;
    std::string file;  // empty: no file
    Opt env_url;
    Opt env_token;
    Config expected;
  };
  // Non-empty QUARN_SERVER_URL and QUARN_TOKEN replace the file's values in load. A variable that
  // is empty, or whose value is not valid UTF-8, is skipped. In these cases default_repo comes
  // only from the file.
  const std::vector<Case> cases = {
      {"no file, no variables", "", std::nullopt, std::nullopt, {}},
      {"no file, both variables", "", "https://env", "envtok",
       {"https://env", "envtok", std::nullopt}},
      {"variables win over the file", R"({"server_url": "f", "token": "ft", "default_repo": "o/r"})",
       "https://env", "envtok", {"https://env", "envtok", "o/r"}},
      {"empty variables leave the file's values",
       R"({"server_url": "f", "token": "ft", "default_repo": null})", "", "",
       {"f", "ft", std::nullopt}},
      {"a value that is not UTF-8 is ignored", R"({"server_url": "f", "token": "ft"})",
       "https://env", "bad\xff", {"https://env", "ft", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(config_file(), ec);
    if (!c.file.empty()) write_config(c.file);
    if (c.env_url) ::setenv("QUARN_SERVER_URL", c.env_url->c_str(), 1);
    if (c.env_token) ::setenv("QUARN_TOKEN", c.env_token->c_str(), 1);
    EXPECT_EQ(Config::load(), c.expected);
    // The file's own values never carry the overrides.
    Config own = Config::load_file();
    if (c.file.empty()) {
      EXPECT_EQ(own, Config{});
    } else {
      EXPECT_EQ(own.server_url, Opt("f"));
      EXPECT_EQ(own.token, Opt("ft"));
    }
    ::unsetenv("QUARN_SERVER_URL");
    ::unsetenv("QUARN_TOKEN");
  }
}

TEST_F(ConfigTest, WritesExactBytes) {
  struct Case {
    std::string name;
    Config config;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"url and token",
       {"https://forge.example.com/", "tok", std::nullopt},
       "{\n  \"server_url\": \"https://forge.example.com/\",\n  \"token\": \"tok\",\n"
       "  \"default_repo\": null\n}"},
      {"all absent", {},
       "{\n  \"server_url\": null,\n  \"token\": null,\n  \"default_repo\": null\n}"},
      {"escaping",
       {"a\"b\\c", std::string("\x01\b\f\n\r\t\x1f\x7f/", 9), "caf\u00e9/\u2603"},
       "{\n  \"server_url\": \"a\\\"b\\\\c\",\n"
       "  \"token\": \"\\u0001\\b\\f\\n\\r\\t\\u001f\x7f/\",\n"
       "  \"default_repo\": \"caf\u00e9/\u2603\"\n}"},
      {"empty texts", {"", "", ""},
       "{\n  \"server_url\": \"\",\n  \"token\": \"\",\n  \"default_repo\": \"\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.config.save();
    EXPECT_EQ(read_file(config_file()), c.bytes);
    // Reading back through load_file shows the escaped bytes round-trip to the same record.
    EXPECT_EQ(Config::load_file(), c.config) << "read back";
  }
}

TEST_F(ConfigTest, SaveKeepsTheTokenPrivate) {
  ::umask(022);
  ::setenv("XDG_CONFIG_HOME", (root_ / "deep" / "er").c_str(), 1);
  const fs::path file = root_ / "deep" / "er" / "quarn" / "config.json";
  Config{"u", "secret", std::nullopt}.save();
  EXPECT_EQ(mode_of(root_ / "deep"), 0700u);
  EXPECT_EQ(mode_of(root_ / "deep" / "er"), 0700u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  // An existing file readable by others is replaced by a private one.
  ::chmod(file.c_str(), 0644);
  // The replaced file ends at 0600 even though the old one was 0644.
  Config{"u", "other", "o/r"}.save();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(Config::load_file(), (Config{"u", "other", "o/r"}));

  // Nothing but the file is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, SaveFailuresAreIoErrors) {
  struct Case {
    std::string name;
    std::string error;
  };
  // The folder "quarn" is a plain file.
  fs::create_directories(home_ / ".config");
  std::ofstream(home_ / ".config" / "quarn") << "x";
  try {
    Config{"u", "t", std::nullopt}.save();
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.kind(), ConfigError::Kind::Io);
    EXPECT_STREQ(e.what(), "config I/O error: Not a directory (os error 20)");
  }
  fs::remove(home_ / ".config" / "quarn");

  // The file's place is taken by a folder: the save fails and leaves no stray file.
  fs::create_directories(config_file() / "inner");
  try {
    Config{"u", "t", std::nullopt}.save();
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.kind(), ConfigError::Kind::Io);
    EXPECT_STREQ(e.what(), "config I/O error: Is a directory (os error 21)");
  }
  // The count is 1 because the config.json folder itself is the only entry, so nothing made for
  // the save survives the failure.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(config_file().parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// The signal to raise when a write runs past the file-size limit.
volatile sig_atomic_t g_ending_signal = 0;
// sa_mask is empty and the ending signal differs from SIGXFSZ, so the signal is not blocked inside
// the handler. Its default action ends the process before raise returns.
extern "C" void raise_ending_signal(int) { ::raise(g_ending_signal); }

// A save that a signal ends halfway leaves the old file whole and no new file
// beside it. The signal comes in the middle of the new file's first write, at
// a point the test chooses: the write runs past the file-size limit, and the
// handler of SIGXFSZ raises the signal.
TEST_F(ConfigTest, ASignalThatEndsASaveTakesTheNewFileAlong) {
  const std::string old_text = R"({"server_url": "u", "token": "old", "default_repo": null})";
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    write_config(old_text);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child resets all four signals to their default action, so that the raised signal ends
      // the process, which is the outcome the parent checks.
      for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
      g_ending_signal = sig;
      struct sigaction on_limit {};
      on_limit.sa_handler = raise_ending_signal;
      sigemptyset(&on_limit.sa_mask);
      ::sigaction(SIGXFSZ, &on_limit, nullptr);
      // A zero core limit keeps SIGQUIT, whose default action dumps core, from leaving a core file
      // behind.
      const struct rlimit no_core {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // A four-byte limit makes the new file's first write run past the limit, which sends SIGXFSZ
      // to the process.
      const struct rlimit four_bytes {4, 4};
      ::setrlimit(RLIMIT_FSIZE, &four_bytes);
      try {
        Config{"u", "new", std::nullopt}.save();
      } catch (...) {
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(config_file().parent_path())) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
    std::ifstream in(config_file(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old_text);
  }
}

TEST_F(ConfigTest, LoadThenSaveDropsOtherKeysAndKeepsOverridesOut) {
  // load_file does not apply QUARN_TOKEN, and save writes only the three known keys. As a result
  // "extra" is dropped and the saved token stays "ft".
  write_config(R"({"server_url": "f", "token": "ft", "default_repo": null, "extra": 1})");
  ::setenv("QUARN_TOKEN", "from-env", 1);
  Config c = Config::load_file();
  c.default_repo = "o/r";
  c.save();
  EXPECT_EQ(read_file(config_file()),
            "{\n  \"server_url\": \"f\",\n  \"token\": \"ft\",\n  \"default_repo\": \"o/r\"\n}");
}

// Whether another open description of the folder could take its lock now.
bool folder_lock_is_free(const fs::path& dir) {
  // Opens a fresh descriptor, so flock conflicts with a lock held through any other open file
  // description, even one in this same process. A successful probe lock is released when this
  // descriptor closes.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << dir;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!free) {
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  ::close(fd);
  return free;
}

TEST_F(ConfigTest, TheLockIsTheFolderItselfAndEndsWithItsHolder) {
  const fs::path folder = config_file().parent_path();
  {
    const ConfigLock lock;  // creates the missing folder, privately
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_FALSE(folder_lock_is_free(folder));
    EXPECT_TRUE(fs::is_empty(folder)) << "no lock file";
  }
  // Leaving the scope destroys the lock, which frees the folder.
  EXPECT_TRUE(folder_lock_is_free(folder));

  // A holder killed while it holds the lock leaves nothing that blocks the next.
  int ready[2];
  // The pipe makes the parent wait until the child holds the lock before probing it.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    const ConfigLock lock;
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(folder_lock_is_free(folder));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(folder_lock_is_free(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(ConfigTest, SaveAndRemoveThroughLinks) {
  const fs::path dots = root_ / "dots";
  struct Case {
    std::string name;
    std::vector<std::pair<fs::path, std::string>> links;  // created in order: link, points to
    fs::path file;                                          // where the record lands
  };
  // In the first case the relative target is resolved from the link's own folder, quarn, three
  // levels below the root, so it names root/dots/a.json. In the second case config.json points to
  // dots/b, which points to sub/c.json relative to dots.
  const std::vector<Case> cases = {
      {"relative link", {{config_file(), "../../../dots/a.json"}}, dots / "a.json"},
      {"chain of links",
       {{dots / "b", "sub/c.json"}, {config_file(), (dots / "b").string()}},
       dots / "sub" / "c.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dots);
    fs::remove_all(config_file().parent_path());
    fs::create_directories(dots / "sub");
    fs::create_directories(config_file().parent_path());
    for (const auto& [link, to] : c.links) fs::create_symlink(to, link);

    const Config saved{"u", "t", "o/r"};
    // save writes to the final target and leaves config.json a link instead of replacing it with a
    // regular file.
    saved.save();
    EXPECT_TRUE(fs::is_symlink(config_file()));
    EXPECT_EQ(Config::load_file(), saved);
    EXPECT_EQ(mode_of(c.file), 0600u);
    EXPECT_EQ(read_file(c.file), read_file(config_file()));

    // remove deletes the target and every link in the chain and returns true. A second call finds
    // nothing and returns false.
    EXPECT_TRUE(Config::remove());
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.file)));
    for (const auto& [link, to] : c.links) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << link;
    }
    EXPECT_FALSE(Config::remove());
  }

  // A loop of links holds no file: nothing to delete, and saving fails.
  fs::create_symlink("config.json", config_file().parent_path() / "loop");
  // loop and config.json point at each other, so resolving either fails with ELOOP.
  fs::create_symlink("loop", config_file());
  EXPECT_FALSE(Config::remove());
  try {
    Config{}.save();
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "config I/O error: Too many levels of symbolic links (os error 40)");
  }
}

}  // namespace
}  // namespace quarn
