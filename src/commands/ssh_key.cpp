/*
 * Implements the `ssh-key` command group. augment_args declares the list, add and remove
 * subcommands, and from_arg_matches_mut turns the matched one into an alternative of the
 * SshKeyCommand variant. run then dispatches that alternative to list, add or remove. Each handler
 * builds its own Client from the configuration. add screens the key file through read_public_key
 * first, so an unreadable or private key fails before any client exists or request is sent.
 */
#include "commands/ssh_key.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "errors.hpp"
#include "io/private_file.hpp"
#include "output/output.hpp"
#include "record/record.hpp"
#include "utf8/utf8.hpp"

namespace quarn {

cli::Command SshKeyArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List your SSH keys", {}, {}},
      {"add", "Add an SSH key",
       {cli::option("name", "NAME", "Key name/label").require(),
        cli::option("key_file", "KEY_FILE", "Path to public key file (e.g., ~/.ssh/id_ed25519.pub)")
            .require()},
       {}},
      {"remove", "Remove an SSH key", {cli::positional("id", "ID", "Key ID")}, {}},
  };
  return cmd;
}

SshKeyArgs SshKeyArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::ssh_key;
  // The first path element is the subcommand name, and only three are declared above, so anything
  // other than "list" or "add" is taken as "remove".
  const std::string& sub = m.path.at(0);
  if (sub == "list") return {List{}};
  if (sub == "add") return {Add{m.value("name"), m.value("key_file")}};
  return {Remove{m.value("id")}};
}

}  // namespace quarn

namespace quarn::commands::ssh_key {
namespace {

[[noreturn]] void fail_read(const std::string& path, const std::string& why) {
  throw Error(fmt::format("Failed to read key file '{}': {}", path, why));
}

}  // namespace

std::string read_public_key(const std::string& path) {
  std::string text;
  // A key may come through a pipe ("<(ssh-keygen -y -f key)"); up to the bound.
  if (const int err = io::read_file(path, text, io::Accept::AnyFile)) {
    // A negative code is one of read_file's own refusals and a positive one is an errno, so each
    // gets its matching message text.
    fail_read(path, err < 0 ? std::string(io::refusal_text(err)) : os_error_text(err));
  }
  if (!utf8::is_valid(text)) fail_read(path, "stream did not contain valid UTF-8");
  // The private half of a key pair sits one tab-completion away from the
  // public one; it must never leave this machine.
  if (text.find("PRIVATE KEY") != std::string::npos ||
      utf8::trim(text).starts_with("PuTTY-User-Key-File-")) {
    throw Error(fmt::format(
        "refusing to upload a private key from '{}' \u2014 give the public key (.pub)", path));
  }
  return text;
}

void list() {
  Client client = Client::from_config();
  const json::Document reply = client.get("/user/ssh-keys");
  auto keys = record::list_or_warn<SshKey>(reply, "ssh_keys");

  output::header("SSH Keys");
  output::print_table(
      {"ID", "NAME", "FINGERPRINT", "LAST USED", "ADDED"}, [&](const output::RowSink& add) {
        for (const SshKey& k : keys) {
          add({output::safe_line(k.id.value_or("")), output::safe_line(k.name.value_or("")),
               output::safe_line(k.fingerprint.value_or("")),
               output::shown_time(k.last_used_at, "never"), output::shown_time(k.inserted_at)});
        }
      });
}

void add(const Add& args) {
  // The file is read before the client is built, so a bad or private key file stops the command
  // without loading the configuration or contacting the server.
  const std::string key = read_public_key(args.key_file);
  Client client = Client::from_config();
  // The surrounding whitespace, such as the final line feed of a .pub file, is trimmed only for
  // the upload, because read_public_key returns the text untrimmed.
  nlohmann::json body = {{"name", args.name}, {"public_key", std::string(utf8::trim(key))}};
  // The key is added once the server says 2xx: a reply that cannot be read
  // only leaves the fingerprint unknown (failing here would invite a second upload).
  const json::Document reply =
      record::reply_or_warn(client.post_change("/user/ssh-keys", body)).value_or(json::Document::null());
  output::success(fmt::format("Added SSH key '{}'", args.name));
  // With a null reply no fingerprint string is found, and "unknown" is shown in its place.
  const auto fingerprint = record::as_string(record::member(reply, "fingerprint"));
  output::detail("Fingerprint", output::safe_line(fingerprint.value_or("unknown")));
}

void remove(const Remove& args) {
  Client client = Client::from_config();
  client.delete_empty(http::path("/user/ssh-keys/{}", args.id));
  output::success(fmt::format("Removed SSH key {}", args.id));
}

void run(SshKeyArgs args) {
  std::visit(
      [](const auto& cmd) {
        using C = std::decay_t<decltype(cmd)>;
        // The if constexpr chain picks the handler from the alternative's type at compile time,
        // and the final else covers Remove, the variant's only remaining alternative.
        if constexpr (std::is_same_v<C, List>) list();
        else if constexpr (std::is_same_v<C, Add>) add(cmd);
        else remove(cmd);
      },
      args.command);
}

}  // namespace quarn::commands::ssh_key
