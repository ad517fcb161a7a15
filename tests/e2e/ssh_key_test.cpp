// `quarn ssh-key list`, `add` and `remove` run as a user would run them,
// against a fake forge on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/e2e_case.hpp"

namespace quarn {
namespace {

using namespace test;
using namespace test::e2e;

const std::vector<std::string> kColumns = {"ID", "NAME", "FINGERPRINT", "LAST USED", "ADDED"};
const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKx user@host";

Case list(std::string name, std::string reply, std::string out, std::string err = "") {
  return {.name = std::move(name),
          .args = {"ssh-key", "list"},
          .route = "GET /api/v1/user/ssh-keys",
          .reply = Reply::json(200, std::move(reply)),
          .target = "/api/v1/user/ssh-keys",
          .out = header("SSH Keys") + std::move(out),
          .err = std::move(err)};
}

// A working copy whose origin names a repository, and a default repository:
// neither may play any part in these commands.
fs::path working_copy(const CliEnv& env) {
  return env.make_git_repo("wc", std::string("git@forge.example.com:acme/web.git"));
}

TEST(SshKeyList, ShowsTheKeysOfTheReply) {
  const std::vector<Case> cases = {
      list("keys with and without times",
           R"({"ssh_keys":[{"id":"k1","name":"laptop","fingerprint":"SHA256:abc","last_used_at":"2024-05-01T10:00:00.123Z","inserted_at":"2024-01-02T03:04:05Z"},)"
           R"({"id":"k2","name":"old","last_used_at":null},)"
           R"({"id":"k3","last_used_at":"yesterday","inserted_at":"2024-01-02"},)"
           R"(["k4","arr","fp",null,null]]})",
           table(kColumns, {{"k1", "laptop", "SHA256:abc", "2024-05-01 10:00:00", "2024-01-02 03:04:05"},
                            {"k2", "old", "", "never", ""},
                            {"k3", "", "", "yesterday", "2024-01-02"},
                            {"k4", "arr", "fp", "never", ""}})),
      list("an empty list", R"({"ssh_keys":[]})", kNone),
      list("the keys under data are not read", R"({"data":[{"id":"k1"}]})", kNone,
           unreadable("missing field `ssh_keys`")),
      list("a bare array is not read", R"([{"id":"k1"}])", kNone,
           unreadable("missing field `ssh_keys`")),
      list("one id that is a number empties the list",
           R"({"ssh_keys":[{"id":"k1"},{"id":42}]})", kNone,
           unreadable("invalid type: integer `42`, expected a string")),
      {.name = "no repository is looked at",
       .args = {"ssh-key", "list"},
       .route = "GET /api/v1/user/ssh-keys",
       .reply = Reply::json(200, R"({"ssh_keys":[]})"),
       .target = "/api/v1/user/ssh-keys",
       .out = header("SSH Keys") + kNone,
       .default_repo = "nope",
       .env = {{"PATH", "/nonexistent"}},
       .cwd = working_copy},
      {.name = "a refusal",
       .args = {"ssh-key", "list"},
       .route = "GET /api/v1/user/ssh-keys",
       .reply = Reply::text(401, "bad token"),
       .target = "/api/v1/user/ssh-keys",
       .err = "Error: API error (401): bad token\n",
       .status = 1},
      {.name = "not logged in",
       .args = {"ssh-key", "list"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  run_cases(cases);
}

Case add(std::string name, std::string file_text, std::string body, std::string reply,
         std::string out) {
  return {.name = std::move(name),
          .args = {"ssh-key", "add", "--name", "my laptop", "--key-file", "id.pub"},
          .route = "POST /api/v1/user/ssh-keys",
          .reply = Reply::json(201, std::move(reply)),
          .target = "/api/v1/user/ssh-keys",
          .body = std::move(body),
          .out = std::move(out),
          .files = {{"id.pub", std::move(file_text)}}};
}

TEST(SshKeyAdd, UploadsThePublicKey) {
  const std::string added = ok("Added SSH key 'my laptop'");
  const std::string sent = R"({"name":"my laptop","public_key":")" + kKey + R"("})";
  const std::vector<Case> cases = {
      add("the key without its line feed, the fingerprint of the reply", kKey + "\n", sent,
          R"({"fingerprint":"SHA256:xyz","id":"k9"})", added + detail("Fingerprint", "SHA256:xyz")),
      add("white space around the key removed, inside kept",
          " \t\r\n" + std::string("ssh-ed25519  AAAA  me") + "\u00a0\n\n",
          R"({"name":"my laptop","public_key":"ssh-ed25519  AAAA  me"})", R"({"fingerprint":"f"})",
          added + detail("Fingerprint", "f")),
      add("an empty key file", "", R"({"name":"my laptop","public_key":""})", "{}",
          added + detail("Fingerprint", "unknown")),
      add("a key file of white space only", " \n\t\n", R"({"name":"my laptop","public_key":""})",
          R"({"fingerprint":null})", added + detail("Fingerprint", "unknown")),
      add("a fingerprint that is not a text", kKey, sent, R"({"fingerprint":5})",
          added + detail("Fingerprint", "unknown")),
      add("a reply that is not an object", kKey, sent, R"(["SHA256:xyz"])",
          added + detail("Fingerprint", "unknown")),
      add("the fingerprint only under data is not read", kKey, sent,
          R"({"data":{"fingerprint":"SHA256:xyz"}})", added + detail("Fingerprint", "unknown")),
      {.name = "a refusal carries the server's text",
       .args = {"ssh-key", "add", "--name", "my laptop", "--key-file", "id.pub"},
       .route = "POST /api/v1/user/ssh-keys",
       .reply = Reply::json(422, R"({"error":"invalid key"})"),
       .target = "/api/v1/user/ssh-keys",
       .body = sent,
       .err = "Error: API error (422): {\"error\":\"invalid key\"}\n",
       .status = 1,
       .files = {{"id.pub", kKey}}},
      {.name = "a missing key file is reported even when not logged in",
       .args = {"ssh-key", "add", "--name", "k", "--key-file", "~/.ssh/id_ed25519.pub"},
       .err = "Error: Failed to read key file '~/.ssh/id_ed25519.pub': No such file or directory "
              "(os error 2)\n",
       .status = 1,
       .logged_in = false},
      {.name = "a folder as key file",
       .args = {"ssh-key", "add", "--name", "k", "--key-file", "."},
       .err = "Error: Failed to read key file '.': Is a directory (os error 21)\n",
       .status = 1},
      // A key file named on the command line may be a device or a pipe
      // ("<(ssh-keygen -y -f key)"); it is read up to 1 MiB.
      {.name = "an endless key file",
       .args = {"ssh-key", "add", "--name", "k", "--key-file", "/dev/zero"},
       .err = "Error: Failed to read key file '/dev/zero': larger than 1 MiB\n",
       .status = 1},
      {.name = "a device as key file is read as any file",
       .args = {"ssh-key", "add", "--name", "my laptop", "--key-file", "/dev/null"},
       .route = "POST /api/v1/user/ssh-keys",
       .reply = Reply::json(201, R"({"fingerprint":"f"})"),
       .target = "/api/v1/user/ssh-keys",
       .body = R"({"name":"my laptop","public_key":""})",
       .out = added + detail("Fingerprint", "f")},
      {.name = "a key file that is not UTF-8",
       .args = {"ssh-key", "add", "--name", "k", "--key-file", "id.pub"},
       .err = "Error: Failed to read key file 'id.pub': stream did not contain valid UTF-8\n",
       .status = 1,
       .files = {{"id.pub", "ssh-ed25519 \xff\xfe"}}},
      {.name = "a private key is refused before anything is sent",
       .args = {"ssh-key", "add", "--name", "k", "--key-file", "id_ed25519"},
       .route = "POST /api/v1/user/ssh-keys",
       .err = "Error: refusing to upload a private key from 'id_ed25519' \u2014 give the public key "
              "(.pub)\n",
       .status = 1,
       .files = {{"id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n"
                                "-----END OPENSSH PRIVATE KEY-----\n"}}},
      {.name = "a PuTTY private key is refused before anything is sent",
       .args = {"ssh-key", "add", "--name", "k", "--key-file", "id.ppk"},
       .route = "POST /api/v1/user/ssh-keys",
       .err = "Error: refusing to upload a private key from 'id.ppk' \u2014 give the public key "
              "(.pub)\n",
       .status = 1,
       .files = {{"id.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n"
                            "Comment: me\nPublic-Lines: 2\nAAAAC3Nz\nI1NTE5\n"
                            "Private-Lines: 1\nAAAAIE0\nPrivate-MAC: 8a9f\n"}}},
      {.name = "a PuTTY private key after blank lines is refused too",
       .args = {"ssh-key", "add", "--name", "k", "--key-file", "old.ppk"},
       .route = "POST /api/v1/user/ssh-keys",
       .err = "Error: refusing to upload a private key from 'old.ppk' \u2014 give the public key "
              "(.pub)\n",
       .status = 1,
       .files = {{"old.ppk", "\n  PuTTY-User-Key-File-2: ssh-rsa\nPrivate-Lines: 1\nAAAB\n"}}},
      {.name = "a private key is refused even when not logged in",
       .args = {"ssh-key", "add", "--name", "k", "--key-file", "id_rsa"},
       .err = "Error: refusing to upload a private key from 'id_rsa' \u2014 give the public key "
              "(.pub)\n",
       .status = 1,
       .logged_in = false,
       .files = {{"id_rsa", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n"}}},
      {.name = "not logged in, with a readable key",
       .args = {"ssh-key", "add", "--name", "k", "--key-file", "id.pub"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false,
       .files = {{"id.pub", kKey}}},
      {.name = "a missing --key-file",
       .args = {"ssh-key", "add", "--name", "k"},
       .err = "error:",
       .status = 2,
       .err_is_part = true},
  };
  run_cases(cases);
  // The key is added once the server said 2xx, whatever its reply.
  Case unreadable = add("an unreadable reply", kKey, sent, "", added + detail("Fingerprint", "unknown"));
  run_cases(with_unreadable_replies(unreadable));
}

TEST(SshKeyRemove, DeletesOneKey) {
  const std::vector<Case> cases = {
      {.name = "by id",
       .args = {"ssh-key", "remove", "42"},
       .route = "DELETE /api/v1/user/ssh-keys/42",
       .reply = Reply::empty(204),
       .target = "/api/v1/user/ssh-keys/42",
       .out = ok("Removed SSH key 42"),
       .default_repo = "nope",
       .cwd = working_copy},
      {.name = "a 2xx reply that is not JSON is success",
       .args = {"ssh-key", "remove", "k1"},
       .route = "DELETE /api/v1/user/ssh-keys/k1",
       .reply = Reply::text(200, "deleted"),
       .target = "/api/v1/user/ssh-keys/k1",
       .out = ok("Removed SSH key k1")},
      {.name = "an id holding a slash and a question mark stays one segment",
       .args = {"ssh-key", "remove", "../7?x"},
       .route = "DELETE /api/v1/user/ssh-keys/..%2F7%3Fx",
       .reply = Reply::empty(204),
       .target = "/api/v1/user/ssh-keys/..%2F7%3Fx",
       .out = ok("Removed SSH key ../7?x")},
      {.name = "an id of two dots is refused",
       .args = {"ssh-key", "remove", ".."},
       .err = "Error: invalid value '..' in request path\n",
       .status = 1},
      {.name = "a refusal",
       .args = {"ssh-key", "remove", "42"},
       .route = "DELETE /api/v1/user/ssh-keys/42",
       .reply = Reply::text(404, "no such key"),
       .target = "/api/v1/user/ssh-keys/42",
       .err = "Error: API error (404): no such key\n",
       .status = 1},
      {.name = "not logged in",
       .args = {"ssh-key", "remove", "42"},
       .err = kNotLoggedIn,
       .status = 1,
       .logged_in = false},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace quarn
