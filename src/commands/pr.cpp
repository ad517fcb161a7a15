#include "commands/pr.hpp"

#include <string>

#include "errors.hpp"

namespace quarn {
namespace {

cli::Arg repo_option() { return cli::option("repo", "REPO", "Repository (org/repo)"); }
cli::Arg number_arg() { return cli::positional("number", "NUMBER", "PR number").as_u32(); }

}  // namespace

cli::Command PrArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list",
       "List pull requests",
       {cli::optional_positional("repo", "REPO", "Repository (org/repo)"),
        cli::option("state", "STATE", "Filter by state: open, closed, merged, all")
            .with_default("open"),
        cli::option("limit", "LIMIT", "Maximum results").with_default("30").as_u32()},
       {}},
      {"view", "View a pull request", {number_arg(), repo_option()}, {}},
      {"create",
       "Create a pull request",
       {repo_option(), cli::option("title", "TITLE", "PR title").require(),
        cli::option("body", "BODY", "PR body/description").with_default(""),
        cli::option("base", "BASE", "Base branch").require(),
        cli::option("head", "HEAD", "Head branch (defaults to current branch)")},
       {}},
      {"close", "Close a pull request", {number_arg(), repo_option()}, {}},
      {"reopen", "Reopen a closed pull request", {number_arg(), repo_option()}, {}},
      {"merge",
       "Merge a pull request",
       {number_arg(), repo_option(),
        cli::option("strategy", "STRATEGY", "Merge strategy: merge_commit, squash, rebase")
            .with_default("merge_commit")},
       {}},
      {"review",
       "Submit a review on a pull request",
       {number_arg(),
        cli::option("action", "ACTION", "Review action: approve, request_changes, comment")
            .require(),
        cli::option("body", "BODY", "Review body/comment").with_default(""), repo_option()},
       {}},
      {"reviews", "List reviews on a pull request", {number_arg(), repo_option()}, {}},
      {"comment",
       "Add an inline comment on a pull request",
       {number_arg(), cli::option("file", "FILE", "File path to comment on").require(),
        cli::option("line", "LINE", "Line number").as_u32().require(),
        cli::option("body", "BODY", "Comment body").require(), repo_option()},
       {}},
  };
  return cmd;
}

PrArgs PrArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::pr;
  const std::string& sub = m.path.at(0);
  auto number = [&] { return *m.u32("number"); };
  if (sub == "list") return {List{m.text("repo"), m.value("state"), *m.u32("limit")}};
  if (sub == "view") return {View{number(), m.text("repo")}};
  if (sub == "create") {
    return {Create{m.text("repo"), m.value("title"), m.value("body"), m.value("base"),
                   m.text("head")}};
  }
  if (sub == "close") return {Close{number(), m.text("repo")}};
  if (sub == "reopen") return {Reopen{number(), m.text("repo")}};
  if (sub == "merge") return {Merge{number(), m.text("repo"), m.value("strategy")}};
  if (sub == "review") {
    return {Review{number(), m.value("action"), m.value("body"), m.text("repo")}};
  }
  if (sub == "reviews") return {Reviews{number(), m.text("repo")}};
  return {CommentCode{number(), m.value("file"), *m.u32("line"), m.value("body"),
                      m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::pr {

void run(PrArgs) { throw Error("this command is not available yet"); }

}  // namespace quarn::commands::pr
