#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/mod.hpp"
#include "support/grammar_cases.hpp"
#include "commands/repo.hpp"
#include "errors.hpp"

namespace quarn::commands::repo {
namespace {

using Kind = ParseOutcome::Kind;

using test::shown;

RepoCommand parsed(const std::vector<std::string>& args) {
  ParseOutcome out = parse_arguments(args);
  EXPECT_EQ(out.kind, Kind::Run) << out.text;
  EXPECT_EQ(out.path.front(), "repo");
  return RepoArgs::from_arg_matches_mut(out.matches).command;
}

TEST(RepoGrammar, ViewTakesAnOptionalRepository) {
  auto v = std::get<View>(parsed({"repo", "view"}));
  EXPECT_EQ(v.repo, std::nullopt);
  v = std::get<View>(parsed({"repo", "view", "acme/widgets"}));
  EXPECT_EQ(v.repo, "acme/widgets");
  v = std::get<View>(parsed({"repo", "view", ""}));
  EXPECT_EQ(v.repo, "");
}

TEST(RepoGrammar, CreateFillsItsDefaults) {
  auto c = std::get<Create>(parsed({"repo", "create", "--name", "w"}));
  EXPECT_EQ(c.name, "w");
  EXPECT_EQ(c.org, std::nullopt);
  EXPECT_EQ(c.description, "");
  EXPECT_EQ(c.visibility, "private");

  c = std::get<Create>(parsed({"repo", "create", "--visibility", "weird", "--org", "", "--name",
                               "w", "--description", "A thing"}));
  EXPECT_EQ(c.org, "");
  EXPECT_EQ(c.description, "A thing");
  EXPECT_EQ(c.visibility, "weird");  // passed on to the server unchecked
}

TEST(RepoGrammar, CloneTakesRepositoryAndOptionalFolder) {
  auto c = std::get<Clone>(parsed({"repo", "clone", "acme/widgets"}));
  EXPECT_EQ(c.repo, "acme/widgets");
  EXPECT_EQ(c.dir, std::nullopt);
  c = std::get<Clone>(parsed({"repo", "clone", "acme/widgets", "here"}));
  EXPECT_EQ(c.dir, "here");
}

TEST(RepoGrammar, SetDefaultTakesTheRepositoryUnchecked) {
  auto s = std::get<SetDefault>(parsed({"repo", "set-default", "acme"}));
  EXPECT_EQ(s.repo, "acme");
}

TEST(RepoGrammar, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::vector<std::string> contains;
  };
  const std::vector<Case> cases = {
      {{"repo"},
       Kind::Usage,
       {"Repository operations", "view", "Show repository details", "create",
        "Create a new repository", "clone", "Clone a repository via SSH", "set-default",
        "Set the default repository for commands"}},
      {{"repo", "--help"}, Kind::Help, {"Repository operations"}},
      {{"repo", "view", "--help"},
       Kind::Help,
       {"REPO", "Repository (org/repo), or detected from git remote"}},
      {{"repo", "create", "--help"},
       Kind::Help,
       {"--name NAME", "Repository name", "--org ORG",
        "Organization slug (defaults to org from default repo)", "--description DESCRIPTION",
        "Description", "--visibility VISIBILITY", "Visibility: private or public"}},
      {{"repo", "clone", "--help"}, Kind::Help, {"REPO", "DIR", "Local directory name"}},
      {{"repo", "set-default", "--help"}, Kind::Help, {"REPO", "Repository (org/repo)"}},
      {{"repo", "create"}, Kind::Usage, {"error:", "--name"}},
      {{"repo", "clone"}, Kind::Usage, {"error:"}},
      {{"repo", "set-default"}, Kind::Usage, {"error:"}},
      {{"repo", "view", "a/b", "c"}, Kind::Usage, {"error:"}},
      {{"repo", "clone", "a/b", "d", "e"}, Kind::Usage, {"error:"}},
      {{"repo", "create", "--name", "a", "-n", "b"}, Kind::Usage, {"error:"}},
      {{"repo", "frob"}, Kind::Usage, {"error:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    ParseOutcome out = parse_arguments(c.args);
    EXPECT_EQ(out.kind, c.kind);
    for (const auto& piece : c.contains) {
      EXPECT_NE(out.text.find(piece), std::string::npos) << piece << "\n" << out.text;
    }
  }
}

TEST(RepoGrammar, SubcommandsInOrder) {
  const std::string help = parse_arguments({"repo", "--help"}).text;
  const auto view = help.find("view");
  const auto create = help.find("create");
  const auto clone = help.find("clone");
  const auto set_default = help.find("set-default");
  ASSERT_NE(set_default, std::string::npos) << help;
  EXPECT_LT(view, create);
  EXPECT_LT(create, clone);
  EXPECT_LT(clone, set_default);
}

TEST(RepoRecord, DecodesTheReplyText) {
  struct Case {
    std::string text;
    Repo repo;
  };
  const std::vector<Case> cases = {
      {R"({})", {}},
      {R"({"other":{"slug":[1,2]},"data":{"slug":"s"}})", {}},  // not unwrapped
      {R"({"name":"Widgets","slug":"widgets","description":"d","default_branch":"main",
           "visibility":"public","fork_count":-3,"inserted_at":"2024-01-02T03:04:05Z"})",
       {"Widgets", "widgets", "d", "main", "public", -3, "2024-01-02T03:04:05Z"}},
      {R"({"slug":null,"fork_count":null,"description":""})",
       {std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"fork_count":9223372036854775807})",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        9223372036854775807LL, std::nullopt}},
      {R"(["n","s",null,"",null,0,null])", {"n", "s", std::nullopt, "", std::nullopt, 0,
                                           std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Repo r = decode_repo(c.text);
    EXPECT_EQ(r.name, c.repo.name);
    EXPECT_EQ(r.slug, c.repo.slug);
    EXPECT_EQ(r.description, c.repo.description);
    EXPECT_EQ(r.default_branch, c.repo.default_branch);
    EXPECT_EQ(r.visibility, c.repo.visibility);
    EXPECT_EQ(r.fork_count, c.repo.fork_count);
    EXPECT_EQ(r.inserted_at, c.repo.inserted_at);
  }
}

TEST(RepoRecord, RejectsWhatIsNotARepo) {
  struct Case {
    std::string text;
    std::string message;  // after "HTTP error: error decoding response body: "; "" = decodes
  };
  const std::vector<Case> cases = {
      {R"({"slug":"a","slug":"b"})", "duplicate field `slug` at line 1 column 18"},
      {R"({"slug":"a","x":1,"x":2})", ""},  // undeclared members may repeat
      {R"({"fork_count":2.5})", "invalid type: floating point `2.5`, expected i64 at line 1 column 17"},
      {R"({"fork_count":2.0})", "invalid type: floating point `2.0`, expected i64 at line 1 column 17"},
      {R"({"fork_count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {R"({"fork_count":"3"})", "invalid type: string \"3\", expected i64 at line 1 column 17"},
      {R"({"name":3})", "invalid type: integer `3`, expected a string at line 1 column 9"},
      {R"({"visibility":true})", "invalid type: boolean `true`, expected a string at line 1 column 18"},
      {R"(["n","s",null,"",null,0])", "invalid length 6, expected struct Repo with 7 elements at line 1 column 24"},
      {R"(["n","s",null,"",null,0,null,1])", "invalid length 8, expected fewer elements in array at line 1 column 31"},
      {R"(null)", "invalid type: null, expected struct Repo at line 1 column 4"},
      {R"("repo")", "invalid type: string \"repo\", expected struct Repo at line 1 column 6"},
      {"", "*"},  // not JSON at all: the reader's own words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.message.empty()) {
      EXPECT_NO_THROW(decode_repo(c.text));
      continue;
    }
    try {
      decode_repo(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind(), ApiError::Kind::Http);
      const std::string prefix = "HTTP error: error decoding response body: ";
      if (c.message == "*") {
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), prefix + c.message);
      }
    }
  }
}

TEST(RepoView, DetailLines) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {R"({"name":"n","slug":"s"})", {}},
      {R"({"description":"","default_branch":"","visibility":""})",
       {{"Default branch", ""}, {"Visibility", ""}}},
      {R"({"inserted_at":"2024-05-06T07:08:09.123Z","fork_count":0,"visibility":"private",
           "default_branch":"main","description":"Widgets"})",
       {{"Description", "Widgets"},
        {"Default branch", "main"},
        {"Visibility", "private"},
        {"Forks", "0"},
        {"Created", "2024-05-06 07:08:09"}}},
      {R"({"fork_count":-9223372036854775808,"inserted_at":"2024"})",
       {{"Forks", "-9223372036854775808"}, {"Created", "2024"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail_lines(decode_repo(c.text)), c.lines);
  }
}

TEST(RepoCreate, SlugChain) {
  struct Case {
    std::string reply;
    std::string slug;
  };
  const std::vector<Case> cases = {
      {R"({"slug":"s"})", "s"},
      {R"({"slug":""})", ""},
      {R"({"data":{"slug":"s"}})", "s"},
      {R"({"slug":null,"data":{"slug":"s"}})", "NAME"},  // first present decides
      {R"({"slug":5,"data":{"slug":"s"}})", "NAME"},
      {R"({"data":{"slug":7}})", "NAME"},
      {R"({"data":"x"})", "NAME"},
      {R"({"id":1})", "NAME"},
      {R"({})", "NAME"},
      {R"([])", "NAME"},
      {R"("slug")", "NAME"},
      {R"(null)", "NAME"},
      {R"({"repo":{"slug":"nested"}})", "NAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(created_slug(json::Document::from_body(c.reply), "NAME"), c.slug);
  }
}

TEST(RepoCreate, WebLinkDropsTrailingSlashes) {
  EXPECT_EQ(web_link("https://f.example", "acme", "w"), "https://f.example/acme/w");
  EXPECT_EQ(web_link("https://f.example//", "acme", "w"), "https://f.example/acme/w");
  EXPECT_EQ(web_link("https://f.example/forge/", "acme", ""), "https://f.example/forge/acme/");
  EXPECT_EQ(web_link("https://f.example", "", "w"), "https://f.example//w");
  EXPECT_EQ(web_link("https://f.example", "a/b?c", "x y#\u00e9"),
            "https://f.example/a%2Fb%3Fc/x%20y%23%C3%A9");
  EXPECT_EQ(web_link("https://f.example", "acme", ".."), "https://f.example/acme/..");
}

TEST(RepoClone, HostOfTheServerUrl) {
  struct Case {
    std::string url;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"https://forge.example.com", "forge.example.com"},
      {"https://Forge.Example.COM:8443/some/path/", "forge.example.com"},
      {"http://user:secret@forge.example.com:3000/x?y#z", "forge.example.com"},
      {"http://127.0.0.1:4000", "127.0.0.1"},
      {"http://[::1]:4000/", "[::1]"},
      {"https://[2001:DB8::1]", "[2001:db8::1]"},
      {"ssh://git@h.example:22/x", "h.example"},
      {"file:///srv/forge", "localhost"},
      {"mailto:someone@example.com", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(server_host(c.url), c.host);
  }
}

TEST(RepoClone, UnparsableServerUrlFails) {
  for (const std::string& url : std::vector<std::string>{
           "", "forge.example.com", "http://", "http://[::1", "http://a b/", "http://h:99999/",
           // libcurl would read the first up to its NUL, as "http://h:1".
           std::string("http://h:1\0.example.org", 23), "http://h\xc2\x85x/", "http://h/\x1b"}) {
    SCOPED_TRACE(url);
    try {
      server_host(url);
      ADD_FAILURE() << "parsed";
    } catch (const ApiError&) {
      ADD_FAILURE() << "not an API error";
    } catch (const ConfigError&) {
      ADD_FAILURE() << "not a configuration error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("invalid server URL: ", 0), 0u) << e.what();
    }
  }
}

TEST(RepoClone, AddressFolderAndCommandLine) {
  struct Case {
    std::string repo;
    std::optional<std::string> dir;
    std::string address;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"acme/widgets", std::nullopt, "git@h:acme/widgets.git", "widgets"},
      {"acme/widgets", "here", "git@h:acme/widgets.git", "here"},
      {"acme/widgets", "", "git@h:acme/widgets.git", ""},
      {"widgets", std::nullopt, "git@h:widgets.git", "widgets"},
      {"acme/", std::nullopt, "git@h:acme/.git", ""},
      {"a/b/c", std::nullopt, "git@h:a/b/c.git", "c"},
      {"acme/repo.git", std::nullopt, "git@h:acme/repo.git.git", "repo.git"},
      {"acme/--upload-pack=x", std::nullopt, "git@h:acme/--upload-pack=x.git",
       "--upload-pack=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    const std::string address = clone_address("h", c.repo);
    const std::string folder = clone_dir(c.repo, c.dir);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(folder, c.folder);
    // Whatever the folder or address look like, git reads them as operands.
    EXPECT_EQ(clone_argv(address, folder),
              (std::vector<std::string>{"git", "clone", "--", c.address, c.folder}));
  }
}

TEST(RepoClone, FailureTexts) {
  struct Case {
    process::ExitStatus status;
    std::string text;
  };
  std::vector<Case> cases(3);
  cases[0].status.exited = true;
  cases[0].status.code = 128;
  cases[0].text = "git clone exited with status exit status: 128";
  cases[1].status.signal = SIGKILL;
  cases[1].text = "git clone exited with status signal: 9 (SIGKILL)";
  cases[2].status.signal = SIGSEGV;
  cases[2].status.core_dumped = true;
  cases[2].text = "git clone exited with status signal: 11 (SIGSEGV) (core dumped)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clone_failure_text(c.status), c.text);
  }
}

}  // namespace
}  // namespace quarn::commands::repo
