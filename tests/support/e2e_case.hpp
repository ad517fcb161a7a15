// Table-driven end-to-end runs of one command against the fake forge: a case is
// the configuration, the files in the home folder, the scripted reply, the one
// request expected and what the user sees on both streams with the exit status.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output/output.hpp"
#include "support/cli.hpp"
#include "support/fake_forge.hpp"

namespace quarn::test::e2e {

namespace fs = std::filesystem;

inline const std::string kNotLoggedIn =
    "Error: not logged in \u2014 run `quarn auth login` first\n";
inline const std::string kNoRepository =
    "Error: no repository found \u2014 give org/repo, run inside its git working copy, or set a "
    "default with `quarn repo set-default`\n";
inline const std::string kNone = "  (none)\n";

// The lines the output functions write, without colours (the runner sets NO_COLOR).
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

// The warning of a change whose 2xx reply could not be read.
inline std::string unread_reply(const std::string& message) {
  return warn("Could not read the server's reply: " + message);
}

// Every "{url}" in the text replaced by the forge's URL.
std::string fill(std::string text, const std::string& url);

struct Case {
  std::string name{};
  std::vector<std::string> args{};
  std::string route{};  // "METHOD path" scripted with `reply` ("" = nothing scripted)
  Reply reply = Reply::json(200, "{}");
  std::string target{};  // expected raw request target ("" = no request at all)
  std::string body{};    // expected request body bytes
  std::string out{};     // "{url}" stands for the forge's URL, here and in err and env
  std::string err{};
  int status = 0;
  bool err_is_part = false;  // `err` need only occur in standard error (usage texts)
  bool logged_in = true;     // configured with the forge's URL and `token`
  std::optional<std::string> default_repo{};
  std::string url_suffix{};  // appended to the configured server URL
  std::vector<std::pair<std::string, std::string>> files{};  // written into the home folder
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // Prepares the folder the command runs in (a git working copy, ...); the home
  // folder when not given.
  std::function<fs::path(const CliEnv&)> cwd{};
  // For commands that send more than one request: further routes scripted
  // beside `route`, and the raw targets of the requests expected after the
  // first one, in order (each without a body).
  std::vector<std::pair<std::string, Reply>> more_routes{};
  std::vector<std::string> more_targets{};
  std::string token = "t0k";  // the configured token when logged_in
};

// Runs each case in a fresh home folder against a fresh forge.
void run_cases(const std::vector<Case>& cases);

// The 2xx replies to a change that cannot be read (204 without a body, 200
// "OK" as text, 201 with an HTML page), each with the warning it gives.
struct UnreadableReply {
  std::string name;
  Reply reply;
  std::string warning;
};
std::vector<UnreadableReply> unreadable_replies();

// The case once for each of unreadable_replies(), the warning added before the
// case's `err`: a change the server made is never reported as failed for its
// reply.
std::vector<Case> with_unreadable_replies(const Case& base);

}  // namespace quarn::test::e2e
