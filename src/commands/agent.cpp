/*
 * Defines the agent subcommands, turns parsed matches into one of the command structs, and runs
 * each through run's std::visit. Each command loads a Client from the configuration, resolves the
 * organisation and repository from the optional repo argument, sends one request under
 * /{org}/{repo}/agents, and prints fields of the reply with the output helpers. Text read from
 * replies passes through output::safe_line or PrintBuffer::add_safe before it reaches the
 * terminal; a missing field shows as "?" or is left out.
 */
#include "commands/agent.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "config/config.hpp"
#include "hiding/hiding.hpp"
#include "output/output.hpp"
#include "record/record.hpp"
#include "utf8/utf8.hpp"

namespace quarn {
namespace {


cli::Arg name_arg() { return cli::positional("name", "NAME", "Agent name"); }
cli::Arg id_arg() { return cli::positional("id", "ID", "Session ID"); }

}  // namespace

// Declares seven subcommands: list takes the repo as a positional, the others as an option, and
// trigger alone adds --prompt.
cli::Command AgentArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List available agents", {cli::repo_positional()}, {}},
      {"view", "View agent details", {name_arg(), cli::repo_option()}, {}},
      {"trigger",
       "Trigger an agent run",
       {name_arg(), cli::repo_option(),
        cli::option("prompt", "PROMPT", "Optional prompt for the agent")},
       {}},
      {"sessions", "List agent sessions", {name_arg(), cli::repo_option()}, {}},
      {"session", "View a specific session", {id_arg(), cli::repo_option()}, {}},
      {"approve", "Approve a pending agent action", {id_arg(), cli::repo_option()}, {}},
      {"reject", "Reject a pending agent action", {id_arg(), cli::repo_option()}, {}},
  };
  return cmd;
}

// The first element of m.path is the chosen subcommand; any name not matched above becomes Reject,
// so a new subcommand added to augment_args needs its own line here.
AgentArgs AgentArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::agent;
  const std::string& sub = m.path.at(0);
  if (sub == "list") return {List{m.text("repo")}};
  if (sub == "view") return {View{m.value("name"), m.text("repo")}};
  if (sub == "trigger") return {Trigger{m.value("name"), m.text("repo"), m.text("prompt")}};
  if (sub == "sessions") return {Sessions{m.value("name"), m.text("repo")}};
  if (sub == "session") return {Session{m.value("id"), m.text("repo")}};
  if (sub == "approve") return {Approve{m.value("id"), m.text("repo")}};
  return {Reject{m.value("id"), m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::agent {
namespace {

// A text member, made safe for the terminal as one line; nothing when it is
// absent or not a text.
std::optional<std::string> text_of(const json::Value& object, std::string_view name) {
  auto text = record::as_string(record::member(object, name));
  if (text) return output::safe_line(std::move(*text));
  return std::nullopt;
}

// A session id as typed, cut to its first eight bytes for headers and messages
// (never inside a character).
std::string short_id(const std::string& id) { return std::string(utf8::cut_bytes(id, 8)); }

// The session id of a trigger reply: the first present of "/session/id",
// "/data/session_id" and "session_id", when it is a text; else "?".
std::string triggered_session_id(const json::Value& reply) {
  return record::as_string(record::first_present(reply, {"/session/id", "/data/session_id",
                                                         "session_id"}))
      .value_or("?");
}

}  // namespace

void list(const List& args) {
  Client client = Client::from_config();
  const auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/agents", org, repo));
  // Whichever of "agents" and "data" record::pick chooses is read as a list of values by
  // record::list_or_warn.
  const auto agents = record::list_or_warn<json::Value>(record::pick(reply, {"agents", "data"}));

  output::header(fmt::format("Agents ({}/{})", org, repo));
  output::print_table({"NAME", "DESCRIPTION", "TRIGGER"}, [&](const output::RowSink& add) {
    for (const json::Value& agent : agents) {
      // A row without a name shows "?"; a missing description or trigger leaves its cell empty.
      add({text_of(agent, "name").value_or("?"), text_of(agent, "description").value_or(""),
           text_of(agent, "trigger").value_or("")});
    }
  });
}

void view(const View& args) {
  Client client = Client::from_config();
  const auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/agents/{}", org, repo, args.name));
  const json::Value agent = record::pick(reply, {"agent", "data"});

  // Without a name in the reply, the header falls back to the name as typed.
  output::header("Agent: " + text_of(agent, "name").value_or(args.name));
  if (auto d = text_of(agent, "description")) output::detail("Description", *d);
  if (auto t = text_of(agent, "trigger")) output::detail("Trigger", *t);
  if (auto m = text_of(agent, "model")) output::detail("Model", *m);
}

void trigger(const Trigger& args) {
  Client client = Client::from_config();
  const auto [org, repo] = config::resolve_repo(args.repo);
  nlohmann::json body = nlohmann::json::object();
  // Without --prompt the body is the empty object {}.
  if (args.prompt) body["prompt"] = *args.prompt;
  // The agent runs once the server said 2xx: a reply that cannot be read only
  // leaves the session unknown (failing would invite a second run).
  const json::Document reply =
      record::reply_or_warn(client.post_change(http::path("/{}/{}/agents/{}/trigger", org, repo, args.name),
                                               body))
          .value_or(json::Document::null());

  output::success("Triggered agent " + args.name);
  // The id comes from the reply read above, with "?" in its place when it has none.
  output::detail("Session", output::safe_line(triggered_session_id(reply)));
}

void sessions(const Sessions& args) {
  Client client = Client::from_config();
  const auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/agents/{}/sessions", org, repo, args.name));
  const auto list = record::list_or_warn<json::Value>(record::pick(reply, {"sessions", "data"}));

  output::header("Sessions for agent " + args.name);
  output::print_table({"ID", "STATUS", "STARTED"}, [&](const output::RowSink& add) {
    for (const json::Value& s : list) {
      // Here the id is cut to eight characters with hiding::cut_chars, while the session header
      // uses short_id's eight bytes.
      const std::string id = record::as_string(record::member(s, "id")).value_or("?");
      // The start time stays optional, so a session without inserted_at still gets a row.
      const auto started = record::as_string(record::member(s, "inserted_at"));
      add({output::safe_line(hiding::cut_chars(id, 8)),
           output::colorize_status(text_of(s, "status").value_or("?")),
           output::shown_time(started)});
    }
  });
}

void session(const Session& args) {
  Client client = Client::from_config();
  const auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/agents/sessions/{}", org, repo, args.id));
  const json::Value s = record::pick(reply, {"session", "data"});

  // The header shows the id as typed, not as the reply gives it, cut by short_id.
  output::header("Session " + short_id(args.id));
  if (auto status = text_of(s, "status")) output::detail("Status", output::colorize_status(*status));
  if (auto agent = text_of(s, "agent_name")) output::detail("Agent", *agent);
  const std::optional<json::Value> messages = record::member(s, "messages");
  // Without a messages array the Messages heading is not printed at all.
  if (!messages || !messages->is_array()) return;
  output::header("Messages");
  output::PrintBuffer out;
  for (const json::Value& m : record::elements(*messages)) {
    // A message keeps its line breaks; its role is one word of the line.
    out.add("  [" + text_of(m, "role").value_or("?") + "] ");
    if (const auto content = record::as_string(record::member(m, "content"))) out.add_safe(*content);
    out.add("\n");
  }
}

namespace {

// Answers the action a session waits on ("approve" or "reject"); any 2xx
// reply is success, whatever its body.
void answer(const std::string& id, const std::optional<std::string>& repo_arg,
            std::string_view answer, std::string_view done) {
  Client client = Client::from_config();
  const auto [org, repo] = config::resolve_repo(repo_arg);
  // The path with the id ends in "/" and the fixed answer is appended after http::path, so id "a1"
  // gives /{org}/{repo}/agents/sessions/a1/approve.
  client.post_empty(http::path("/{}/{}/agents/sessions/{}/", org, repo, id) + std::string(answer));
  // The message shows the id cut by short_id, so a 12-byte id prints its first 8 bytes.
  output::success(std::string(done) + " action for session " + short_id(id));
}

}  // namespace

void approve(const Approve& args) { answer(args.id, args.repo, "approve", "Approved"); }

void reject(const Reject& args) { answer(args.id, args.repo, "reject", "Rejected"); }

// Calls the handler matching the alternative held in args.command; any type other than the six
// named goes to reject.
void run(AgentArgs args) {
  std::visit(
      [](const auto& cmd) {
        using C = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<C, List>) list(cmd);
        else if constexpr (std::is_same_v<C, View>) view(cmd);
        else if constexpr (std::is_same_v<C, Trigger>) trigger(cmd);
        else if constexpr (std::is_same_v<C, Sessions>) sessions(cmd);
        else if constexpr (std::is_same_v<C, Session>) session(cmd);
        else if constexpr (std::is_same_v<C, Approve>) approve(cmd);
        else reject(cmd);
      },
      args.command);
}

}  // namespace quarn::commands::agent
