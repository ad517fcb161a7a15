#include "commands/label.hpp"

#include "errors.hpp"

namespace quarn {

namespace {
const char* const kRepoHelp = "Repository (org/repo)";
}  // namespace

cli::Command LabelArgs::augment_args(cli::Command cmd) {
  cmd.subcommands = {
      {"list", "List labels for a repository",
       {cli::optional_positional("repo", "REPO", kRepoHelp)}, {}},
      {"create", "Create a new label",
       {cli::option("name", "NAME", "Label name").require(),
        cli::option("color", "COLOR", "Label color (hex, e.g. \"#ff0000\")")
            .with_default(commands::label::kDefaultColor),
        cli::option("description", "DESCRIPTION", "Label description"),
        cli::option("repo", "REPO", kRepoHelp)},
       {}},
      {"add", "Add a label to an issue",
       {cli::option("issue", "ISSUE", "Issue number").as_u32().require(),
        cli::option("name", "NAME", "Label name").require(),
        cli::option("repo", "REPO", kRepoHelp)},
       {}},
      {"remove", "Remove a label from an issue",
       {cli::option("issue", "ISSUE", "Issue number").as_u32().require(),
        cli::option("name", "NAME", "Label name").require(),
        cli::option("repo", "REPO", kRepoHelp)},
       {}},
  };
  return cmd;
}

LabelArgs LabelArgs::from_arg_matches_mut(const cli::Matches& m) {
  using namespace commands::label;
  const std::string& sub = m.path.at(0);
  if (sub == "list") return {List{m.text("repo")}};
  if (sub == "create") {
    return {Create{m.value("name"), m.value("color"), m.text("description"), m.text("repo")}};
  }
  if (sub == "add") return {Add{*m.u32("issue"), m.value("name"), m.text("repo")}};
  return {Remove{*m.u32("issue"), m.value("name"), m.text("repo")}};
}

}  // namespace quarn

namespace quarn::commands::label {

void run(LabelArgs) { throw Error("label is not available yet"); }

}  // namespace quarn::commands::label
