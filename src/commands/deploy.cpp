/*
 * Declares the deploy group's grammar: list, create, status, and a nested env group with its own
 * list and create. It turns the parser's matches into the matching variant alternative and
 * dispatches it. Each handler resolves org/repo, sends one request through Client and prints the
 * result. List handlers take the array from the reply via `record::pick` and print one table row
 * per element. Create handlers post a JSON body and report success. Status prints the raw reply.
 */
#include "commands/deploy.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "config/config.hpp"
#include "output/output.hpp"
#include "record/record.hpp"

namespace quarn {
namespace {

// A command with no arguments of its own, only subcommands; used for the nested `env` group.
cli::Command group(std::string name, std::string about, std::vector<cli::Command> subcommands) {
  return {std::move(name), std::move(about), {}, std::move(subcommands)};
}

}  // namespace

cli::Command DeployArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list",
       "List deployments for an environment",
       {cli::repo_positional(),
        cli::option("env", "ENV", "Environment name (required)").require()},
       {}},
      {"create",
       "Create a deployment",
       {cli::repo_option(), cli::option("env", "ENV", "Environment name").require(),
        cli::option("ref", "ref", "Ref/branch/tag to deploy").named("deploy-ref").require(),
        cli::option("description", "DESCRIPTION", "Description").with_default("")},
       {}},
      {"status", "Show deployment status", {cli::repo_positional()}, {}},
      group("env", "Manage environments",
            {{"list", "List environments", {cli::repo_positional()}, {}},
             {"create",
              "Create an environment",
              {cli::repo_option(), cli::option("name", "NAME", "Environment name").require()},
              {}}}),
  };
  return cmd;
}

DeployArgs DeployArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::deploy;
  // `path[0]` is the subcommand directly below deploy, and `at()` throws `std::out_of_range` if
  // the path is empty. `path[1]` is read only when none of list, create or status matched, that
  // is, under env.
  const std::string& sub = m.path.at(0);
  if (sub == "list") return {List{m.text("repo"), m.value("env")}};
  if (sub == "create") {
    return {Create{m.text("repo"), m.value("env"), m.value("ref"), m.value("description")}};
  }
  if (sub == "status") return {Status{m.text("repo")}};
  // Under env, anything other than "list" is taken as "create", the only other subcommand there.
  if (m.path.at(1) == "list") return {Env{DeployEnvArgs{env::List{m.text("repo")}}}};
  return {Env{DeployEnvArgs{env::Create{m.text("repo"), m.value("name")}}}};
}

}  // namespace quarn

namespace quarn::commands::deploy {

namespace {

// A member of a list element when it holds a string.
std::optional<std::string> text_of(const json::Value& element, std::string_view name) {
  return record::as_string(record::member(element, name));
}

}  // namespace

void list(const List& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply =
      client.get(http::path("/{}/{}/environments/{}/deployments", org, repo, args.env));
  const auto deployments =
      record::list_or_warn<json::Value>(record::pick(reply, {"deployments", "data"}));

  output::header(fmt::format("Deployments ({}/{})", org, repo));
  output::print_table({"ENV", "STATUS", "REF", "CREATED"}, [&](const output::RowSink& add) {
    for (const json::Value& d : deployments) {
      auto created = text_of(d, "inserted_at");
      // A missing environment or status shows "?", a missing ref an empty cell, and a missing or
      // non-string `inserted_at` goes to `shown_time` as nullopt.
      add({output::safe_line(text_of(d, "environment").value_or("?")),
           output::colorize_status(output::safe_line(text_of(d, "status").value_or("?"))),
           output::safe_line(text_of(d, "ref").value_or("")),
           output::shown_time(created)});
    }
  });
}

void create(const Create& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The body always carries both ref and description; the reply's content is not used, only its
  // status.
  client.post_status(http::path("/{}/{}/environments/{}/deployments", org, repo, args.env),
                     nlohmann::json{{"ref", args.ref}, {"description", args.description}});
  output::success("Created deployment to " + args.env);
  output::detail("Ref", args.ref);
}

void status(const Status& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/deployments/status", org, repo));
  output::header(fmt::format("Deployment status ({}/{})", org, repo));
  // The reply is printed as JSON indented by 2 rather than as a table, so whatever fields the
  // server returns are shown.
  json::print_json(reply, 2);
}

void env_list(const env::List& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/environments", org, repo));
  const auto environments =
      record::list_or_warn<json::Value>(record::pick(reply, {"environments", "data"}));

  output::header(fmt::format("Environments ({}/{})", org, repo));
  output::print_table({"NAME"}, [&](const output::RowSink& add) {
    // One column: each environment's name, or "?" when it has none.
    for (const json::Value& e : environments) add({output::safe_line(text_of(e, "name").value_or("?"))});
  });
}

void env_create(const env::Create& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  client.post_status(http::path("/{}/{}/environments", org, repo), nlohmann::json{{"name", args.name}});
  output::success("Created environment " + args.name);
}

void run(DeployArgs args) {
  // One overload per DeployCommand alternative. Env visits its nested variant in turn.
  struct Dispatch {
    void operator()(const List& c) const { list(c); }
    void operator()(const Create& c) const { create(c); }
    void operator()(const Status& c) const { status(c); }
    void operator()(const Env& c) const {
      std::visit(
          [](const auto& e) {
            // The else branch calls `env_create`, which takes only `env::Create`. A third env
            // alternative would not compile here until it gets its own branch.
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, env::List>) {
              env_list(e);
            } else {
              env_create(e);
            }
          },
          c.args.command);
    }
  };
  std::visit(Dispatch{}, args.command);
}

}  // namespace quarn::commands::deploy
