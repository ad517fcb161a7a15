#include "runner/workspace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.hpp"
#include "process/process.hpp"
#include "runner_support.hpp"

namespace quarn::runner::workspace {
namespace {

using test::TempDir;

std::string sh(const std::string& script, const fs::path& cwd) {
  process::Options o;
  o.argv = {"/bin/sh", "-c", script};
  o.cwd = cwd;
  process::Result r = process::run(o);
  if (!r.status.success()) throw std::runtime_error(script + ": " + r.err);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A bare repository acme/widgets.git with two commits.
struct Origin {
  TempDir dir;
  std::string url;
  std::string first, second;
  Origin() {
    const std::string g = "git -c user.name=t -c user.email=t@example.test -c init.defaultBranch=main ";
    sh(g + "init -q --bare repos/acme/widgets.git && " + g + "init -q src && cd src && echo one > f && " + g +
           "add f && " + g + "commit -qm one && echo two > f && " + g + "commit -qam two && " + g +
           "push -q ../repos/acme/widgets.git HEAD:main",
       dir.path);
    first = sh("git rev-parse HEAD~1", dir.path / "src");
    second = sh("git rev-parse HEAD", dir.path / "src");
    url = "file://" + (dir.path / "repos/acme/widgets.git").string();
  }
  std::string head_of(const fs::path& ws) const { return sh("git rev-parse HEAD", ws); }
};

TEST(RepoName, FromTheCloneUrl) {
  struct Case {
    std::string url;
    std::string owner, repo;  // empty owner: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://forge.test/acme/widgets.git", "acme", "widgets", ""},
      {"git@forge.test:acme/widgets.git", "acme", "widgets", ""},
      {"https://forge.test/group/acme/widgets", "acme", "widgets", ""},
      {"https://forge.test/acme/widgets.git.git", "acme", "widgets", ""},
      {"http://host.docker.internal:3000/acme/widgets.git", "acme", "widgets", ""},
      {"file:///srv/x/../acme/widgets", "acme", "widgets", ""},
      {"acme/widgets", "acme", "widgets", ""},
      {"widgets.git", "", "", "cannot parse repo URL: widgets.git"},
      {"https://forge.test/widgets", "", "", "cannot parse repo URL: https://forge.test/widgets"},
      {"git@h:../widgets", "", "", "unsafe repository path in clone URL: git@h:../widgets"},
      {"git@h:acme/..", "", "", "unsafe repository path in clone URL: git@h:acme/.."},
      {"git@h:/widgets", "", "", "unsafe repository path in clone URL: git@h:/widgets"},
      {"git@h:acme/.", "", "", "unsafe repository path in clone URL: git@h:acme/."},
      {"git@h:acme/a:b", "", "", "unsafe repository path in clone URL: git@h:acme/a:b"},
      {"git@h:acme//", "", "", "unsafe repository path in clone URL: git@h:acme//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.error.empty()) {
      const RepoName n = repo_name(c.url);
      EXPECT_EQ(n.owner, c.owner);
      EXPECT_EQ(n.repo, c.repo);
    } else {
      try {
        repo_name(c.url);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  EXPECT_THROW(repo_name("https://[oops/acme/widgets"), Error);
}

TEST(FetchUrl, HostAliasBecomesLoopback) {
  EXPECT_EQ(fetch_url("http://host.docker.internal:3000/acme/w.git"), "http://127.0.0.1:3000/acme/w.git");
  EXPECT_EQ(fetch_url("git@forge.test:acme/w.git"), "git@forge.test:acme/w.git");
}

TEST(Prepare, ClonesThenFetchesIntoTheSlotsWorkspace) {
  Origin origin;
  TempDir work;
  const fs::path ws = prepare(work.path, origin.url, origin.first, 2);
  EXPECT_EQ(ws, work.path / "acme" / "widgets" / "2");
  EXPECT_EQ(origin.head_of(ws), origin.first);
  test::write_file(ws / "f", "changed by the last job\n");
  // The next job of the slot updates the same working copy.
  EXPECT_EQ(prepare(work.path, origin.url, origin.second, 2), ws);
  EXPECT_EQ(origin.head_of(ws), origin.second);
  EXPECT_EQ(test::read_file(ws / "f"), "two\n");
  // Another slot has its own.
  EXPECT_EQ(prepare(work.path, origin.url, origin.second, 3), work.path / "acme" / "widgets" / "3");
}

TEST(Prepare, FailedGitStepsAndRefusedValuesFailThePreparation) {
  Origin origin;
  TempDir work;
  struct Case {
    std::string name, url, sha, error_start;
  };
  const std::vector<Case> cases = {
      {"unknown commit", origin.url, std::string(40, 'a'), "git checkout failed: "},
      {"SHA that is an option", origin.url, "--orphan", "invalid commit SHA: --orphan"},
      {"SHA that is a name", origin.url, "main", "invalid commit SHA: main"},
      {"missing repository", "file://" + (origin.dir.path / "repos/acme/none.git").string(), origin.first,
       "git clone failed: "},
      {"URL that is an option", "--upload-pack=touch " + (work.path / "pwned").string() + ":acme/evil",
       origin.first, "git clone failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      prepare(work.path, c.url, c.sha, 1);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error_start)) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(work.path / "pwned"));
}

TEST(Prepare, RelativeWorkDirGivesAnAbsoluteWorkspace) {
  Origin origin;
  const fs::path rel = fs::relative(origin.dir.path / "work", fs::current_path());
  const fs::path ws = prepare(rel, origin.url, origin.first, 1);
  EXPECT_TRUE(ws.is_absolute());
  EXPECT_EQ(ws, origin.dir.path / "work" / "acme" / "widgets" / "1");
  EXPECT_EQ(origin.head_of(ws), origin.first);
}

TEST(Scratch, EmptyFolderOfTheSlotRemovedAfterwards) {
  TempDir work;
  fs::path ws = prepare_scratch(work.path, 4);
  EXPECT_EQ(ws, work.path / ".scratch" / "4");
  test::write_file(ws / "left", "x");
  ws = prepare_scratch(work.path, 4);
  EXPECT_TRUE(fs::is_empty(ws));
  cleanup(work.path, ws);
  EXPECT_FALSE(fs::exists(ws));
}

TEST(Cleanup, OnlyInsideTheWorkDirectory) {
  TempDir work, other;
  test::write_file(other.path / "keep", "x");
  std::string err = test::capture_stderr([&] { cleanup(work.path, other.path); });
  EXPECT_TRUE(fs::exists(other.path / "keep"));
  EXPECT_EQ(err, "warning: not cleaning workspace " + other.path.string() +
                     ": it lies outside the work directory\n");
  err = test::capture_stderr([&] { cleanup(work.path, work.path / "a" / ".." / ".." / other.path.filename()); });
  EXPECT_TRUE(fs::exists(other.path / "keep"));
  err = test::capture_stderr([&] { cleanup(work.path, work.path / "missing"); });
  EXPECT_EQ(err, "");
  err = test::capture_stderr([&] { cleanup(work.path, work.path); });
  EXPECT_TRUE(fs::exists(work.path));
}

// Workspace paths hold the owner and repository names of the server's clone URL.
TEST(Cleanup, WarningShowsThePathFiltered) {
  TempDir work, other;
  const std::string err = test::capture_stderr([&] { cleanup(work.path, other.path / "ev\x1b[2Jil"); });
  EXPECT_EQ(err, "warning: not cleaning workspace " + other.path.string() +
                     "/ev^[[2Jil: it lies outside the work directory\n");
}

}  // namespace
}  // namespace quarn::runner::workspace
