/*
 * Declares, reads and runs the `pr` group, whose nine subcommands list, show, open, close, reopen
 * and merge pull requests, submit and list reviews, and add inline comments. augment_args lists
 * each subcommand's arguments with their defaults and required marks, from_arg_matches_mut turns
 * the matches of the chosen one into the matching alternative of PrCommand, and run visits that
 * alternative and calls one handler. Each handler builds a Client from the configuration, resolves
 * the organization and repository from the record's optional repo, sends one request and prints a
 * header, a table, detail lines or a success line. Close and reopen have no local handler and go
 * to the shared tracker::set_state.
 */
#include "commands/pr.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "commands/current_branch.hpp"
#include "commands/tracker_records.hpp"
#include "config/config.hpp"
#include "errors.hpp"
#include "output/output.hpp"
#include "record/record.hpp"
#include "utf8/utf8.hpp"

namespace quarn {
namespace {

// Shared by the seven subcommands that take a PR number; as_u32 has the parser check the value as
// an unsigned 32-bit number, so reading can dereference m.u32("number") without a check.
cli::Arg number_arg() { return cli::positional("number", "NUMBER", "PR number").as_u32(); }

}  // namespace

cli::Command PrArgs::augment_args(cli::Command cmd) {
  // Because of the defaults ("open", "30", "merge_commit", ""), those options always have a value
  // when read. title, base, action, file, line and comment's body are required. Only head and the
  // repo arguments may be absent, and that is why they are read as optionals.
  cmd.subcommands = {
      {"list",
       "List pull requests",
       {cli::repo_positional(),
        cli::option("state", "STATE", "Filter by state: open, closed, merged, all")
            .with_default("open"),
        cli::option("limit", "LIMIT", "Maximum results").with_default("30").as_u32()},
       {}},
      {"view", "View a pull request", {number_arg(), cli::repo_option()}, {}},
      {"create",
       "Create a pull request",
       {cli::repo_option(), cli::option("title", "TITLE", "PR title").require(),
        cli::option("body", "BODY", "PR body/description").with_default(""),
        cli::option("base", "BASE", "Base branch").require(),
        cli::option("head", "HEAD", "Head branch (defaults to current branch)")},
       {}},
      {"close", "Close a pull request", {number_arg(), cli::repo_option()}, {}},
      {"reopen", "Reopen a closed pull request", {number_arg(), cli::repo_option()}, {}},
      {"merge",
       "Merge a pull request",
       {number_arg(), cli::repo_option(),
        cli::option("strategy", "STRATEGY", "Merge strategy: merge_commit, squash, rebase")
            .with_default("merge_commit")},
       {}},
      {"review",
       "Submit a review on a pull request",
       {number_arg(),
        cli::option("action", "ACTION", "Review action: approve, request_changes, comment")
            .require(),
        cli::option("body", "BODY", "Review body/comment").with_default(""), cli::repo_option()},
       {}},
      {"reviews", "List reviews on a pull request", {number_arg(), cli::repo_option()}, {}},
      {"comment",
       "Add an inline comment on a pull request",
       {number_arg(), cli::option("file", "FILE", "File path to comment on").require(),
        cli::option("line", "LINE", "Line number").as_u32().require(),
        cli::option("body", "BODY", "Comment body").require(), cli::repo_option()},
       {}},
  };
  return cmd;
}

PrArgs PrArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::pr;
  // The first path element is the subcommand's name; any name not tested below falls through to
  // the last return and is read as `comment`.
  const std::string& sub = m.path.at(0);
  // Dereferences without a check, relying on the parser to have supplied the NUMBER positional for
  // every subcommand that calls this.
  auto number = [&] { return *m.u32("number"); };
  // m.text gives an optional for arguments that may be missing, such as repo; m.value gives a
  // plain string for arguments with a default or a required mark. limit is dereferenced because
  // its default of "30" always fills it.
  if (sub == "list") return {List{m.text("repo"), m.value("state"), *m.u32("limit")}};
  if (sub == "view") return {View{number(), m.text("repo")}};
  if (sub == "create") {
    return {
        Create{m.text("repo"), m.value("title"), m.value("body"), m.value("base"), m.text("head")}};
  }
  if (sub == "close") return {Close{number(), m.text("repo")}};
  if (sub == "reopen") return {Reopen{number(), m.text("repo")}};
  if (sub == "merge") return {Merge{number(), m.text("repo"), m.value("strategy")}};
  if (sub == "review") {
    return {Review{number(), m.value("action"), m.value("body"), m.text("repo")}};
  }
  if (sub == "reviews") return {Reviews{number(), m.text("repo")}};
  return {CommentCode{number(), m.value("file"), *m.u32("line"), m.value("body"), m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::pr {
namespace {

// "{base} ← {head}", "?" for a side that is absent.
std::string branches(const PullRequest& pr) {
  // Each side goes through safe_line on its own before the arrow joins them; for example, base
  // "main" with no head gives "main ← ?".
  return output::safe_line(pr.base_branch.value_or("?")) + " \u2190 " +
         output::safe_line(pr.head_branch.value_or("?"));
}

void list(const List& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The limit is sent to the server as per_page, and the returned list is shown without local
  // trimming, so the server decides how many rows appear.
  const json::Document reply =
      client.get_with_query(http::path("/{}/{}/pulls", org, repo),
                            {{"state", args.state}, {"per_page", std::to_string(args.limit)}});
  // The list is taken from member pull_requests or data. list_or_warn turns a list that does not
  // decode into an empty table with a warning instead of a failure.
  auto pulls = record::list_or_warn<PullRequest>(record::pick(reply, {"pull_requests", "data"}));

  output::header(fmt::format("Pull requests ({}/{}) \u2014 {}", org, repo, args.state));
  output::print_table(
      {"#", "TITLE", "STATE", "AUTHOR", "BRANCHES"}, [&](const output::RowSink& add) {
        for (const PullRequest& pr : pulls) {
          // Missing fields still give a full row: the number becomes "#0", the title an empty
          // cell, the state "?", and an author without a username an empty cell.
          add({"#" + std::to_string(pr.number.value_or(0)),
               output::safe_line(pr.title.value_or("")),
               output::colorize_status(output::safe_line(pr.state.value_or("?"))),
               pr.author && pr.author->username ? output::safe_line(*pr.author->username)
                                                : std::string(),
               branches(pr)});
        }
      });
}

void view(const View& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/pulls/{}", org, repo, args.number));
  PullRequest pr = record::decode<PullRequest>(record::pick(reply, {"pull_request", "data"}));

  // The header prefers the number from the reply and falls back to the requested one; a missing
  // title shows as "(untitled)".
  output::header(fmt::format("PR #{} \u2014 {}", pr.number.value_or(args.number),
                             output::safe_line(pr.title.value_or("(untitled)"))));
  output::detail("State", output::colorize_status(output::safe_line(pr.state.value_or("?"))));
  output::detail("Branches", branches(pr));
  if (pr.author && pr.author->username) {
    output::detail("Author", output::safe_line(*pr.author->username));
  }
  // CI, Created and the body appear only when the reply has them, and an empty body is skipped as
  // well, so a sparse reply prints fewer lines.
  if (pr.ci_status) output::detail("CI", output::colorize_status(output::safe_line(*pr.ci_status)));
  if (pr.inserted_at) {
    output::detail("Created", output::shown_time(pr.inserted_at));
  }
  if (pr.body && !pr.body->empty()) output::text_block(*pr.body);
}

void create(const Create& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // Without --head, the head branch comes from commands::current_branch, which is given the
  // option's name.
  std::string head = args.head ? *args.head : commands::current_branch("--head");
  nlohmann::json body{{"title", args.title},
            {"body", args.body},
            {"base_branch", args.base},
            {"head_branch", head}};
  // tracker::create receives the request body, the title and the Base and Head pairs, and does the
  // posting and reporting for this subcommand.
  tracker::create(client, org, repo, tracker::kPullRequest, body, args.title,
                  {{"Base", args.base}, {"Head", head}});
}

void merge(const Merge& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The merge has happened once the server says 2xx: a reply that cannot be
  // read only leaves the commit unknown.
  const json::Document reply = record::reply_or_warn(
                         client.post_change(http::path("/{}/{}/pulls/{}/merge", org, repo, args.number),
                                            nlohmann::json{{"strategy", args.strategy}}))
                         .value_or(json::Document::null());
  // The success line is printed even when the reply could not be read, because the merge is
  // already done at that point.
  output::success(fmt::format("Merged PR #{} via {}", args.number, args.strategy));
  const auto sha = record::as_string(record::member(reply, "merge_sha"));
  // A null reply or one without a string merge_sha shows "unknown" here rather than failing.
  output::detail("Merge SHA", output::safe_line(sha.value_or("unknown")));
}

void submit_review(const Review& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  // The action is sent as the review's "state" exactly as typed; only the printed verb is mapped,
  // by review_verb.
  client.post_status(http::path("/{}/{}/pulls/{}/reviews", org, repo, args.number),
                     nlohmann::json{{"state", args.action}, {"body", args.body}});
  output::success(fmt::format("{} PR #{}", review_verb(args.action), args.number));
}

void reviews(const Reviews& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  const json::Document reply = client.get(http::path("/{}/{}/pulls/{}/reviews", org, repo, args.number));
  // Reviews are read from the reply's "reviews" member, and each one stays a raw JSON value
  // instead of a decoded record.
  const auto listed = record::list_or_warn<json::Value>(reply, "reviews");
  output::header(fmt::format("Reviews on PR #{}", args.number));
  output::print_table({"STATE", "AUTHOR", "BODY", "DATE"}, [&](const output::RowSink& add) {
    for (const json::Value& r : listed) {
      auto state = record::as_string(record::member(r, "state"));
      auto body = record::as_string(record::member(r, "body"));
      auto inserted = record::as_string(record::member(r, "inserted_at"));
      add({state ? output::colorize_status(output::safe_line(*state)) : std::string(),
           output::safe_line(
               record::as_string(record::pointer(r, "/author/email")).value_or("unknown")),
           body ? output::safe_line(first_line(*body)) : std::string(),
           output::shown_time(inserted)});
    }
  });
}

void add_pr_comment(const CommentCode& args) {
  Client client = Client::from_config();
  auto [org, repo] = config::resolve_repo(args.repo);
  client.post_status(
      http::path("/{}/{}/pulls/{}/comments", org, repo, args.number),
      nlohmann::json{{"file_path", args.file}, {"line_number", args.line}, {"body", args.body}});
  output::success(
      fmt::format("Added comment on {}:{} in PR #{}", args.file, args.line, args.number));
}

}  // namespace

// Matches both the command-line spellings and the past-tense state spellings, so
// "changes_requested" gives a success line like "Requested changes on PR #12". Any other text,
// "comment" included, gives "Commented on".
const char* review_verb(const std::string& action) {
  if (action == "approve" || action == "approved") return "Approved";
  if (action == "request_changes" || action == "changes_requested") return "Requested changes on";
  return "Commented on";
}

void run(PrArgs args) {
  struct Dispatch {
    void operator()(const List& c) const { list(c); }
    void operator()(const View& c) const { view(c); }
    void operator()(const Create& c) const { create(c); }
    void operator()(const Close& c) const {
      // Close and reopen share tracker::set_state and differ only in the target state sent
      // ("closed" or "open") and the verb printed.
      tracker::set_state(tracker::kPullRequest, c.number, c.repo, "closed", "Closed");
    }
    void operator()(const Reopen& c) const {
      tracker::set_state(tracker::kPullRequest, c.number, c.repo, "open", "Reopened");
    }
    void operator()(const Merge& c) const { merge(c); }
    void operator()(const Review& c) const { submit_review(c); }
    void operator()(const Reviews& c) const { reviews(c); }
    void operator()(const CommentCode& c) const { add_pr_comment(c); }
  };
  // std::visit calls the one overload that matches the alternative held in args.command; the
  // Dispatch struct must cover every alternative of PrCommand, or the call does not compile.
  std::visit(Dispatch{}, args.command);
}

}  // namespace quarn::commands::pr
