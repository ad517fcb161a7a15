/*
 * Runs table-driven end-to-end cases. Each Case gets its own FakeForge and CliEnv: configuration
 * and files are written, routes are registered, and quarn is run. Its status and both streams are
 * then compared after {url} is replaced by the forge's address, and last the recorded requests are
 * checked. with_unreadable_replies expands one case into one variant per unreadable reply.
 */
#include "support/e2e_case.hpp"

#include <fstream>

namespace quarn::test::e2e {

std::string fill(std::string text, const std::string& url) {
  for (std::size_t at = text.find("{url}"); at != std::string::npos;
       at = text.find("{url}", at + url.size())) {
    text.replace(at, 5, url);
  }
  return text;
}

std::vector<UnreadableReply> unreadable_replies() {
  // The empty 204 body gets its own end-of-input message; the other two bodies share the
  // expected-value one.
  const std::string not_json = unread_reply("expected value at line 1 column 1");
  return {
      {"204", Reply::empty(204), unread_reply("EOF while parsing a value at line 1 column 0")},
      {"200 OK", Reply::text(200, "OK"), not_json},
      {"201 HTML",
       Reply::text(201, "<html><body>Created</body></html>")
           .with_header("Content-Type", "text/html; charset=utf-8"),
       not_json},
  };
}

// Copies differ from base only in name, reply and expected standard error, which starts with the
// unreadable reply's warning.
std::vector<Case> with_unreadable_replies(const Case& base) {
  std::vector<Case> cases;
  for (const UnreadableReply& unreadable : unreadable_replies()) {
    Case c = base;
    c.name = base.name + ": " + unreadable.name;
    c.reply = unreadable.reply;
    c.err = unreadable.warning + base.err;
    cases.push_back(std::move(c));
  }
  return cases;
}

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeForge forge;
    CliEnv env;
    const std::string url = forge.url();
    // Logged-out cases get a configuration file only when they need a default repository, with
    // null server and token.
    if (c.logged_in) {
      env.write_config(url + c.url_suffix, c.token, c.default_repo);
    } else if (c.default_repo) {
      env.write_config(std::nullopt, std::nullopt, c.default_repo);
    }
    for (const auto& [name, bytes] : c.files) {
      std::ofstream(env.home() / name, std::ios::binary) << bytes;
    }
    // Routes read "METHOD target" and are split at the first space; an empty route registers
    // nothing.
    const std::size_t blank = c.route.find(' ');
    if (!c.route.empty()) forge.on(c.route.substr(0, blank), c.route.substr(blank + 1), c.reply);
    for (const auto& [route, reply] : c.more_routes) {
      const std::size_t space = route.find(' ');
      forge.on(route.substr(0, space), route.substr(space + 1), reply);
    }
    RunOptions opts;
    for (const auto& [k, v] : c.env) {
      if (v) {
        opts.set(k, fill(*v, url));
      } else {
        opts.unset(k);
      }
    }
    if (c.cwd) opts.in(c.cwd(env));

    const CliResult r = env.run(c.args, opts);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out, fill(c.out, url));
    if (c.err_is_part) {
      EXPECT_NE(r.err.find(fill(c.err, url)), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, fill(c.err, url));
    }

    const auto reqs = forge.requests();
    // A case without a target must make no request at all. Otherwise the first request must match
    // the route's method, target and body, every later one only its target and an empty body, and
    // every request must carry the bearer token and the JSON content type.
    if (c.target.empty()) {
      EXPECT_EQ(reqs.size(), 0u);
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u + c.more_targets.size());
    EXPECT_EQ(reqs[0].method, c.route.substr(0, blank));
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
    for (std::size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].target, c.more_targets[i - 1]);
      EXPECT_EQ(reqs[i].body, "");
    }
    for (const auto& req : reqs) {
      EXPECT_EQ(req.header("Authorization"), "Bearer " + c.token);
      EXPECT_EQ(req.header("Content-Type"), "application/json");
    }
  }
}

}  // namespace quarn::test::e2e
