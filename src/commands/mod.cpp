#include "commands/mod.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "output/output.hpp"
#include "utf8/utf8.hpp"

namespace quarn {
namespace {

constexpr const char* kVersion = "quarn 0.1.0";
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Each group in the order of the help and of the dispatcher.
template <typename Args>
cli::Command group(std::string name, std::string about) {
  cli::Command cmd;
  cmd.name = std::move(name);
  cmd = Args::augment_args(std::move(cmd));
  cmd.about = std::move(about);
  return cmd;
}

// Usage lines say SUBCOMMAND (not "[SUBCOMMAND]"): every group needs one.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    auto pos = usage.find("[SUBCOMMAND]");
    if (pos != std::string::npos) usage.replace(pos, 12, "SUBCOMMAND");
    return usage;
  }
};

// The CLI11 application built from the grammar data, with the links back from
// each CLI11 command and option to the data that declared it.
class Parser {
 public:
  explicit Parser(const cli::Command& root) : formatter_(std::make_shared<Formatter>()) {
    app_.name("quarn");
    app_.description(root.about);
    app_.formatter(formatter_);
    app_.set_version_flag("-V,--version", kVersion);
    build(app_, root, true);
  }

  ParseOutcome parse(const std::vector<std::string>& args) {
    ParseOutcome out;
    for (const auto& a : args) {
      if (!utf8::is_valid(a)) {
        return usage_error(&app_, "invalid UTF-8 was detected in one or more arguments");
      }
    }
    // Read in order, the first argument without its place is the error, even
    // where help or the version is asked for after it.
    if (auto misfit = cli::first_misfit(*nodes_.at(&app_).data, args)) {
      return usage_error(app_at(misfit->path), misfit->message());
    }

    const std::vector<std::string> prepared = split_empty_values(args);
    std::vector<const char*> argv;
    argv.push_back("quarn");
    for (const auto& a : prepared) argv.push_back(a.c_str());
    rejected_.clear();
    try {
      app_.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
      const CLI::App* at = deepest();
      return {ParseOutcome::Kind::Help, help_text(at), {}, {}};
    } catch (const CLI::CallForAllHelp&) {
      const CLI::App* at = deepest();
      return {ParseOutcome::Kind::Help, help_text(at), {}, {}};
    } catch (const CLI::CallForVersion&) {
      return {ParseOutcome::Kind::Help, std::string(kVersion) + "\n", {}, {}};
    } catch (const CLI::ParseError& e) {
      if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        if (auto missing = missing_text(deepest())) return usage_error(deepest(), *missing);
      }
      // A value refused by its check: the check's own text names the argument.
      if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr && !rejected_.empty()) {
        return usage_error(deepest(), rejected_);
      }
      return usage_error(deepest(), e.what());
    }

    const CLI::App* leaf = deepest();
    const Node& node = nodes_.at(leaf);

    if (node.is_help) {
      // `help [COMMAND...]` shows the help of the named command below the
      // help command's parent, on standard output.
      const CLI::App* target = leaf->get_parent();
      for (const auto& name : leaf->remaining()) {
        const CLI::App* next = subcommand_named(target, name);
        if (next == nullptr) {
          const cli::Command* data = nodes_.at(target).data;  // none for `help` itself
          // An option is named without any "=VALUE" given to it.
          const std::string word = name.starts_with("-") ? name.substr(0, name.find('=')) : name;
          cli::Misfit misfit;
          misfit.kind = cli::Misfit::Kind::UnknownSubcommand;
          misfit.argument = word;
          if (data != nullptr) misfit = cli::unknown_subcommand(*data, {}, word);
          return usage_error(target, misfit.message());
        }
        target = next;
      }
      return {ParseOutcome::Kind::Help, help_text(target), {}, {}};
    }
    if (node.is_group) {
      // A group given without its subcommand shows its help, as an error.
      return {ParseOutcome::Kind::Usage, help_text(leaf), {}, {}};
    }

    out.kind = ParseOutcome::Kind::Run;
    for (const CLI::App* at = leaf; at != &app_; at = at->get_parent()) {
      out.path.insert(out.path.begin(), at->get_name());
    }
    for (const auto& [arg, opt] : node.args) {
      if (arg->kind == cli::ArgKind::Flag) {
        out.matches.flags[arg->id] = opt->count() > 0;
      } else if (opt->count() > 0) {
        out.matches.values[arg->id] = opt->results().front();
      } else if (arg->default_value) {
        out.matches.values[arg->id] = *arg->default_value;
      }
    }
    out.matches.path.assign(out.path.begin() + 1, out.path.end());
    return out;
  }

 private:
  struct Node {
    const cli::Command* data = nullptr;
    bool is_group = false;
    bool is_help = false;
    std::vector<std::pair<const cli::Arg*, CLI::Option*>> args;
  };

  void build(CLI::App& app, const cli::Command& data, bool is_group) {
    Node node;
    node.data = &data;
    node.is_group = is_group || !data.subcommands.empty();
    for (const cli::Arg& arg : data.args) {
      CLI::Option* opt = add_arg(app, arg);
      node.args.emplace_back(&arg, opt);
    }
    nodes_[&app] = std::move(node);
    if (!data.subcommands.empty() || is_group) app.require_subcommand(0, 1);
    for (const cli::Command& sub : data.subcommands) {
      CLI::App* child = app.add_subcommand(sub.name, sub.about);
      child->formatter(formatter_);
      // Only the top level has groups below it; a command with subcommands is a group too.
      build(*child, sub, &app == &app_);
    }
    if (!data.subcommands.empty()) {
      CLI::App* help = app.add_subcommand("help", kHelpAbout);
      help->formatter(formatter_);
      help->allow_extras();  // the names of the command whose help to show
      Node h;
      h.is_help = true;
      nodes_[help] = std::move(h);
    }
  }

  CLI::Option* add_arg(CLI::App& app, const cli::Arg& arg) {
    CLI::Option* opt = nullptr;
    switch (arg.kind) {
      case cli::ArgKind::Positional:
        opt = app.add_option(arg.value_name, arg.help)->type_name("");
        break;
      case cli::ArgKind::Option: {
        opt = app.add_option("--" + arg.long_name, arg.help)->type_name(arg.value_name);
        break;
      }
      case cli::ArgKind::Flag: {
        opt = app.add_flag("--" + arg.long_name, arg.help);
        break;
      }
    }
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    if (arg.kind != cli::ArgKind::Flag) opt->expected(1);
    if (arg.required) opt->required();
    if (arg.default_value) opt->default_str(*arg.default_value);
    switch (arg.type) {
      case cli::ValueType::Text:
        break;
      case cli::ValueType::U32:
        opt->check(decimal_validator(arg, std::numeric_limits<std::uint32_t>::max(), "u32"));
        break;
      case cli::ValueType::Choice:
        opt->check(choice_validator(arg));
        opt->description(arg.help + " " + possible_values(arg));
        break;
    }
    return opt;
  }

  // The checks keep their message in rejected_ too: the parser's own error puts
  // the option's bare name before it.
  CLI::Validator decimal_validator(const cli::Arg& arg, std::uint64_t max, const std::string& what) {
    const std::string shown = cli::usage_name(arg);
    std::string* rejected = &rejected_;
    return CLI::Validator(
        [max, what, shown, rejected](std::string& value) -> std::string {
          if (cli::parse_decimal(value, max)) return {};
          *rejected = "invalid value '" + value + "' for '" + shown + "': expected a decimal " +
                      what + " (0 to " + std::to_string(max) + ")";
          return *rejected;
        },
        "");
  }

  // "[possible values: table, json]", as the help and the usage error show them.
  static std::string possible_values(const cli::Arg& arg) {
    std::string text = "[possible values: ";
    for (std::size_t i = 0; i < arg.choices.size(); ++i) text += (i ? ", " : "") + arg.choices[i];
    return text + "]";
  }

  CLI::Validator choice_validator(const cli::Arg& arg) {
    std::vector<std::string> choices = arg.choices;
    std::string shown = cli::usage_name(arg);
    std::string listed = possible_values(arg);
    std::string* rejected = &rejected_;
    return CLI::Validator(
        [choices, shown, listed, rejected](std::string& value) -> std::string {
          if (std::find(choices.begin(), choices.end(), value) != choices.end()) return {};
          std::string msg = "invalid value '" + value + "' for '" + shown + "'\n  " + listed;
          if (auto close = cli::similar(value, choices)) {
            msg += "\n\n  tip: a similar value exists: '" + *close + "'";
          }
          *rejected = msg;
          return msg;
        },
        "");
  }

  // The arguments with an option given the empty value with "=" (--title=)
  // split into "--title" and "": the parser would otherwise take the next
  // argument as its value. After "--" everything is a value and stays.
  static std::vector<std::string> split_empty_values(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    bool rest_are_values = false;
    for (const auto& a : args) {
      rest_are_values = rest_are_values || a == "--";
      if (!rest_are_values && a.starts_with("--") && a.find('=') == a.size() - 1) {
        out.push_back(a.substr(0, a.size() - 1));
        out.emplace_back();
        continue;
      }
      out.push_back(a);
    }
    return out;
  }

  // The subcommand of that name; nullptr when the command has none.
  static const CLI::App* subcommand_named(const CLI::App* at, const std::string& name) {
    for (const CLI::App* sub : at->get_subcommands({})) {
      if (sub->get_name() == name) return sub;
    }
    return nullptr;
  }

  // The command reached from the top level by these subcommand names.
  const CLI::App* app_at(const std::vector<std::string>& path) const {
    const CLI::App* at = &app_;
    for (const std::string& name : path) {
      if (const CLI::App* sub = subcommand_named(at, name)) at = sub;
    }
    return at;
  }

  // The first required argument of the command that was not given, named as
  // the usage shows it: "--deploy-ref <ref> is required", "TAG is required".
  std::optional<std::string> missing_text(const CLI::App* at) const {
    auto node = nodes_.find(at);
    if (node == nodes_.end()) return std::nullopt;
    for (const auto& [arg, opt] : node->second.args) {
      if (!arg->required || opt->count() > 0) continue;
      if (arg->kind == cli::ArgKind::Positional) return arg->value_name + " is required";
      return cli::usage_name(*arg) + " is required";
    }
    return std::nullopt;
  }

  const CLI::App* deepest() const {
    const CLI::App* at = &app_;
    for (;;) {
      auto subs = at->get_subcommands();
      if (subs.empty()) return at;
      at = subs.front();
    }
  }

  std::string full_name(const CLI::App* app) const {
    std::string name = app->get_name();
    for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
      name = p->get_name() + " " + name;
    }
    return name;
  }

  std::string help_text(const CLI::App* app) const {
    return formatter_->make_help(app, full_name(app), CLI::AppFormatMode::Normal);
  }

  ParseOutcome usage_error(const CLI::App* at, const std::string& message) const {
    std::string text = "error: " + message + "\n\n" + formatter_->make_usage(at, full_name(at)) +
                       "\nFor more information, try '--help'.\n";
    return {ParseOutcome::Kind::Usage, std::move(text), {}, {}};
  }

  CLI::App app_;
  std::shared_ptr<Formatter> formatter_;
  std::map<const CLI::App*, Node> nodes_;
  std::string rejected_;  // the message of the value check that failed last
};

template <typename Args>
Command make_record(const cli::Matches& matches) {
  return Command(std::in_place_type<Args>, Args::from_arg_matches_mut(matches));
}

// Builds the record of the group named by the first element of the path.
Command build_command(const std::string& name, const cli::Matches& m) {
  if (name == "auth") return make_record<AuthArgs>(m);
  if (name == "repo") return make_record<RepoArgs>(m);
  if (name == "pr") return make_record<PrArgs>(m);
  if (name == "issue") return make_record<IssueArgs>(m);
  if (name == "ci") return make_record<CiArgs>(m);
  if (name == "commit") return make_record<CommitArgs>(m);
  if (name == "branch") return make_record<BranchArgs>(m);
  if (name == "release") return make_record<ReleaseArgs>(m);
  if (name == "requirement") return make_record<RequirementArgs>(m);
  if (name == "deploy") return make_record<DeployArgs>(m);
  if (name == "agent") return make_record<AgentArgs>(m);
  if (name == "runner") return make_record<RunnerArgs>(m);
  if (name == "label") return make_record<LabelArgs>(m);
  if (name == "ssh-key") return make_record<SshKeyArgs>(m);
  if (name == "board") return make_record<BoardArgs>(m);
  return make_record<MilestoneArgs>(m);
}

}  // namespace

cli::Command Cli::command_tree() {
  cli::Command root;
  root.name = "quarn";
  root.about = "CLI for Quarn \u2014 a self-hosted code forge";
  root.subcommands = {
      group<AuthArgs>("auth", "Authenticate with an Quarn server"),
      group<RepoArgs>("repo", "Repository operations"),
      group<PrArgs>("pr", "Pull request operations"),
      group<IssueArgs>("issue", "Issue operations"),
      group<CiArgs>("ci", "CI pipeline operations"),
      group<CommitArgs>("commit", "Commit operations"),
      group<BranchArgs>("branch", "Branch operations"),
      group<ReleaseArgs>("release", "Release operations"),
      group<RequirementArgs>("requirement", "Manage requirements and traceability"),
      group<DeployArgs>("deploy", "Deployment operations"),
      group<AgentArgs>("agent", "AI agent operations"),
      group<RunnerArgs>("runner", "CI runner management"),
      group<LabelArgs>("label", "Label operations"),
      group<SshKeyArgs>("ssh-key", "SSH key management"),
      group<BoardArgs>("board", "Board operations"),
      group<MilestoneArgs>("milestone", "Milestone operations"),
  };
  return root;
}

ParseOutcome parse_arguments(const cli::Command& root, const std::vector<std::string>& args) {
  Parser parser(root);
  return parser.parse(args);
}

ParseOutcome parse_arguments(const std::vector<std::string>& args) {
  static const cli::Command tree = Cli::command_tree();
  return parse_arguments(tree, args);
}

Cli Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome outcome = parse_arguments(args);
  switch (outcome.kind) {
    case ParseOutcome::Kind::Help:
      output::print(outcome.text);
      std::exit(0);
    case ParseOutcome::Kind::Usage:
      // An error quotes words as typed: none of them may drive the terminal.
      output::eprint(output::safe(outcome.text));
      std::exit(2);
    case ParseOutcome::Kind::Run:
      break;
  }
  return Cli{build_command(outcome.path.front(), outcome.matches)};
}

namespace commands {

void run(Cli cli) {
  std::visit(
      [](auto&& args) {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, AuthArgs>) auth::run(std::move(args));
        else if constexpr (std::is_same_v<Args, RepoArgs>) repo::run(std::move(args));
        else if constexpr (std::is_same_v<Args, PrArgs>) pr::run(std::move(args));
        else if constexpr (std::is_same_v<Args, IssueArgs>) issue::run(std::move(args));
        else if constexpr (std::is_same_v<Args, CiArgs>) ci::run(std::move(args));
        else if constexpr (std::is_same_v<Args, CommitArgs>) commit::run(std::move(args));
        else if constexpr (std::is_same_v<Args, BranchArgs>) branch::run(std::move(args));
        else if constexpr (std::is_same_v<Args, ReleaseArgs>) release::run(std::move(args));
        else if constexpr (std::is_same_v<Args, RequirementArgs>) requirement::run(std::move(args));
        else if constexpr (std::is_same_v<Args, DeployArgs>) deploy::run(std::move(args));
        else if constexpr (std::is_same_v<Args, AgentArgs>) agent::run(std::move(args));
        else if constexpr (std::is_same_v<Args, RunnerArgs>) runner::run(std::move(args));
        else if constexpr (std::is_same_v<Args, LabelArgs>) label::run(std::move(args));
        else if constexpr (std::is_same_v<Args, SshKeyArgs>) ssh_key::run(std::move(args));
        else if constexpr (std::is_same_v<Args, BoardArgs>) board::run(std::move(args));
        else milestone::run(std::move(args));
      },
      std::move(cli.command));
}

}  // namespace commands
}  // namespace quarn
