// The repo group: show one repository, create one, clone one over SSH and choose
// the default repository of the repository-scoped commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/cli.hpp"
#include "process/process.hpp"
#include "record/record.hpp"

namespace quarn::commands::repo {

struct View {
  std::optional<std::string> repo;
};
struct Create {
  std::string name;
  std::optional<std::string> org;
  std::string description;  // "" when not given
  std::string visibility;   // "private" when not given
};
struct Clone {
  std::string repo;
  std::optional<std::string> dir;
};
struct SetDefault {
  std::string repo;
};

using RepoCommand = std::variant<View, Create, Clone, SetDefault>;

// The repository as the server describes it. Decoded strictly from the reply
// text: a member given twice, a text member holding anything but a string or
// null, or a fork_count that is not an integer in the signed 64-bit range
// fails the whole record. A JSON array of exactly these seven values, in this
// order, is read as the record too.
struct Repo {
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  std::optional<std::string> default_branch;
  std::optional<std::string> visibility;
  std::optional<std::int64_t> fork_count;
  std::optional<std::string> inserted_at;

  static constexpr auto schema() {
    return record::schema("Repo", record::field("name", &Repo::name),
                          record::field("slug", &Repo::slug),
                          record::field("description", &Repo::description),
                          record::field("default_branch", &Repo::default_branch),
                          record::field("visibility", &Repo::visibility),
                          record::field("fork_count", &Repo::fork_count),
                          record::field("inserted_at", &Repo::inserted_at));
  }
};

// Decodes the reply text of GET /{org}/{repo}. Throws ApiError::Http when the
// text is not a Repo.
Repo decode_repo(std::string_view reply_text);

// The detail lines of a repository, as (label, value), in the order shown.
std::vector<std::pair<std::string, std::string>> detail_lines(const Repo& repo);

// The slug of a created repository: the member at "/slug", or only when there
// is none, the one at "/data/slug"; the member taken counts when it is a JSON
// string (the empty one included), otherwise the name asked for is the slug.
std::string created_slug(const json::Value& reply, const std::string& name);

// The web page of a repository: the server URL without its trailing "/", then
// "/{org}/{slug}", each of the two percent-encoded as one path segment.
std::string web_link(std::string_view server_url, std::string_view org, std::string_view slug);

// The host of the server URL as it goes into an SSH address: a domain name
// (ASCII letters lowered), an IPv4 address, or an IPv6 address in brackets;
// scheme, user, port and path dropped. "localhost" for a URL without a host
// (a file URL, a URL without "//"). Throws Error when the URL does not parse.
std::string server_host(const std::string& server_url);

// "git@{host}:{repo}.git", the repository exactly as typed.
std::string clone_address(std::string_view host, std::string_view repo);

// DIR when given, else the part of the repository after its last "/" (all of
// it without a "/").
std::string clone_dir(const std::string& repo, const std::optional<std::string>& dir);

// The git command line of a clone. The "--" keeps an address or folder that
// begins with "-" from being read as one of git's options.
std::vector<std::string> clone_argv(const std::string& address, const std::string& dir);

// "git clone exited with status {status}", the status as the process module
// renders it ("exit status: 128", "signal: 9 (SIGKILL)").
std::string clone_failure_text(const process::ExitStatus& status);

}  // namespace quarn::commands::repo

namespace quarn {

struct RepoArgs {
  commands::repo::RepoCommand command;

  static cli::Command augment_args(cli::Command cmd);
  static RepoArgs from_arg_matches_mut(const cli::Matches& matches);
};

}  // namespace quarn

namespace quarn::commands::repo {

void view(const View& args);
void create(const Create& args);
void clone(const Clone& args);
void set_default(const SetDefault& args);

void run(RepoArgs args);

}  // namespace quarn::commands::repo
