#include "runner/artifacts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "io/fd.hpp"
#include "runner/glob.hpp"
#include "runner_support.hpp"
#include "support/dead_fuse.hpp"
#include "support/fake_forge.hpp"
#include "support/no_birth_disk.hpp"
#include "support/statx_seam.hpp"
#include "support/wait.hpp"
#include "sync/latch.hpp"

namespace quarn::runner::artifacts {
namespace {

using Lines = std::vector<std::string>;
using test::FakeForge;
using test::Reply;

const char* kArtifactsPath = "/api/v1/runners/jobs/j7/artifacts";

// A workspace with files, folders and links in and out of it.
struct Tree {
  test::TempDir ws, outside;
  Tree() {
    for (const char* d : {"dist", "out/sub", "out/dir.log", ".hidden", "we[ir]d"}) fs::create_directories(ws.path / d);
    for (const char* f : {"dist/app.tar.gz", "out/a.log", "out/b.log", "out/sub/c.log", ".hidden/x.log", "we[ir]d/f"}) {
      test::write_file(ws.path / f, std::string("content of ") + f);
    }
    test::write_file(outside.path / "secret.txt", "secret");
    fs::create_symlink(outside.path / "secret.txt", ws.path / "out/leak.log");
    fs::create_symlink(ws.path / "out/a.log", ws.path / "out/z-link.log");
    fs::create_symlink(ws.path / "out", ws.path / "linked");
    fs::create_symlink("/", ws.path / "hostroot");
  }
  Lines resolve(const std::string& path, std::string* err = nullptr) const {
    Lines out;
    const std::string printed = test::capture_stderr([&] {
      for (const auto& p : resolve_paths(ws.path, path)) out.push_back(p.lexically_relative(ws.path).string());
    });
    if (err != nullptr) *err = printed;
    return out;
  }
};

TEST(ResolvePaths, PathsAndPatternsInsideTheWorkspace) {
  Tree t;
  struct Case {
    std::string path;
    Lines files;
  };
  const std::vector<Case> cases = {
      {"dist/app.tar.gz", {"dist/app.tar.gz"}},
      {"./dist/app.tar.gz", {"dist/app.tar.gz"}},
      {"out/*.log", {"out/a.log", "out/b.log"}},
      {"out/?.log", {"out/a.log", "out/b.log"}},
      {"out/[ab].log", {"out/a.log", "out/b.log"}},
      {"out/[!a].log", {"out/b.log"}},
      {"out/[a-b].log", {"out/a.log", "out/b.log"}},
      {"out/**/*.log", {"out/a.log", "out/b.log", "out/sub/c.log"}},
      {"**/*.log", {".hidden/x.log", "out/a.log", "out/b.log", "out/sub/c.log"}},
      {"**/c.log", {"out/sub/c.log"}},
      {"**/x.log", {".hidden/x.log"}},
      {"dist/**", {"dist/app.tar.gz"}},
      {"we[[]ir]d/f", {"we[ir]d/f"}},
      {"out", {}},
      {"out/dir.log", {}},
      {"missing.txt", {}},
      {"missing/*.txt", {}},
      // No link is followed, in any piece: one to a file inside the
      // workspace, one out of it, one to a folder and one to the root.
      {"out/z-link.log", {}},
      {"out/leak.log", {}},
      {"linked/*.log", {}},
      {"linked/a.log", {}},
      {"hostroot/etc/**", {}},
      {"hostroot/*/hostname", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string err;
    EXPECT_EQ(t.resolve(c.path, &err), c.files);
    EXPECT_EQ(err, "");
  }
}

// Each folder is read once, whatever the number of "**" in the pattern: a
// chain of folders 200 deep costs 201 folder reads, not one per way of
// splitting the chain among the wildcards.
TEST(ResolvePaths, RepeatedRecursiveWildcardsReadEachFolderOnce) {
  test::TempDir ws;
  fs::path deep = ws.path;
  for (int i = 0; i < 200; ++i) deep /= "d";
  fs::create_directories(deep);
  test::write_file(deep / "x", "bottom");
  test::write_file(ws.path / "d/x", "top");
  for (const std::string pattern : {"**/x", "**/**/**/x", "**/**/**/**/**/x", "d/**/**/d/**/x"}) {
    SCOPED_TRACE(pattern);
    const glob::Found found = glob::find(ws.path, glob::Pattern(pattern), kMaxFilesPerArtifact);
    ASSERT_EQ(found.files.size(), pattern.starts_with("d/") ? 1u : 2u);
    EXPECT_EQ(found.files.back(), (deep / "x").lexically_relative(ws.path).string());
    EXPECT_LE(found.folders_read, 201u);
    EXPECT_FALSE(found.truncated);
  }
}

TEST(ResolvePaths, StopsAtTheFileLimitWithOneWarning) {
  test::TempDir ws;
  fs::create_directories(ws.path / "many");
  for (std::size_t i = 0; i <= kMaxFilesPerArtifact; ++i) {
    const io::Fd fd(::open((ws.path / "many" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
  }
  std::vector<fs::path> files;
  const std::string err = test::capture_stderr([&] { files = resolve_paths(ws.path, "many/*"); });
  EXPECT_EQ(files.size(), kMaxFilesPerArtifact);
  EXPECT_EQ(err, "  [artifacts] Warning: more than 10000 files matched 'many/*'; only the first 10000 are uploaded\n");
  // Exactly the limit is no trouble.
  fs::remove(ws.path / "many" / "0");
  const std::string quiet = test::capture_stderr([&] { files = resolve_paths(ws.path, "many/*"); });
  EXPECT_EQ(files.size(), kMaxFilesPerArtifact);
  EXPECT_EQ(quiet, "");
}

TEST(ResolvePaths, FoldersBelowTheDepthLimitAreNotRead) {
  test::TempDir ws;
  fs::path deep = ws.path;
  for (std::size_t i = 0; i <= glob::kMaxDepth; ++i) deep /= "d";
  fs::create_directories(deep);
  test::write_file(deep / "x", "too deep");
  test::write_file(deep.parent_path() / "x", "deepest read");
  std::vector<fs::path> files;
  const std::string err = test::capture_stderr([&] { files = resolve_paths(ws.path, "**/x"); });
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], deep.parent_path() / "x");
  EXPECT_EQ(err, "  [artifacts] Warning: folders more than 256 levels deep were not searched for '**/x'\n");
}

// However long the search takes, what was there when it began is read in
// full: with no time at all, every file of a tree on disk is found, in a
// folder whose listing is looked at past the time as well.
TEST(ResolvePaths, TheTreeAsTheSearchBeganIsReadWhateverItsTime) {
  test::TempDir ws;
  fs::create_directories(ws.path / "deep/er/still");
  fs::create_directories(ws.path / "wide");
  Lines expected = {"deep/er/still/a.xml"};
  test::write_file(ws.path / expected[0], "x");
  for (int i = 0; i < 3000; ++i) {
    const std::string name = std::to_string(10000 + i) + ".xml";
    const io::Fd fd(::open((ws.path / "wide" / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    expected.push_back("wide/" + name);
  }
  const glob::Found found =
      glob::find(ws.path, glob::Pattern("**/*.xml"), kMaxFilesPerArtifact, nullptr, std::chrono::milliseconds(0));
  EXPECT_EQ(found.files, expected);
  EXPECT_FALSE(found.out_of_time);
  EXPECT_EQ(found.folders_made_since, 0u);
  EXPECT_EQ(found.folders_read, 5u);
}

// A workspace whose first folder "a" holds many folders (the search takes a
// while to get through them) and whose last folder "z" is empty: what is made
// in "z" once the search has begun lies ahead of it.
struct LongTree {
  static constexpr int kFolders = 5000;
  test::TempDir ws;
  explicit LongTree(const fs::path& root) : ws(root) {
    fs::create_directories(ws.path / "z");
    for (int i = 0; i < kFolders; ++i) fs::create_directories(ws.path / "a" / std::to_string(10000 + i));
  }
};

// Tells when the folder it watches is opened: then a search that opens it has
// begun. wait() returns once the file systems' clock has moved past that
// moment too, so that what is made next is stamped as made after it.
class OpenedWatch {
 public:
  explicit OpenedWatch(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
    ok_ = fd_ && ::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN) >= 0;
  }
  bool wait() const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (!ok_ || ::poll(&p, 1, 60000) != 1) return false;
    timespec now{}, stamp{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::clock_gettime(CLOCK_REALTIME_COARSE, &stamp);
    } while (stamp.tv_sec < now.tv_sec || (stamp.tv_sec == now.tv_sec && stamp.tv_nsec <= now.tv_nsec));
    return true;
  }

 private:
  io::Fd fd_;
  bool ok_ = false;
};

// The search reads the tree as it was when it began, by the file system's own
// clock whatever this machine's says: a folder made ahead of it since then is
// not entered (and that is told), nor is a folder it has read and that is
// then moved ahead of it (which would have it read the same folders again).
TEST(ResolvePaths, FoldersMadeOrMovedAheadOfTheSearchAreNotRead) {
  for (const long shift : {0L, 180L, -180L}) {  // seconds the file system's stamps run ahead
    SCOPED_TRACE("stamps shifted by " + std::to_string(shift) + " s");
    const LongTree t(test::memory_folder().value_or(fs::temp_directory_path()));
    const fs::path first = t.ws.path / "a" / "10000";
    test::write_file(first / "x", "read once");
    const OpenedWatch opened(first);
    std::vector<fs::path> files;
    std::string err;
    const test::statx_seam::Shifted shifted(shift);
    std::thread search([&] { err = test::capture_stderr([&] { files = resolve_paths(t.ws.path, "**/x"); }); });
    const bool began = opened.wait();
    if (began) {
      fs::rename(first, t.ws.path / "z/moved");
      fs::create_directories(t.ws.path / "z/new");
      test::write_file(t.ws.path / "z/new/x", "made after the search began");
    }
    search.join();
    ASSERT_TRUE(began);
    EXPECT_EQ(files, std::vector<fs::path>{t.ws.path / "a/10000/x"});
    EXPECT_EQ(err, "  [artifacts] Warning: folders made after the search for '**/x' began were not searched\n");
  }
}

// What was made just before the search began is found whatever the file
// system's clock says against this machine's, however long the search takes
// to reach it.
TEST(ResolvePaths, AFileMadeJustBeforeTheSearchIsFoundWhateverTheFileSystemsClock) {
  struct Row {
    std::string name;
    long shift;  // seconds the file system's stamps run ahead of this machine's clock
    long held;   // seconds from the start that the search waits for its first look at a folder
  };
  const std::vector<Row> rows = {
      {"stamps 3 min ahead", 180, 0},
      {"stamps 3 min behind", -180, 0},
      {"stamps 2 s ahead, the search reaching the file after them", 2, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir ws;
    test::write_file(ws.path / "out/report.xml", "<report/>");
    std::vector<fs::path> files;
    std::string err;
    {
      const test::statx_seam::Shifted shifted(row.shift, test::statx_seam::from_now(row.held));
      err = test::capture_stderr([&] { files = resolve_paths(ws.path, "out/*.xml"); });
    }
    EXPECT_EQ(files, std::vector<fs::path>{ws.path / "out/report.xml"});
    EXPECT_EQ(err, "");
  }
}

// On a disk that keeps no birth times, a process that keeps making and
// removing a file in each of the folders of a tree that does not grow (a lock
// file, say) moves their change times past the search's start: past the
// search's time (here at once), those folders are still read, and what is
// below them.
TEST(ResolvePaths, ATreeThatDoesNotGrowIsReadWholeWithoutBirthTimesWhateverChangesInIt) {
  std::string why;
  const std::unique_ptr<test::NoBirthDisk> disk = test::NoBirthDisk::make(256, why);
  if (!disk) GTEST_SKIP() << why;
  const fs::path ws = disk->path() / "ws";
  Lines expected;
  for (int d = 0; d < 12; ++d) {
    for (int p = 0; p < 800; ++p) {  // all told fewer than the files an artifact takes
      const std::string file = "d" + std::to_string(d) + "/p" + std::to_string(1000 + p) + "/x";
      test::write_file(ws / file, "x");
      expected.push_back(file);
    }
  }
  std::sort(expected.begin(), expected.end());
  const test::LockChurner churner(disk->path(), "ws");
  ASSERT_TRUE(test::wait_until([&] { return churner.started(); }));
  glob::Found found =
      glob::find(ws, glob::Pattern("**/x"), kMaxFilesPerArtifact, nullptr, std::chrono::milliseconds(0));
  std::sort(found.files.begin(), found.files.end());
  EXPECT_EQ(found.files, expected);
  EXPECT_FALSE(found.out_of_time);
}

// A process that keeps adding to the workspace ahead of the search (a job's
// leftover process can) does not hold it: the search ends while the process
// still writes. Folders it adds are not entered; a folder it fills faster than
// the search lists it is cut short once the search's time is out (here at
// once), and then only there: the folders that were there are all read.
TEST(ResolvePaths, WhatAProcessKeepsAddingAheadOfTheSearchDoesNotHoldIt) {
  // What the writer leaves goes in seconds from memory, in minutes from a disk.
  const std::optional<fs::path> memory = test::memory_folder();
  if (!memory) GTEST_SKIP() << "needs a memory file system (/dev/shm)";
  struct Row {
    std::string what;
    std::string adds;  // perl: what the writer adds to z, the n-th time
    std::chrono::milliseconds time;  // the search's
  };
  const std::vector<Row> rows = {
      {"folders, each with a file that matches", "mkdir(qq(z/$n)) or exit; open(F, qq(>z/$n/x)) or exit; close(F);",
       std::chrono::hours(1)},
      {"files into one folder", "open(F, qq(>z/f$n)) or exit; close(F);", std::chrono::milliseconds(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const LongTree t(*memory);
    // The writer begins once told to: 4096 entries at once, then one a
    // millisecond (so that it fills no memory file system), for two minutes.
    const std::string program = "$e = time + 120; <STDIN>; for ($n = 0; time < $e; ++$n) { " + row.adds +
                                " select(undef, undef, undef, 0.001) if $n >= 4096 }";
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      if (::dup2(go[0], 0) != 0 || ::chdir(t.ws.path.c_str()) != 0) ::_exit(1);
      ::execlp("perl", "perl", "-e", program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(go[0]);
    struct Ended {
      pid_t pid;
      int go;
      ~Ended() {
        ::close(go);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } ended{writer, go[1]};
    const OpenedWatch opened(t.ws.path / "a");
    glob::Found found;
    std::thread search(
        [&] { found = glob::find(t.ws.path, glob::Pattern("**/x"), kMaxFilesPerArtifact, nullptr, row.time); });
    const bool began = opened.wait() && ::write(go[1], "go\n", 3) == 3;
    search.join();
    ASSERT_TRUE(began);
    EXPECT_EQ(::waitpid(writer, nullptr, WNOHANG), 0) << "the search waited for the writer to stop";
    EXPECT_EQ(found.files, Lines{});
    EXPECT_EQ(found.folders_read, LongTree::kFolders + 3u);
    if (row.time > std::chrono::seconds(0)) {
      EXPECT_GT(found.folders_made_since, 0u);
    } else {
      EXPECT_TRUE(found.out_of_time) << found.entries_seen << " entries seen";
    }
  }
}

TEST(ResolvePaths, ARaisedStopEndsTheSearch) {
  Tree t;
  sync::Latch stop;
  stop.raise();
  std::vector<fs::path> files;
  const std::string err = test::capture_stderr([&] { files = resolve_paths(t.ws.path, "**/*.log", &stop); });
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(err, "");
}

// A mount whose server no longer answers (a FUSE server gone) in the
// workspace holds no search: it is told without being asked anything, and
// neither read nor matched, whatever the pattern; what is around it is found
// as before. Nor is a file opened through it.
TEST(ResolvePaths, AMountWhoseServerNoLongerAnswersHoldsNoSearch) {
  Tree t;
  test::DeadFuse fuse(t.ws.path / "out" / "mnt");
  if (!fuse.why().empty()) GTEST_SKIP() << fuse.why();
  const test::Watchdog watchdog(fuse, std::chrono::seconds(60));
  struct Case {
    std::string path;
    Lines files;
  };
  const std::vector<Case> cases = {
      {"**/*.log", {".hidden/x.log", "out/a.log", "out/b.log", "out/sub/c.log"}},
      {"out/*", {"out/a.log", "out/b.log"}},
      {"out/mnt", {}},
      {"out/mnt/*.log", {}},
      {"out/mnt/x.log", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string err;
    const Lines files = t.resolve(c.path, &err);
    ASSERT_FALSE(watchdog.fired()) << "waited on the mount until its connection was aborted";
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(err, "");
  }
  EXPECT_THROW(glob::open_regular(t.ws.path, "out/mnt/x.log"), Error);
  EXPECT_THROW(glob::open_regular(t.ws.path, "out/mnt"), Error);
  EXPECT_FALSE(watchdog.fired()) << "waited on the mount until its connection was aborted";
}

TEST(ResolvePaths, RefusedAndInvalidPaths) {
  Tree t;
  struct Case {
    std::string path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"/etc/hostname", "  [artifacts] Refused path '/etc/hostname': artifacts must lie inside the workspace\n"},
      {"../secret.txt", "  [artifacts] Refused path '../secret.txt': artifacts must lie inside the workspace\n"},
      {"out/../../x/*", "  [artifacts] Refused path 'out/../../x/*': artifacts must lie inside the workspace\n"},
      {"out/[a.log", "  [artifacts] Invalid glob pattern 'out/[a.log': unclosed character class '[' at position 0\n"},
      {"out/a**.log",
       "  [artifacts] Invalid glob pattern 'out/a**.log': recursive wildcards must form a single path component\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string err;
    EXPECT_EQ(t.resolve(c.path, &err), Lines{});
    EXPECT_EQ(err, c.err);
  }
}

TEST(ArtifactSpecs, OnlyObjectsWithStringNameAndPath) {
  const auto specs_of = [](const std::string& text) {
    return JobRecord::from_claim(json::Document::from_body(R"({"artifact_specs": )" + text + "}"))
        .artifact_specs;
  };
  const auto specs = specs_of(
      R"([{"name":"a","path":"x"}, {"name":"b"}, {"name":1,"path":"y"}, "c", ["e","w"], {"name":"d","path":"z","extra":1}])");
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].name, "a");
  EXPECT_EQ(specs[1].path, "z");
  EXPECT_TRUE(specs_of("{}").empty());
}

RunnerConfig config_for(const FakeForge& forge) {
  RunnerConfig cfg;
  cfg.server_url = forge.url() + "/";
  cfg.runner_id = "r1";
  cfg.runner_token = "rtok";
  return cfg;
}

TEST(UploadArtifacts, NamesPartsAndCount) {
  Tree t;
  FakeForge forge;
  forge.on("POST", kArtifactsPath, Reply::json(201, "{}"));
  const std::vector<ArtifactSpec> specs = {
      {"app", "dist/app.tar.gz"}, {"logs", "out/?.log"}, {"none", "nothing/*"}};
  std::uint32_t count = 0;
  const std::string err = test::capture_stderr([&] { count = upload_artifacts(config_for(forge), "j7", t.ws.path, specs); });
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(err,
            "  [artifacts] Uploaded 'app'\n"
            "  [artifacts] Uploaded 'logs/out/a.log'\n"
            "  [artifacts] Uploaded 'logs/out/b.log'\n"
            "  [artifacts] Warning: no files matched 'nothing/*' for artifact 'none'\n");
  const auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const Lines names = {"app", "logs/out/a.log", "logs/out/b.log"};
  const Lines files = {"dist/app.tar.gz", "out/a.log", "out/b.log"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(reqs[i].header("Authorization"), "Bearer rtok");
    const auto parts = reqs[i].form_parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "name");
    EXPECT_EQ(parts[0].content, names[i]);
    EXPECT_FALSE(parts[0].filename.has_value());
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].filename, names[i]);
    EXPECT_EQ(parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(parts[1].content, "content of " + files[i]);
  }
}

TEST(UploadArtifacts, FailuresAreReportedAndCountedOut) {
  Tree t;
  FakeForge forge;
  forge.on("POST", kArtifactsPath, Reply::text(500, "disk full"));
  std::uint32_t count = 7;
  const std::string err = test::capture_stderr(
      [&] { count = upload_artifacts(config_for(forge), "j7", t.ws.path, {{"app", "dist/app.tar.gz"}}); });
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(err, "  [artifacts] Failed to upload 'app': upload failed (500 Internal Server Error): disk full\n");
}

TEST(UploadArtifacts, ServerTextOnStandardErrorIsFiltered) {
  Tree t;
  FakeForge forge;
  forge.on("POST", kArtifactsPath, Reply::text(500, "disk \x1b[2Jfull"));
  const std::string err = test::capture_stderr([&] {
    upload_artifacts(config_for(forge), "j7", t.ws.path,
                     {{"app\x1b]0;t\x07", "dist/app.tar.gz"}, {"none\x1b[2J", "nothing\x07/*"}});
  });
  EXPECT_EQ(err,
            "  [artifacts] Failed to upload 'app^[]0;t^G': upload failed (500 Internal Server Error): disk ^[[2Jfull\n"
            "  [artifacts] Warning: no files matched 'nothing^G/*' for artifact 'none^[[2J'\n");
}

// A file that changes while it is sent (the server reads slowly, and the
// file grows or shrinks once the first piece has arrived) is sent as the size
// it had when the upload began, or the upload fails at once and says why; the
// next file goes as one request of its own.
TEST(UploadArtifacts, AFileThatChangesWhileItIsSent) {
  const std::string bytes = [] {
    std::string b(4 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }();
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string err;
    std::uint32_t count;
  };
  const std::vector<Row> rows = {
      {"bytes appended are left out",
       [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::app) << std::string(100000, '!'); },
       "  [artifacts] Uploaded 'app'\n"
       "  [artifacts] Uploaded 'next'\n",
       2},
      {"a file cut short fails the upload at once", [](const fs::path& file) { fs::resize_file(file, 1 << 20); },
       "  [artifacts] Failed to upload 'app': file changed while it was sent\n"
       "  [artifacts] Uploaded 'next'\n",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir ws;
    const fs::path file = ws.path / "app.bin";
    test::write_file(file, bytes);
    test::write_file(ws.path / "next.bin", "the next file");
    FakeForge forge;
    forge.on("POST", kArtifactsPath, Reply::json(201, "{}"));
    std::atomic<bool> changed{false};
    forge.pace_body("POST", kArtifactsPath, [&](std::size_t) {
      if (!changed.exchange(true)) row.change(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::uint32_t count = 7;
    const std::string err = test::capture_stderr([&] {
      count = upload_artifacts(config_for(forge), "j7", ws.path, {{"app", "app.bin"}, {"next", "next.bin"}});
    });
    EXPECT_EQ(err, row.err);
    EXPECT_EQ(count, row.count);
    EXPECT_TRUE(changed);
    // The requests of the uploads that succeeded (the last one, or both) are
    // as long as they said and end with their closing boundary.
    const auto reqs = forge.requests();
    ASSERT_GE(reqs.size(), row.count);
    for (std::size_t i = reqs.size() - row.count; i < reqs.size(); ++i) {
      const std::string type = reqs[i].header("Content-Type").value_or("");
      EXPECT_EQ(reqs[i].header("Content-Length"), std::to_string(reqs[i].body.size()));
      EXPECT_TRUE(reqs[i].body.ends_with("\r\n--" + type.substr(type.find("boundary=") + 9) + "--\r\n"));
    }
    EXPECT_EQ(reqs.back().form_part("file").value_or(test::FormPart{}).content, "the next file");
    if (row.count == 2) {
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_TRUE(reqs[0].form_part("file").value_or(test::FormPart{}).content == bytes);
    }
  }
}

TEST(UploadArtifacts, JobIdIsOnePathSegmentOfTheUploadUrl) {
  Tree t;
  FakeForge forge;
  forge.on("POST", "/api/v1/runners/jobs/a%2F..%2Fb%20c%3Fd/artifacts", Reply::json(201, "{}"));
  std::uint32_t count = 0;
  test::capture_stderr(
      [&] { count = upload_artifacts(config_for(forge), "a/../b c?d", t.ws.path, {{"app", "dist/app.tar.gz"}}); });
  EXPECT_EQ(count, 1u);
}

TEST(UploadArtifacts, FileLargerThanTheLimitIsRefusedBeforeSending) {
  test::TempDir dir;
  const fs::path big = dir.path / "big.bin";
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxArtifactBytes + 1)), 0);  // sparse
    ::close(fd);
  }
  FakeForge forge;
  std::uint32_t count = 7;
  const std::string err = test::capture_stderr([&] {
    count = upload_artifacts(config_for(forge), "j7", dir.path, {{"big", "big.bin"}, {"gone", "gone"}});
  });
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(err,
            "  [artifacts] Failed to upload 'big': file too large (104857601 bytes, max 104857600 bytes)\n"
            "  [artifacts] Warning: no files matched 'gone' for artifact 'gone'\n");
  EXPECT_EQ(forge.request_count(), 0u);
}

// What is not a regular file is never read: a FIFO (which would block the
// open or the read), a link, a folder. The walk matches none of them, and the
// upload's opener refuses each, should one be swapped in after the walk.
TEST(UploadArtifacts, OnlyARegularFileIsOpenedAndSent) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  // A writer keeps the FIFO open, so that a reader would not block on it.
  const io::Fd writer(::open((dir.path / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer);
  test::write_file(dir.path / "real", "real");
  fs::create_symlink(dir.path / "real", dir.path / "link");
  fs::create_directories(dir.path / "folder");
  FakeForge forge;
  forge.on("POST", kArtifactsPath, Reply::json(201, "{}"));
  std::uint32_t count = 7;
  const std::string err = test::capture_stderr([&] {
    count = upload_artifacts(config_for(forge), "j7", dir.path,
                             {{"fifo", "fifo"}, {"link", "link"}, {"folder", "folder"}});
  });
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(err,
            "  [artifacts] Warning: no files matched 'fifo' for artifact 'fifo'\n"
            "  [artifacts] Warning: no files matched 'link' for artifact 'link'\n"
            "  [artifacts] Warning: no files matched 'folder' for artifact 'folder'\n");
  std::string seen;
  for (const char* name : {"fifo", "link", "folder"}) {
    try {
      glob::open_regular(dir.path, name);
      seen += std::string(name) + ": opened\n";
    } catch (const Error& e) {
      seen += std::string(name) + ": " + e.what() + "\n";
    }
  }
  EXPECT_EQ(seen,
            "fifo: not a regular file\n"
            "link: Too many levels of symbolic links (os error 40)\n"
            "folder: not a regular file\n");
  EXPECT_EQ(forge.request_count(), 0u);
}

}  // namespace
}  // namespace quarn::runner::artifacts
