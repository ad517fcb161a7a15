#include "commands/issue.hpp"

#include <string>

#include "errors.hpp"

namespace quarn {
namespace {

cli::Arg repo_option() { return cli::option("repo", "REPO", "Repository (org/repo)"); }
cli::Arg repo_positional() {
  return cli::optional_positional("repo", "REPO", "Repository (org/repo)");
}
cli::Arg number_arg() { return cli::positional("number", "NUMBER", "Issue number").as_u32(); }

}  // namespace

cli::Command IssueArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list",
       "List issues",
       {repo_positional(),
        cli::option("state", "STATE", "Filter by state: open, closed, all").with_default("open"),
        cli::option("limit", "LIMIT", "Maximum results").with_default("30").as_u32()},
       {}},
      {"view", "View an issue", {number_arg(), repo_option()}, {}},
      {"create",
       "Create an issue",
       {repo_option(), cli::option("title", "TITLE", "Issue title").require(),
        cli::option("body", "BODY", "Issue body/description").with_default("")},
       {}},
      {"close", "Close an issue", {number_arg(), repo_option()}, {}},
      {"reopen", "Reopen a closed issue", {number_arg(), repo_option()}, {}},
      {"edit",
       "Edit an issue's title or body",
       {number_arg(), repo_option(), cli::option("title", "TITLE", "New title"),
        cli::option("body", "BODY", "New body")},
       {}},
      {"comment",
       "Add a comment to an issue",
       {number_arg(), cli::option("body", "BODY", "Comment body").require(), repo_option()},
       {}},
      {"comments", "List comments on an issue", {number_arg(), repo_option()}, {}},
      {"milestones", "List milestones", {repo_positional()}, {}},
      {"create-milestone",
       "Create a milestone",
       {cli::option("title", "TITLE", "Milestone title").require(),
        cli::option("description", "DESCRIPTION", "Description"),
        cli::option("due_date", "DUE_DATE", "Due date (YYYY-MM-DD)"), repo_option()},
       {}},
      {"assign",
       "Assign a user to an issue",
       {number_arg(), cli::option("user_id", "USER_ID", "User ID to assign").require(),
        repo_option()},
       {}},
      {"unassign",
       "Remove an assignee from an issue",
       {number_arg(), cli::option("user_id", "USER_ID", "User ID to remove").require(),
        repo_option()},
       {}},
  };
  return cmd;
}

IssueArgs IssueArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::issue;
  const std::string& sub = m.path.at(0);
  auto number = [&] { return *m.u32("number"); };
  if (sub == "list") return {List{m.text("repo"), m.value("state"), *m.u32("limit")}};
  if (sub == "view") return {View{number(), m.text("repo")}};
  if (sub == "create") return {Create{m.text("repo"), m.value("title"), m.value("body")}};
  if (sub == "close") return {Close{number(), m.text("repo")}};
  if (sub == "reopen") return {Reopen{number(), m.text("repo")}};
  if (sub == "edit") return {Edit{number(), m.text("repo"), m.text("title"), m.text("body")}};
  if (sub == "comment") return {Comment{number(), m.value("body"), m.text("repo")}};
  if (sub == "comments") return {Comments{number(), m.text("repo")}};
  if (sub == "milestones") return {Milestones{m.text("repo")}};
  if (sub == "create-milestone") {
    return {CreateMilestone{m.value("title"), m.text("description"), m.text("due_date"),
                            m.text("repo")}};
  }
  if (sub == "assign") return {Assign{number(), m.value("user_id"), m.text("repo")}};
  return {Unassign{number(), m.value("user_id"), m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::issue {

void run(IssueArgs) { throw Error("this command is not available yet"); }

}  // namespace quarn::commands::issue
