// Table-driven end-to-end runs of the small command groups (label, board,
// milestone, commit, branch, ssh-key): one case is the configuration, the
// files in the home folder, the scripted reply, the one request expected and
// what the user sees on both streams with the exit status.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output/output.hpp"
#include "support/cli.hpp"
#include "support/fake_forge.hpp"

namespace quarn::small_e2e {

namespace fs = std::filesystem;
using test::CliEnv;
using test::CliResult;
using test::FakeForge;
using test::Reply;
using test::RunOptions;

inline const std::string kNotLoggedIn =
    "Error: not logged in \u2014 run `quarn auth login` first\n";

inline std::string ok(const std::string& m) { return output::render_success(m, false); }
inline std::string info(const std::string& m) { return output::render_info(m, false); }
inline std::string warn(const std::string& m) { return output::render_warn(m, false); }
inline std::string error_line(const std::string& m) { return output::render_error(m, false); }
inline std::string header(const std::string& t) { return output::render_header(t, false); }
inline std::string detail(const std::string& l, const std::string& v) {
  return output::render_detail(l, v, false);
}
inline std::string table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows) {
  return output::render_table(headers, rows, false);
}
inline std::string unreadable(const std::string& message) {
  return warn("Unreadable list in the server's reply: " + message);
}
inline const std::string kNone = "  (none)\n";

struct Case {
  std::string name{};
  std::vector<std::string> args{};
  std::string route{};  // "METHOD path" scripted with `reply` ("" = nothing scripted)
  Reply reply = Reply::json(200, "{}");
  std::string target{};  // expected raw request target ("" = no request at all)
  std::string body{};    // expected request body bytes
  std::string out{};
  std::string err{};
  int status = 0;
  bool err_is_part = false;  // `err` need only occur in standard error (usage texts)
  bool logged_in = true;
  std::optional<std::string> default_repo{};
  std::vector<std::pair<std::string, std::string>> files{};  // written into the home folder
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // Prepares the folder the command runs in (a git working copy, ...); the home
  // folder when not given.
  std::function<fs::path(const CliEnv&)> cwd{};
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

inline void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForge forge;
    CliEnv env;
    if (c.logged_in) {
      env.write_config(forge.url(), "t0k", c.default_repo);
    } else if (c.default_repo) {
      env.write_config(std::nullopt, std::nullopt, c.default_repo);
    }
    for (const auto& [name, bytes] : c.files) write_file(env.home() / name, bytes);
    const std::size_t blank = c.route.find(' ');
    if (!c.route.empty()) forge.on(c.route.substr(0, blank), c.route.substr(blank + 1), c.reply);
    RunOptions opts;
    for (const auto& [k, v] : c.env) {
      if (v) opts.set(k, *v);
      else opts.unset(k);
    }
    if (c.cwd) opts.in(c.cwd(env));

    const CliResult r = env.run(c.args, opts);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out, c.out);
    if (c.err_is_part) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }

    const auto reqs = forge.requests();
    if (c.target.empty()) {
      EXPECT_EQ(reqs.size(), 0u);
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.route.substr(0, blank));
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t0k");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  }
}

}  // namespace quarn::small_e2e
