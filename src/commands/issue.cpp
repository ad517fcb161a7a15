/*
 * Declares the issue group's twelve subcommands, builds the matching IssueArgs alternative from
 * the parser's matches, and runs it. Each handler resolves org/repo, sends one request through
 * Client, and prints a table, a detail view or a success line. Create, close and reopen are handed
 * to the shared tracker helpers. Reply fields are read as optional, so a missing field shows a
 * placeholder such as "?", "", "none" or 0 rather than failing.
 */
#include "commands/issue.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "commands/tracker_records.hpp"
#include "config/config.hpp"
#include "errors.hpp"
#include "output/output.hpp"
#include "record/record.hpp"

namespace quarn {
namespace {

// A required positional parsed as u32, shared by every subcommand that targets one issue.
cli::Arg number_arg() { return cli::positional("number", "NUMBER", "Issue number").as_u32(); }

}  // namespace

cli::Command IssueArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list",
       "List issues",
       {cli::repo_positional(),
        cli::option("state", "STATE", "Filter by state: open, closed, all").with_default("open"),
        cli::option("limit", "LIMIT", "Maximum results").with_default("30").as_u32()},
       {}},
      {"view", "View an issue", {number_arg(), cli::repo_option()}, {}},
      {"create",
       "Create an issue",
       {cli::repo_option(), cli::option("title", "TITLE", "Issue title").require(),
        cli::option("body", "BODY", "Issue body/description").with_default("")},
       {}},
      {"close", "Close an issue", {number_arg(), cli::repo_option()}, {}},
      {"reopen", "Reopen a closed issue", {number_arg(), cli::repo_option()}, {}},
      {"edit",
       "Edit an issue's title or body",
       {number_arg(), cli::repo_option(), cli::option("title", "TITLE", "New title"),
        cli::option("body", "BODY", "New body")},
       {}},
      {"comment",
       "Add a comment to an issue",
       {number_arg(), cli::option("body", "BODY", "Comment body").require(), cli::repo_option()},
       {}},
      {"comments", "List comments on an issue", {number_arg(), cli::repo_option()}, {}},
      {"milestones", "List milestones", {cli::repo_positional()}, {}},
      {"create-milestone",
       "Create a milestone",
       {cli::option("title", "TITLE", "Milestone title").require(),
        cli::option("description", "DESCRIPTION", "Description"),
        cli::option("due_date", "DUE_DATE", "Due date (YYYY-MM-DD)"), cli::repo_option()},
       {}},
      {"assign",
       "Assign a user to an issue",
       {number_arg(), cli::option("user_id", "USER_ID", "User ID to assign").require(),
        cli::repo_option()},
       {}},
      {"unassign",
       "Remove an assignee from an issue",
       {number_arg(), cli::option("user_id", "USER_ID", "User ID to remove").require(),
        cli::repo_option()},
       {}},
  };
  return cmd;
}

IssueArgs IssueArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::issue;
  const std::string& sub = m.path.at(0);
  // Called only in branches whose subcommand declares `number_arg()`. That argument is required
  // and parsed as u32, so the optional holds a value.
  auto number = [&] { return *m.u32("number"); };
  // State is free text with no `one_of`, so any value, not just open/closed/all, is passed to the
  // server unchanged.
  if (sub == "list") return {List{m.text("repo"), m.value("state"), *m.u32("limit")}};
  if (sub == "view") return {View{number(), m.text("repo")}};
  if (sub == "create") return {Create{m.text("repo"), m.value("title"), m.value("body")}};
  if (sub == "close") return {Close{number(), m.text("repo")}};
  if (sub == "reopen") return {Reopen{number(), m.text("repo")}};
  // Title and body have no default, so they stay nullopt when not given and `edit_issue` can tell
  // which ones to send.
  if (sub == "edit") return {Edit{number(), m.text("repo"), m.text("title"), m.text("body")}};
  if (sub == "comment") return {Comment{number(), m.value("body"), m.text("repo")}};
  if (sub == "comments") return {Comments{number(), m.text("repo")}};
  if (sub == "milestones") return {Milestones{m.text("repo")}};
  if (sub == "create-milestone") {
    return {CreateMilestone{m.value("title"), m.text("description"), m.text("due_date"),
                            m.text("repo")}};
  }
  if (sub == "assign") return {Assign{number(), m.value("user_id"), m.text("repo")}};
  // Any subcommand not matched above is `unassign`, the last one declared.
  return {Unassign{number(), m.value("user_id"), m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::issue {
namespace {

// The names of the labels that have one, joined by ", "; nothing when no label
// has a name (a name that is the empty text is a name).
std::optional<std::string> label_names(const std::optional<record::List<Label>>& labels) {
  // Example: names "bug", none and "ui" give "bug, ui". A single label named "" gives ""
  // (present), while no labels or no named ones give nullopt.
  std::optional<std::string> joined;
  if (!labels) return joined;
  for (const Label& label : *labels) {
    if (!label.name) continue;
    if (joined) {
      *joined += ", ";
      *joined += *label.name;
    } else {
      joined = *label.name;
    }
  }
  // `safe_line` is applied once to the joined text, not to each name.
  if (joined) joined = output::safe_line(*joined);
  return joined;
}

std::string author_name(const std::optional<IssueAuthor>& author) {
  // Empty when there is no author or the author has no username.
  return author && author->username ? output::safe_line(*author->username) : std::string();
}

void list(const List& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply =
      client.get_with_query(http::path("/{}/{}/issues", org, repo),
                            {{"state", args.state}, {"per_page", std::to_string(args.limit)}});
  const auto issues = record::list_or_warn<Issue>(record::pick(reply, {"issues", "data"}));

  output::header(fmt::format("Issues ({}/{}) \u2014 {}", org, repo, args.state));
  output::print_table({"#", "TITLE", "STATE", "AUTHOR", "LABELS"}, [&](const output::RowSink& add) {
    for (const Issue& issue : issues) {
      // An issue without a number shows as "#0".
      add({"#" + std::to_string(issue.number.value_or(0)),
           output::safe_line(issue.title.value_or("")),
           output::colorize_status(output::safe_line(issue.state.value_or("?"))),
           author_name(issue.author),
           label_names(issue.labels).value_or("")});
    }
  });
}

void view(const View& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The issue's labels are read from the reply as they are shown.
  const json::Document reply = client.get(http::path("/{}/{}/issues/{}", org, repo, args.number));
  // The single issue is picked from the reply under "issue" or "data" and decoded into Issue.
  const Issue issue = record::decode<Issue>(record::pick(reply, {"issue", "data"}));

  // The number falls back to the one requested, and a missing title shows as "(untitled)".
  output::header(fmt::format("Issue #{} \u2014 {}", issue.number.value_or(args.number),
                             output::safe_line(issue.title.value_or("(untitled)"))));
  output::detail("State", output::colorize_status(output::safe_line(issue.state.value_or("?"))));
  if (issue.author && issue.author->username) output::detail("Author", author_name(issue.author));
  // The line appears as soon as one label has a name, even an empty name.
  if (const auto names = label_names(issue.labels)) output::detail("Labels", *names);
  if (issue.inserted_at) {
    output::detail("Created", output::shown_time(issue.inserted_at));
  }
  // An absent or empty body prints nothing.
  if (issue.body && !issue.body->empty()) output::text_block(*issue.body);
}

void create(const Create& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The title is passed a second time, on its own, alongside the JSON body.
  tracker::create(client, org, repo, tracker::kIssue,
                  nlohmann::json{{"title", args.title}, {"body", args.body}}, args.title);
}

void edit_issue(const Edit& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // Starting from an empty object lets `empty()` tell whether any field was given. `--title ""`
  // counts as given and sends an empty title.
  nlohmann::json body = nlohmann::json::object();
  if (args.title) body["title"] = *args.title;
  if (args.body) body["body"] = *args.body;
  if (body.empty()) {
    // No request is made. The function returns normally after the warning.
    output::warn("Nothing to update \u2014 specify --title or --body");
    return;
  }
  client.patch_status(http::path("/{}/{}/issues/{}", org, repo, args.number), body);
  output::success(fmt::format("Updated issue #{}", args.number));
}

void comment(const Comment& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  client.post_status(http::path("/{}/{}/issues/{}/comments", org, repo, args.number),
                     nlohmann::json{{"body", args.body}});
  output::success(fmt::format("Added comment to issue #{}", args.number));
}

void comments(const Comments& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/issues/{}/comments", org, repo, args.number));
  // The comments are read from the reply's "comments" member as raw JSON values.
  const auto list = record::list_or_warn<json::Value>(reply, "comments");

  output::header(fmt::format("Comments on issue #{}", args.number));
  if (list.empty()) {
    output::print("  (no comments)\n");
    return;
  }
  output::PrintBuffer out;
  for (const json::Value& c : list) {
    // The author is shown by the email at `/author/email`, or "unknown" when it is absent or not a
    // string.
    std::string author = record::as_string(record::pointer(c, "/author/email")).value_or("unknown");
    auto inserted = record::as_string(record::member(c, "inserted_at"));
    // The time is formatted only when `inserted_at` is a string; otherwise the header shows an
    // empty time.
    std::string time = inserted ? output::format_time(*inserted) : std::string();
    // Each comment prints as a blank line, then "author — time", then the body on the next
    // indented line, added through `add_safe`.
    out.add(fmt::format("\n  {} \u2014 {}\n  ", output::safe_line(author), output::safe_line(time)));
    out.add_safe(record::as_string(record::member(c, "body")).value_or(""));
    out.add("\n");
  }
}

// "{p}%": the number read as a float, its fraction dropped, clamped to u32.
std::uint32_t percent_cell(const std::optional<json::Value>& value) {
  const std::optional<double> number = record::as_double(value);
  if (!number) return 0;
  double p = *number;
  // Written as `!(p > 0)` so NaN, zero and negatives all give 0. Example: 42.9 gives 42, -3 gives
  // 0, 5e9 gives 4294967295, and a non-number gives 0.
  if (!(p > 0)) return 0;
  if (p >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(p);
}

std::vector<std::string> milestone_row(const json::Value& m) {
  std::uint64_t closed = record::as_u64(record::member(m, "closed_issues")).value_or(0);
  std::uint64_t open = record::as_u64(record::member(m, "open_issues")).value_or(0);
  std::uint64_t total = closed + open;
  // Unsigned addition wraps, and a sum smaller than one addend means it wrapped. Example: closed =
  // 2^64-1 and open = 1 give 0, so total saturates to the maximum.
  if (total < closed) total = std::numeric_limits<std::uint64_t>::max();
  auto state = record::as_string(record::member(m, "state"));
  // Columns: title or "?", colored state or empty, "closed/total", whole percent, and due date or
  // "none".
  return {output::safe_line(record::as_string(record::member(m, "title")).value_or("?")),
          state ? output::colorize_status(output::safe_line(*state)) : std::string(),
          fmt::format("{}/{}", closed, total),
          fmt::format("{}%", percent_cell(record::member(m, "progress_percent"))),
          output::safe_line(record::as_string(record::member(m, "due_date")).value_or("none"))};
}

void milestones(const Milestones& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/milestones", org, repo));
  const auto listed = record::list_or_warn<json::Value>(reply, "milestones");
  output::header(fmt::format("Milestones ({}/{})", org, repo));
  output::print_table({"TITLE", "STATE", "PROGRESS", "%", "DUE"}, [&](const output::RowSink& add) {
    for (const json::Value& m : listed) {
      add(milestone_row(m));
    }
  });
}

void create_milestone(const CreateMilestone& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The title is always sent. Description and `due_date` are sent only when given, and `due_date`
  // goes as typed, unchecked against YYYY-MM-DD.
  nlohmann::json body{{"title", args.title}};
  if (args.description) body["description"] = *args.description;
  if (args.due_date) body["due_date"] = *args.due_date;
  client.post_status(http::path("/{}/{}/milestones", org, repo), body);
  output::success(fmt::format("Created milestone '{}'", args.title));
}

void assign(const Assign& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  client.post_status(http::path("/{}/{}/issues/{}/assignees", org, repo, args.number),
                     nlohmann::json{{"user_id", args.user_id}});
  output::success(fmt::format("Assigned user to issue #{}", args.number));
}

void unassign(const Unassign& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The user id becomes the last path segment of a DELETE, and the reply is expected to be empty.
  client.delete_empty(
      http::path("/{}/{}/issues/{}/assignees/{}", org, repo, args.number, args.user_id));
  output::success(fmt::format("Unassigned user from issue #{}", args.number));
}

}  // namespace

void run(IssueArgs args) {
  struct Dispatch {
    void operator()(const List& c) const { list(c); }
    void operator()(const View& c) const { view(c); }
    void operator()(const Create& c) const { create(c); }
    void operator()(const Close& c) const {
      // Close and reopen pass the repo option unresolved to `tracker::set_state`, with the target
      // state and the verb for the message.
      tracker::set_state(tracker::kIssue, c.number, c.repo, "closed", "Closed");
    }
    void operator()(const Reopen& c) const {
      tracker::set_state(tracker::kIssue, c.number, c.repo, "open", "Reopened");
    }
    void operator()(const Edit& c) const { edit_issue(c); }
    void operator()(const Comment& c) const { comment(c); }
    void operator()(const Comments& c) const { comments(c); }
    void operator()(const Milestones& c) const { milestones(c); }
    void operator()(const CreateMilestone& c) const { create_milestone(c); }
    void operator()(const Assign& c) const { assign(c); }
    void operator()(const Unassign& c) const { unassign(c); }
  };
  std::visit(Dispatch{}, args.command);
}

}  // namespace quarn::commands::issue
