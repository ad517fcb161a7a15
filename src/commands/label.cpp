/*
 * Declares the label subcommands as grammar data, turns parsed matches back into a LabelCommand,
 * and carries each one out against the server. Parsing reaches from_arg_matches_mut only for a Run
 * outcome, whose path[0] names the subcommand. run then visits the variant and hands the record to
 * list, create, add or remove. Each handler builds its client from the config, resolves org and
 * repo from the optional repo argument, sends one request, and prints either a header and table or
 * a success line.
 */
#include "commands/label.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "config/config.hpp"
#include "output/output.hpp"
#include "record/record.hpp"

namespace quarn {

cli::Command LabelArgs::augment_args(cli::Command cmd) {
  // The subcommand names and argument ids here must match the strings that from_arg_matches_mut
  // tests and reads. A renamed subcommand would fall through to Remove there.
  cmd.subcommands = {
      {"list", "List labels for a repository", {cli::repo_positional()}, {}},
      {"create", "Create a new label",
       {cli::option("name", "NAME", "Label name").require(),
        cli::option("color", "COLOR", "Label color (hex, e.g. \"#ff0000\")")
            .with_default(commands::label::kDefaultColor),
        cli::option("description", "DESCRIPTION", "Label description"),
        cli::repo_option()},
       {}},
      {"add", "Add a label to an issue",
       {cli::option("issue", "ISSUE", "Issue number").as_u32().require(),
        cli::option("name", "NAME", "Label name").require(),
        cli::repo_option()},
       {}},
      {"remove", "Remove a label from an issue",
       {cli::option("issue", "ISSUE", "Issue number").as_u32().require(),
        cli::option("name", "NAME", "Label name").require(),
        cli::repo_option()},
       {}},
  };
  return cmd;
}

LabelArgs LabelArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::label;
  const std::string& sub = m.path.at(0);
  // text() fills the optional fields and value() the plain string ones. color always has a value,
  // because the parser stores its default when --color is absent.
  if (sub == "list") return {List{m.text("repo")}};
  if (sub == "create") {
    return {Create{m.value("name"), m.value("color"), m.text("description"), m.text("repo")}};
  }
  if (sub == "add") return {Add{*m.u32("issue"), m.value("name"), m.text("repo")}};
  // Any path other than list, create or add lands here, so this grammar must keep exactly these
  // four subcommands. issue is required and checked as a decimal u32 at parse time, so the
  // dereference finds a value.
  return {Remove{*m.u32("issue"), m.value("name"), m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::label {

void list(const List& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/labels", org, repo));
  // Unlike milestone list, an empty result is not reported separately; the table is printed
  // whatever the count.
  auto labels = record::list_or_warn<Label>(reply, "labels");

  output::header(fmt::format("Labels ({}/{})", org, repo));
  output::print_table({"NAME", "COLOR", "DESCRIPTION"}, [&](const output::RowSink& add) {
    for (const Label& label : labels) {
      // Missing fields show as empty cells, and each cell passes through safe_line because the
      // text comes from the server.
      add({output::safe_line(label.name.value_or("")), output::safe_line(label.color.value_or("")),
           output::safe_line(label.description.value_or(""))});
    }
  });
}

void create(const Create& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The body always has name and color. description is added only when given, so the server sees
  // no key rather than an empty string.
  nlohmann::json body = {{"name", args.name}, {"color", args.color}};
  if (args.description) body["description"] = *args.description;
  // Only the status of the request matters here. The success line prints only if this call returns
  // normally, since failures propagate.
  client.post_status(http::path("/{}/{}/labels", org, repo), body);
  output::success(fmt::format("Created label '{}'", args.name));
}

void add(const Add& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  client.post_status(http::path("/{}/{}/issues/{}/labels", org, repo, args.issue),
                     nlohmann::json{{"name", args.name}});
  output::success(fmt::format("Added label '{}' to issue #{}", args.name, args.issue));
}

void remove(const Remove& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // Removal names the label in the path, whereas add sends the name in the request body.
  client.delete_empty(http::path("/{}/{}/issues/{}/labels/{}", org, repo, args.issue, args.name));
  output::success(fmt::format("Removed label '{}' from issue #{}", args.name, args.issue));
}

void run(LabelArgs args) {
  std::visit(
      [](const auto& cmd) {
        using C = std::decay_t<decltype(cmd)>;
        // Remove takes the final else, so a new alternative in LabelCommand needs its own branch
        // here, or the call to remove will not compile.
        if constexpr (std::is_same_v<C, List>) list(cmd);
        else if constexpr (std::is_same_v<C, Create>) create(cmd);
        else if constexpr (std::is_same_v<C, Add>) add(cmd);
        else remove(cmd);
      },
      args.command);
}

}  // namespace quarn::commands::label
