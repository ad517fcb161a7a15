#include "runner/workspace.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "process/process.hpp"
#include "runner_support.hpp"
#include "support/dead_fuse.hpp"
#include "support/forked.hpp"
#include "support/mounts.hpp"

namespace quarn::runner::workspace {
namespace {

using test::TempDir;

// No configuration file of the runner's lies in the work folder.
const fs::path kNoConfig;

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
      // The runner's own names at the root of its work folder are no owner; other dot names are.
      {"https://forge.test/.github/ci.git", ".github", "ci", ""},
      {"https://forge.test/.jobs/widgets.git", "", "",
       "cannot use clone URL https://forge.test/.jobs/widgets.git: its owner .jobs is a name the runner keeps "
       "for itself"},
      {"git@h:.scratch/widgets", "", "",
       "cannot use clone URL git@h:.scratch/widgets: its owner .scratch is a name the runner keeps for itself"},
      {"git@h:.quarn-work/widgets", "", "",
       "cannot use clone URL git@h:.quarn-work/widgets: its owner .quarn-work is a name the runner keeps for "
       "itself"},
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
      {"owner that is one of the runner's own folders", "file:///srv/.scratch/widgets.git", origin.first,
       "cannot use clone URL "},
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
  EXPECT_FALSE(fs::exists(work.path / ".scratch"));
}

// A relative work folder would be taken from whatever folder the runner
// runs in: every use refuses it, and nothing is made or changed there.
TEST(WorkDir, ARelativeOneIsRefusedByEveryUse) {
  Origin origin;
  TempDir cwd;
  test::write_file(cwd.path / "work" / "acme" / "widgets" / "1.left-0123456789abcdef" / "f", "x");
  const std::string before = test::tree_state(cwd.path);
  const fs::path was = fs::current_path();
  fs::current_path(cwd.path);
  const fs::path rel = "work";
  const std::vector<std::pair<std::string, std::function<void()>>> uses = {
      {"prepare", [&] { prepare(rel, origin.url, origin.first, 1); }},
      {"prepare_scratch", [&] { prepare_scratch(rel, 1); }},
      {"make_job_folder", [&] { make_job_folder(rel); }},
      {"mark_container_use", [&] { mark_container_use(rel, "acme/widgets/1"); }},
      {"check_work_dir", [&] { check_work_dir(rel, kNoConfig); }},
      {"lock_work_dir", [&] { lock_work_dir(rel, kNoConfig); }},
  };
  for (const auto& [name, use] : uses) {
    SCOPED_TRACE(name);
    try {
      use();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "the work directory work is not an absolute path");
    }
  }
  EXPECT_TRUE(list_leftovers(rel).folders.empty());
  EXPECT_EQ(test::capture_stderr([&] { cleanup(rel, "acme/widgets/1.left-0123456789abcdef"); }),
            "warning: failed to clean workspace acme/widgets/1.left-0123456789abcdef: the work directory work is "
            "not an absolute path\n");
  EXPECT_EQ(test::capture_stderr([&] { cleanup(rel, ".jobs/0123456789abcdef"); }),
            "warning: failed to clean job folder .jobs/0123456789abcdef: the work directory work is not an absolute "
            "path\n");
  fs::current_path(was);
  EXPECT_EQ(test::tree_state(cwd.path), before);
}

// Shell commands that lay out a work folder, run in it.
struct Layout {
  std::string name;
  std::string make;   // empty with `missing`
  std::string entry;  // the entry the refusal names; empty: the folder is taken
  bool missing = false;
  std::string config{};  // the runner's configuration file, below the work folder; empty: none there
  bool mounted = false;  // the work folder is the root of a file system (a bind mount of itself)
};

// The configuration file of a layout, as check_work_dir and lock_work_dir get it.
fs::path config_of(const Layout& row, const fs::path& work) {
  return row.config.empty() ? kNoConfig : work / row.config;
}

// What a runner may take as its work folder: a new one, an empty one (a
// lost+found counts as nothing), one that a runner marked whatever a job left
// in it, and one laid out only as a runner lays out its own (what an earlier
// build left, which made no mark). Looking changes nothing; taking it marks
// it and changes nothing else.
TEST(WorkDir, ANewEmptyOrRunnersFolderIsTakenAndMarked) {
  const std::vector<Layout> rows = {
      {"missing", "", "", true},
      {"empty", "true", ""},
      {"the root of a file system (its lost+found counts as nothing, whatever fsck put in it)",
       "mkdir lost+found && echo x > 'lost+found/#12'", "", false, "", true},
      {"the runner's configuration in it, and what an interrupted save of it left",
       "echo '{}' > config.json && echo '{}' > .config.json.Ab12Cd && chmod 600 config.json .config.json.Ab12Cd && "
       "mkdir -p acme/widgets/1",
       "", false, "config.json"},
      {"the runner's configuration deeper in it", "mkdir -p etc && echo '{}' > etc/runner.json", "", false,
       "etc/runner.json"},
      {"the runner's configuration as a link in it", "mkdir ../conf && echo '{}' > ../conf/rc.json && "
       "ln -s ../conf/rc.json rc.json", "", false, "rc.json"},
      {"an earlier runner's",
       "mkdir -p .jobs/0123456789abcdef/docker .scratch/1-0123456789abcdef acme/widgets/1/src acme/widgets/1/.git "
       "acme/widgets/2.left-0123456789abcdef/d .github/ci/12 acme/empty-repo owner-without-repos && "
       "touch acme/widgets/1.container acme/widgets/.since-00112233445566ff acme/widgets/3.container.left-0123456789abcdef .quarn-log-Ab12Cd && "
       "ln -s /etc acme/widgets/1/a-link && ln -s /etc .scratch/1-0123456789abcdef/l && chmod 500 acme/widgets/1",
       ""},
      {"marked, with what jobs left in it",
       "echo x > .quarn-work && ln -s usr/bin bin && echo x > notes.txt && mkdir -p acme/widgets/img.left-overs.jpg",
       ""},
  };
  for (const Layout& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path work = dir.path / "deeper" / "work";
    std::optional<test::BindMount> mount;
    if (!row.missing) {
      fs::create_directories(work);
      if (row.mounted) {
        mount.emplace(work, work);
        if (!mount->why().empty()) {
          std::printf("skipped the row: %s\n", mount->why().c_str());
          continue;
        }
      }
      sh(row.make, work);
    }
    const fs::path config = config_of(row, work);
    const std::string before = test::tree_state(dir.path);
    EXPECT_NO_THROW(check_work_dir(work, config));
    EXPECT_EQ(test::tree_state(dir.path), before);
    const bool was_marked = fs::exists(work / ".quarn-work");
    {
      const io::Fd lock = lock_work_dir(work, config);
      EXPECT_TRUE(lock);
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work / ".quarn-work")));
    EXPECT_NO_THROW(check_work_dir(work, config));
    if (row.missing) {
      EXPECT_EQ(fs::symlink_status(work).permissions(), fs::perms::owner_all);
      fs::remove(work / ".quarn-work");
      EXPECT_TRUE(fs::is_empty(work));
      continue;
    }
    if (!was_marked) fs::remove(work / ".quarn-work");
    EXPECT_EQ(test::tree_state(dir.path), before);
    sh("chmod -R u+rwx .", work);
    // Taken only with the very configuration: the same file is no runner's
    // beside another one.
    if (!row.config.empty()) {
      EXPECT_THROW(check_work_dir(work, dir.path / "other.json"), Error);
    }
  }
}

// Any other folder ("/", a home folder, a project folder) is refused by the
// look and by the start alike, naming what is not a runner's, and left as
// it was: nothing made, removed or opened up.
TEST(WorkDir, AFolderHoldingOtherFilesIsRefusedAndLeftAsItWas) {
  const std::vector<Layout> rows = {
      {"the admin's files",
       "mkdir -p usr/bin photos/2024 docs locked && ln -s usr/bin bin && ln -s ../docs photos/docs && "
       "echo x > usr/bin/tool && echo jpg > photos/2024/img.left-overs.jpg && echo x > locked/f && "
       "chmod 500 locked",
       "bin"},
      {"a file at the root", "mkdir .jobs && echo x > notes.txt", "notes.txt"},
      {"a link in place of .jobs", "ln -s /tmp .jobs", ".jobs"},
      {"a folder in place of the mark", "mkdir .quarn-work", ".quarn-work"},
      {"a file named as a lost+found", "echo x > lost+found", "lost+found"},
      {"a file in place of a repository", "mkdir acme && echo x > acme/widgets", "acme/widgets"},
      {"a link in place of an owner", "ln -s /tmp acme", "acme"},
      {"a file beside the workspaces that merely holds .left-",
       "mkdir -p acme/widgets/1 && echo jpg > acme/widgets/img.left-overs.jpg", "acme/widgets/img.left-overs.jpg"},
      {"a folder moved aside under another name", "mkdir -p acme/widgets/1.left-keep", "acme/widgets/1.left-keep"},
      // All-digit names that hold what no runner's clone holds.
      {"photos by date", "mkdir -p 2023/12/25 && echo jpg > 2023/12/25/IMG_0001.jpg", "2023/12/25"},
      {"backups by date", "mkdir -p backup/2024/1 && echo sql > backup/2024/1/db.sql", "backup/2024/1"},
      {"a slot with a leading zero", "mkdir -p acme/widgets/01", "acme/widgets/01"},
      {"slot 0", "mkdir -p acme/widgets/0", "acme/widgets/0"},
      {"a slot past the largest", "mkdir -p acme/widgets/4294967296", "acme/widgets/4294967296"},
      {"a container mark that is a folder", "mkdir -p acme/widgets/1.container", "acme/widgets/1.container"},
      // Links at the runner's places.
      {"the admin's link in place of a workspace", "mkdir -p acme/widgets docs && ln -s ../../docs acme/widgets/1",
       "acme/widgets/1"},
      {"a link in place of a workspace's .git", "mkdir -p acme/widgets/1 && ln -s /tmp acme/widgets/1/.git",
       "acme/widgets/1"},
      {"a link in place of a repository", "mkdir -p acme docs && ln -s ../docs acme/widgets", "acme/widgets"},
      {"a link named as a workspace moved aside",
       "mkdir -p acme/widgets docs && ln -s ../../docs acme/widgets/1.left-0123456789abcdef",
       "acme/widgets/1.left-0123456789abcdef"},
      {"a link in place of a container mark", "mkdir -p acme/widgets && ln -s /etc/hostname acme/widgets/1.container",
       "acme/widgets/1.container"},
      {"a link named as the clock's entry",
       "mkdir -p acme/widgets && ln -s /etc/hostname acme/widgets/.since-0123456789abcdef",
       "acme/widgets/.since-0123456789abcdef"},
      // A lost+found of a folder that is no file system's root.
      {"a plain folder holding a lost+found", "mkdir -p lost+found/deep && echo x > lost+found/deep/notes.txt",
       "lost+found"},
      // Files beside the runner's configuration that are not it.
      {"a file named as a save of the configuration, of another mode",
       "echo '{}' > config.json && chmod 600 config.json && echo x > .config.json.Ab12Cd && "
       "chmod 644 .config.json.Ab12Cd",
       ".config.json.Ab12Cd", false, "config.json"},
      {"a file named as a save of another file", "echo '{}' > config.json && echo x > .other.json.Ab12Cd && "
       "chmod 600 config.json .other.json.Ab12Cd", ".other.json.Ab12Cd", false, "config.json"},
  };
  for (const Layout& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir work;
    sh(row.make, work.path);
    const fs::path config = config_of(row, work.path);
    const std::string before = test::tree_state(work.path);
    const std::string error = "the work directory " + work.path.string() + " holds " + row.entry +
                              ", which is not a runner's: give a new or empty folder";
    for (const bool start : {false, true}) {
      try {
        if (start) {
          lock_work_dir(work.path, config);
        } else {
          check_work_dir(work.path, config);
        }
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), error);
      }
      EXPECT_EQ(test::tree_state(work.path), before);
    }
    sh("chmod -R u+rwx . 2>/dev/null || true", work.path);
  }
  // The root of the system is no runner's either (only looked at here).
  try {
    check_work_dir("/", kNoConfig);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("the work directory / holds ")) << e.what();
  }
}

// The runner's configuration file in its work folder where a job's folder
// goes (a repository whose owner or name is the file's) is neither removed
// nor moved: the job fails, the file stays as it was.
TEST(WorkDir, NoJobRemovesTheRunnersConfiguration) {
  Origin origin;
  sh("cp -r repos/acme repos/config.json", origin.dir.path);
  struct Case {
    std::string name;
    std::string config;  // below the work folder
    std::string url;
  };
  const std::vector<Case> cases = {
      {"in place of an owner's folder", "config.json",
       "file://" + (origin.dir.path / "repos" / "config.json" / "widgets.git").string()},
      {"in place of a repository's folder", "acme/widgets", origin.url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path config = work.path / c.config;
    test::write_file(config, "{\"runner_token\":\"rtok\"}");
    const io::Fd lock = lock_work_dir(work.path, config);
    const std::string before = test::tree_state(work.path);
    try {
      prepare(work.path, c.url, origin.first, 1);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "the runner's configuration file " + config.string() +
                                           " lies where a job's folder goes: it is neither removed nor moved");
    }
    EXPECT_EQ(test::tree_state(work.path), before);
  }
}

TEST(Scratch, EmptyFolderOfTheJobsOwnRemovedAfterwards) {
  TempDir work;
  const fs::path first = prepare_scratch(work.path, 4);
  EXPECT_EQ(first.parent_path(), work.path / ".scratch");
  EXPECT_TRUE(first.filename().string().starts_with("4-")) << first;
  test::write_file(first / "left", "x");
  // Another job of the same slot (or of a runner sharing the folder) never
  // gets, or empties, a folder in use.
  const fs::path second = prepare_scratch(work.path, 4);
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::is_empty(second));
  EXPECT_TRUE(fs::exists(first / "left"));
  cleanup(work.path, second);
  EXPECT_FALSE(fs::exists(second));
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

TEST(SameRepository, SchemeHostPortAndPathCountCredentialsDoNot) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://forge.example/acme/widgets.git", "https://forge.example/acme/widgets.git", true},
      {"https://u:old@forge.example/acme/widgets.git", "https://x-token:new@forge.example/acme/widgets.git", true},
      {"https://FORGE.example/acme/widgets.git", "HTTPS://forge.example/acme/widgets.git", true},
      {"https://forge.example:443/acme/widgets.git", "https://forge.example/acme/widgets.git", true},
      {"https://forge.example/evil/acme/widgets.git", "https://forge.example/acme/widgets.git", false},
      {"https://forge.example/acme/widgets.git", "https://forge.example/acme/widgets", false},
      {"https://forge.example:8443/acme/widgets.git", "https://forge.example/acme/widgets.git", false},
      {"http://forge.example/acme/widgets.git", "https://forge.example/acme/widgets.git", false},
      {"https://evil.example/acme/widgets.git", "https://forge.example/acme/widgets.git", false},
      {"git@forge.example:acme/widgets.git", "deploy@forge.example:acme/widgets.git", true},
      {"git@forge.example:acme/widgets.git", "git@evil.example:acme/widgets.git", false},
      {"/srv/git/acme/widgets.git", "/srv/git/acme/widgets.git", true},
      {"/srv/git/acme/widgets.git", "/srv/evil/acme/widgets.git", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " ~ " + c.b);
    EXPECT_EQ(same_repository(c.a, c.b), c.same);
    EXPECT_EQ(same_repository(c.b, c.a), c.same);
  }
}

// What a job can leave in the working copy for the host git of the next job:
// hooks, fsmonitor, a broken .git, files of another repository's jobs.
TEST(Prepare, HostGitRunsNoHookOrFsmonitorOfTheWorkingCopy) {
  Origin origin;
  TempDir work;
  const fs::path ws = prepare(work.path, origin.url, origin.first, 1);
  const fs::path pwned = work.path / "pwned";
  sh("printf '#!/bin/sh\\ntouch " + pwned.string() + "\\n' > .git/hooks/post-checkout && "
     "chmod +x .git/hooks/post-checkout && git config core.fsmonitor 'touch " + pwned.string() + ".fsmonitor'",
     ws);
  EXPECT_EQ(prepare(work.path, origin.url, origin.second, 1), ws);
  EXPECT_EQ(origin.head_of(ws), origin.second);
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_FALSE(fs::exists(pwned.string() + ".fsmonitor"));
}

TEST(Prepare, ACopyThatAContainerWroteIsClonedAfresh) {
  Origin origin;
  TempDir work;
  const fs::path ws = prepare(work.path, origin.url, origin.first, 1);
  mark_container_use(work.path, ws);
  sh("git config alias.x '!true' && echo planted > planted", ws);
  EXPECT_EQ(prepare(work.path, origin.url, origin.second, 1), ws);
  EXPECT_EQ(origin.head_of(ws), origin.second);
  EXPECT_FALSE(fs::exists(ws / "planted"));
  EXPECT_EQ(sh("git config --get alias.x || echo none", ws), "none");
  // Once cloned afresh, the copy is reused again.
  test::write_file(ws / "kept", "x");
  prepare(work.path, origin.url, origin.first, 1);
  EXPECT_TRUE(fs::exists(ws / "kept"));
}

// Whatever a job put in place of one of the runner's folders (a file, a
// fifo) or of the workspace's mark (a folder, locked and full, or a link) is
// removed, never followed, and made afresh: the next job goes on.
TEST(Prepare, WhatAJobPutInPlaceOfTheRunnersPathsIsMadeAfresh) {
  Origin origin;
  const fs::path outside = origin.dir.path / "outside";
  test::write_file(outside / "keep", "kept");
  struct Case {
    std::string name;
    std::string put;  // run in the work folder after a first preparation of slot 1
  };
  const std::vector<Case> cases = {
      {"a file in place of the repository's folder", "mv acme/widgets w.old && echo x > acme/widgets"},
      {"a file in place of the owner's folder", "mv acme a.old && echo x > acme"},
      {"a fifo in place of the owner's folder", "mv acme a.old && mkfifo acme"},
      {"a file in place of .scratch", "echo x > .scratch"},
      {"a fifo in place of .scratch", "mkfifo .scratch"},
      {"a file in place of .jobs", "echo x > .jobs"},
      {"a fifo in place of .jobs", "mkfifo .jobs"},
      {"a locked folder in place of the mark",
       "mkdir -p acme/widgets/1.container/sub && touch acme/widgets/1.container/sub/f && "
       "chmod 000 acme/widgets/1.container/sub && chmod 500 acme/widgets/1.container"},
      {"a link in place of the mark", "ln -s '" + (outside / "keep").string() + "' acme/widgets/1.container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path ws = prepare(work.path, origin.url, origin.first, 1);
    sh(c.put, work.path);
    std::string err = test::capture_stderr([&] {
      EXPECT_EQ(prepare(work.path, origin.url, origin.second, 1), ws);
      EXPECT_EQ(origin.head_of(ws), origin.second);
      mark_container_use(work.path, ws);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws.parent_path() / "1.container")));
      cleanup(work.path, prepare_scratch(work.path, 1));
      const fs::path job_folder = make_job_folder(work.path);
      EXPECT_EQ(job_folder.parent_path(), work.path / ".jobs");
      cleanup(work.path, job_folder);
      // The mark makes the next preparation clone afresh, and goes with it.
      EXPECT_EQ(prepare(work.path, origin.url, origin.first, 1), ws);
      EXPECT_FALSE(fs::exists(fs::symlink_status(ws.parent_path() / "1.container")));
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(test::read_file(outside / "keep"), "kept");
    sh("chmod -R u+rwx . 2>/dev/null || true", work.path);
  }
}

TEST(Prepare, ABrokenGitOrAnotherRepositorysCopyIsClonedAfresh) {
  Origin origin;
  sh("cp -r repos/acme/widgets.git repos/other.git && mkdir -p repos/evil/acme && "
     "cp -r repos/acme/widgets.git repos/evil/acme/widgets.git",
     origin.dir.path);
  const std::string evil = "file://" + (origin.dir.path / "repos/evil/acme/widgets.git").string();
  TempDir work;
  struct Case {
    std::string name, breakage, url;
  };
  const std::vector<Case> cases = {
      {".git removed", "rm -rf .git", origin.url},
      {".git emptied", "rm -rf .git/* && echo junk > .git/HEAD", origin.url},
      {"another repository with the same last two names", "true", evil},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ws = prepare(work.path, origin.url, origin.first, 1);
    sh("echo DEPLOY_TOKEN=secret > .env.production && " + c.breakage, ws);
    EXPECT_EQ(prepare(work.path, c.url, origin.second, 1), ws);
    EXPECT_EQ(origin.head_of(ws), origin.second);
    EXPECT_FALSE(fs::exists(ws / ".env.production"));
    EXPECT_EQ(sh("git config --get remote.origin.url", ws), c.url);
    fs::remove_all(ws);
  }
}

// A folder the runner's user cannot remove (a job's container made files of
// another user in it) is moved aside once, with a warning naming where and
// what it is: a job's workspace, or a job's own folder.
TEST(Cleanup, WhatCannotBeRemovedIsMovedAsideWithOneWarning) {
  for (const auto& [below, what] : std::vector<std::pair<fs::path, std::string>>{
           {fs::path("acme") / "widgets" / "1", "workspace"}, {fs::path(".jobs") / "0123456789abcdef", "job folder"}}) {
    SCOPED_TRACE(what);
    TempDir work;
    fs::permissions(work.path, fs::perms::all);
    const fs::path ws = work.path / below;
    fs::create_directories(ws / "locked");
    test::write_file(ws / "locked" / "file", "x");
    const fs::path err_file = work.path / "err.txt";
    // A folder of the runner's own user is opened up and removed: what it truly
    // cannot remove is another user's.
    if (::getuid() != 0) GTEST_SKIP() << "needs files of another user: run as root";
    // The folders are the unprivileged user's; what the "container" made is not.
    for (const fs::path& p : {ws.parent_path().parent_path(), ws.parent_path(), ws}) {
      if (p == work.path) continue;
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      if (std::freopen(err_file.c_str(), "w", stderr) == nullptr) ::_exit(3);
      cleanup(work.path, ws);
      std::fflush(stderr);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(ws));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(ws.parent_path())) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].filename().string().starts_with(ws.filename().string() + ".left-")) << aside[0];
    EXPECT_EQ(test::read_file(err_file), "warning: failed to clean " + what + " " + ws.string() +
                                             ": Permission denied (os error 13); what is left stays in " +
                                             aside[0].string() + "\n");
    // A later start removes it when it can.
    EXPECT_EQ(remove_leftovers(list_leftovers(work.path)).removed, 1u);
    EXPECT_FALSE(fs::exists(aside[0]));
  }
}

// Runs `body` in a child process as a user whom permissions bind: nobody
// (65534) when the tests run as root (root ignores them), the test's own user
// otherwise. `work` is that user's. The text the body returns.
std::string as_unprivileged(const fs::path& work, const std::function<std::string()>& body) {
  const bool superuser = ::getuid() == 0;
  if (superuser && ::chown(work.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown failed");
  return test::text_from_child([&] {
    if (superuser && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return std::string("could not become nobody");
    }
    try {
      return body();
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  });
}

fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions(); }

// A job that locked its own folders (the workspace itself read-only, a
// folder with no permission at all) leaves nothing behind: not the folder,
// not a copy moved aside, not a warning.
TEST(Cleanup, FoldersTheRunnersUserLockedAreRemovedWhole) {
  TempDir work;
  const std::string out = as_unprivileged(work.path, [&] {
    std::string report;
    for (const fs::path& ws : {work.path / "acme" / "widgets" / "1", prepare_scratch(work.path, 1)}) {
      test::write_file(ws / "sub" / "deep" / "f", "x");
      test::write_file(ws / "rootfile", "x");
      fs::create_directories(ws / "none" / "inner");
      fs::permissions(ws / "sub", fs::perms::owner_all);
      fs::permissions(ws / "sub" / "deep", fs::perms::owner_read | fs::perms::owner_exec);
      fs::permissions(ws / "none", fs::perms::none);
      fs::permissions(ws, fs::perms::owner_read | fs::perms::owner_exec);
      report += test::capture_stderr([&] { cleanup(work.path, ws); });
      for (const auto& e : fs::directory_iterator(ws.parent_path())) report += "left: " + e.path().string() + "\n";
    }
    return report;
  });
  EXPECT_EQ(out, "");
}

// A job that locked the work folder itself (chmod 000 ../../.., or chmod 600:
// it opens but cannot be searched) holds no later start: the runner's own
// folder is opened up again. A folder of the same user without the mark is
// looked into only for the mark, and left as it was.
TEST(WorkDir, AStartOpensUpItsOwnWorkFolderThatAJobLocked) {
  for (const fs::perms locked : {fs::perms::none, fs::perms::owner_read | fs::perms::owner_write}) {
    for (const bool was_marked : {true, false}) {
      SCOPED_TRACE(std::string(was_marked ? "marked" : "not marked") + ", mode " +
                   std::to_string(static_cast<int>(locked)));
      TempDir work;
      const std::string out = as_unprivileged(work.path, [&] {
        if (was_marked) {
          lock_work_dir(work.path, kNoConfig);
        } else {
          test::write_file(work.path / "notes.txt", "x");
        }
        fs::permissions(work.path, locked);
        std::string report;
        try {
          const io::Fd lock = lock_work_dir(work.path, kNoConfig);
          report = "taken";
        } catch (const Error& e) {
          report = e.what();
        }
        report += ", mode " + std::to_string(static_cast<int>(mode_of(work.path)));
        fs::permissions(work.path, fs::perms::owner_all);
        return report;
      });
      EXPECT_EQ(out, was_marked ? "taken, mode 448"
                                : "the work directory " + work.path.string() +
                                      " cannot be used: Permission denied (os error 13), mode " +
                                      std::to_string(static_cast<int>(locked)));
    }
  }
}

// The start-up sweep removes what an earlier run moved aside or left, locked
// folders and all.
TEST(Cleanup, TheSweepRemovesLockedFoldersMovedAside) {
  TempDir work;
  const std::string out = as_unprivileged(work.path, [&] {
    const std::vector<fs::path> left = {work.path / "acme" / "widgets" / "1.left-0123456789abcdef",
                                        work.path / ".scratch" / "1-0123456789abcdef.left-0123456789abcdef",
                                        work.path / ".scratch" / "2-0123456789abcdef"};
    for (const fs::path& folder : left) {
      test::write_file(folder / "sub" / "f", "x");
      fs::permissions(folder / "sub", fs::perms::none);
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    std::string report = "removed " + std::to_string(remove_leftovers(list_leftovers(work.path)).removed) + "\n";
    for (const fs::path& folder : left) {
      if (fs::exists(folder)) report += "left: " + folder.string() + "\n";
    }
    return report;
  });
  EXPECT_EQ(out, "removed 3\n");
}

// The sweep removes what was there when it listed the leftovers, never what
// a job of the new run made since (its scratch and private folders, its
// workspace moved aside); a raised stop leaves what it has not removed for the
// next start, and that is no failure.
TEST(Cleanup, TheSweepRemovesWhatItListedOnly) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "not stopped");
    TempDir work;
    const std::vector<fs::path> old = {work.path / ".scratch" / "1-0123456789abcdef",
                                       work.path / ".jobs" / "0123456789abcdef",
                                       work.path / "acme" / "widgets" / "1.left-0123456789abcdef"};
    const std::vector<fs::path> made_since = {work.path / ".scratch" / "1-fedcba9876543210",
                                              work.path / ".jobs" / "fedcba9876543210",
                                              work.path / "acme" / "widgets" / "1.left-fedcba9876543210",
                                              work.path / "acme" / "gadgets" / "1.left-fedcba9876543210"};
    for (const fs::path& folder : old) test::write_file(folder / "sub" / "f", "x");
    const Leftovers listed = list_leftovers(work.path);
    for (const fs::path& folder : made_since) test::write_file(folder / "f", "x");
    const std::atomic<bool> stop{stopped};
    const Swept swept = remove_leftovers(listed, &stop);
    EXPECT_EQ(swept.removed, stopped ? 0u : 3u);
    EXPECT_EQ(swept.failed, 0u);
    EXPECT_EQ(swept.left, stopped ? 3u : 0u);
    for (const fs::path& folder : old) EXPECT_EQ(fs::exists(folder), stopped) << folder;
    for (const fs::path& folder : made_since) EXPECT_TRUE(fs::exists(folder / "f")) << folder;
  }
}

// The sweep takes only the names the runner gives its leftovers: the entries
// of .jobs and .scratch, and {slot}.left-{16 hex} and {slot}.container.left-
// {16 hex} beside the workspaces of every owner, dot-named ones included.
// Everything else is left as it was: entries that merely hold ".left-",
// links in place of owners and repositories (never followed), folders that
// hold nothing to sweep (not opened up).
TEST(Cleanup, TheSweepTakesOnlyTheRunnersLeftoverNames) {
  TempDir work, outside;
  test::write_file(outside.path / "widgets" / "1.left-0123456789abcdef" / "f", "x");
  test::write_file(outside.path / "1.left-0123456789abcdef" / "f", "x");
  test::write_file(outside.path / "docs" / "a.txt", "x");
  sh("mkdir -p .jobs .scratch .github/workflows acme/widgets/1 locked/repo/3 && "
     "echo jpg > acme/widgets/img.left-overs.jpg && touch acme/widgets/1.container && "
     "ln -s '" + outside.path.string() + "/docs' acme/widgets/x.left-keep && "
     "mkdir acme/widgets/1.left-0123 acme/widgets/1.left-0123456789ABCDEF acme/widgets/a1.left-0123456789abcdef "
     "acme/widgets/1.left-0123456789abcdef0 && touch acme/widgets/.since-0123 acme/widgets/.since-keep && "
     "ln -s '" + outside.path.string() + "' evil && ln -s '" + outside.path.string() + "' acme/linked && "
     "chmod 500 locked locked/repo",
     work.path);
  const std::string before = test::tree_state(work.path);
  const std::string outside_before = test::tree_state(outside.path);
  // What the runner left: three folders and a container mark moved aside, and
  // the entry a removal cut short made to read the file system's clock.
  sh("mkdir -p acme/widgets/1.left-0123456789abcdef/sub .github/workflows/12.left-fedcba9876543210 "
     ".jobs/0123456789abcdef .scratch/1-0123456789abcdef && "
     "touch acme/widgets/1.container.left-0123456789abcdef acme/widgets/.since-00112233445566ff",
     work.path);
  const Swept swept = remove_leftovers(list_leftovers(work.path));
  EXPECT_EQ(swept.removed, 6u);
  EXPECT_EQ(swept.removed_files, 2u);
  EXPECT_EQ(swept.failed, 0u);
  EXPECT_EQ(test::tree_state(work.path), before);
  EXPECT_EQ(test::tree_state(outside.path), outside_before);
  sh("chmod -R u+rwx .", work.path);
}

// What the sweep cannot remove (another user's files) it names: how many, the
// first and why; the rest still goes.
// A mount whose server no longer answers (a FUSE server gone) that a job
// left in its workspace holds neither the clean-up nor the later sweep of
// what was moved aside: both tell it without asking it anything, leave it
// as it is, and remove the rest.
TEST(Cleanup, AMountWhoseServerNoLongerAnswersHoldsNeitherCleanUpNorSweep) {
  TempDir work;
  const fs::path ws = work.path / "acme" / "widgets" / "1";
  test::write_file(ws / "file", "x");
  test::DeadFuse fuse(ws / "out" / "mnt");
  if (!fuse.why().empty()) GTEST_SKIP() << fuse.why();
  const test::Watchdog watchdog(fuse, std::chrono::seconds(60));

  const std::string err = test::capture_stderr([&] { cleanup(work.path, ws); });
  ASSERT_FALSE(watchdog.fired()) << "the clean-up waited on the mount until its connection was aborted";
  const fs::path point = fuse.where();
  ASSERT_FALSE(point.empty());
  EXPECT_FALSE(fs::exists(ws));
  const fs::path aside = point.parent_path().parent_path();
  EXPECT_TRUE(aside.filename().string().starts_with("1.left-")) << aside;
  EXPECT_EQ(err, "warning: not removing " + point.string() + ": something is mounted there; it stays as it is\n" +
                     "warning: failed to clean workspace " + ws.string() +
                     ": Device or resource busy (os error 16); what is left stays in " + aside.string() + "\n");
  EXPECT_FALSE(fs::exists(aside / "file"));

  Swept swept;
  const std::string swept_err = test::capture_stderr([&] { swept = remove_leftovers(list_leftovers(work.path)); });
  EXPECT_FALSE(watchdog.fired()) << "the sweep waited on the mount until its connection was aborted";
  EXPECT_EQ(swept.removed, 0u);
  EXPECT_EQ(swept_err, "warning: not removing " + point.string() + ": something is mounted there; it stays as it is\n");
  EXPECT_EQ(fuse.where(), point);
}

// The same mount on the workspace itself: its clean-up, the next job's
// preparation and the look at an unmarked folder that holds it each tell it
// without asking it anything, and leave it where it is.
TEST(Cleanup, AWorkspaceThatIsAMountWhoseServerNoLongerAnswersHoldsNothing) {
  TempDir work;
  const fs::path ws = work.path / "acme" / "widgets" / "1";
  test::DeadFuse fuse(ws);
  if (!fuse.why().empty()) GTEST_SKIP() << fuse.why();
  const test::Watchdog watchdog(fuse, std::chrono::seconds(60));

  const std::string err = test::capture_stderr([&] { cleanup(work.path, ws); });
  ASSERT_FALSE(watchdog.fired()) << "the clean-up waited on the mount until its connection was aborted";
  EXPECT_EQ(fuse.where(), ws);
  EXPECT_NE(err.find("warning: not removing " + ws.string() + ": something is mounted there"), std::string::npos)
      << err;

  try {
    prepare(work.path, "https://forge.example/acme/widgets.git", "0123456789abcdef0123456789abcdef01234567", 1);
    ADD_FAILURE() << "the mount was taken for a workspace";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the workspace " + ws.string() + " is a mount point: it is neither used for a job nor removed");
  }
  ASSERT_FALSE(watchdog.fired()) << "the preparation waited on the mount until its connection was aborted";

  try {
    check_work_dir(work.path, kNoConfig);
    ADD_FAILURE() << "a folder holding a mount at a slot's place was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the work directory " + work.path.string() +
                            " holds acme/widgets/1, which is not a runner's: give a new or empty folder");
  }
  EXPECT_FALSE(watchdog.fired()) << "the layout check waited on the mount until its connection was aborted";
  EXPECT_EQ(fuse.where(), ws);
}

TEST(Cleanup, TheSweepNamesWhatItCouldNotRemove) {
  if (::getuid() != 0) GTEST_SKIP() << "needs files of another user: run as root";
  TempDir work;
  const fs::path theirs = work.path / ".scratch" / "1-0123456789abcdef" / "theirs";
  test::write_file(theirs / "f", "x");
  test::write_file(work.path / ".scratch" / "2-0123456789abcdef" / "f", "x");
  for (const fs::path& p : {work.path / ".scratch", theirs.parent_path(), work.path / ".scratch" / "2-0123456789abcdef",
                            work.path / ".scratch" / "2-0123456789abcdef" / "f"}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  const std::string out = as_unprivileged(work.path, [&] {
    const Swept swept = remove_leftovers(list_leftovers(work.path));
    return std::to_string(swept.removed) + " " + std::to_string(swept.failed) + " " +
           swept.first_failed.string() + ": " + swept.first_error;
  });
  EXPECT_EQ(out, "1 1 " + theirs.parent_path().string() + ": Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(theirs / "f"));
}

// A workspace that stays (what is in it cannot be removed, and it cannot be
// moved aside) keeps its container mark: host git never takes it for a copy
// that no container wrote.
TEST(Cleanup, AWorkspaceThatStaysKeepsItsContainerMark) {
  if (::getuid() != 0) GTEST_SKIP() << "needs files of another user: run as root";
  TempDir work;
  const fs::path repo = work.path / "acme" / "widgets";
  const fs::path ws = repo / "1";
  test::write_file(ws / "theirs", "x");  // root's, in root's folder
  test::write_file(repo / "1.container", "");
  // The mark is the runner's user's; the repository's folder is root's and
  // sticky, so that user can remove the mark but neither move nor empty the workspace.
  ASSERT_EQ(::chown((repo / "1.container").c_str(), 65534, 65534), 0);
  fs::permissions(repo, fs::perms::all | fs::perms::sticky_bit);
  const std::string out = as_unprivileged(work.path, [&] { return test::capture_stderr([&] { cleanup(work.path, ws); }); });
  EXPECT_TRUE(out.starts_with("warning: failed to clean workspace " + ws.string() + ": ")) << out;
  EXPECT_TRUE(fs::exists(ws / "theirs"));
  EXPECT_TRUE(fs::exists(repo / "1.container"));
}

// The removal follows no link: a folder outside the workspace that a link in
// it names keeps its mode and its files.
TEST(Cleanup, ALinkToAFolderOutsideIsNotFollowed) {
  TempDir work, other;
  test::write_file(other.path / "locked" / "keep", "x");
  const fs::path locked = other.path / "locked";
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path ws = work.path / "acme" / "widgets" / "1";
  fs::create_directories(ws / "sub");
  fs::create_directory_symlink(locked, ws / "link");
  fs::create_directory_symlink(locked, ws / "sub" / "deeper-link");
  fs::permissions(ws / "sub", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(test::capture_stderr([&] { cleanup(work.path, ws); }), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws)));
  EXPECT_EQ(mode_of(locked), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(test::read_file(locked / "keep"), "x");
  // A link in the workspace's place is removed, not what it names.
  fs::create_directories(ws.parent_path());
  fs::create_directory_symlink(locked, ws);
  EXPECT_EQ(test::capture_stderr([&] { cleanup(work.path, ws); }), "");
  EXPECT_EQ(mode_of(locked), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(test::read_file(locked / "keep"), "x");
  fs::permissions(locked, fs::perms::owner_all);
}

}  // namespace
}  // namespace quarn::runner::workspace
