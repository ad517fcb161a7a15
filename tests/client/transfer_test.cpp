// File upload and download, and the streamed GET.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "client/helpers.hpp"
#define QUARN_ACT_SEAM_CALLS
#include "support/act_seam.hpp"
#include "support/fake_forge.hpp"
#include "support/forked.hpp"

namespace quarn {
namespace {

using nlohmann::json;
using test::api_error_of;
using test::error_of;
using test::FakeForge;
using test::Reply;

// Each test gets its own fake server and temporary folder; ClientTest's SetUp has already cleared
// the proxy variables, so no proxy from the machine's environment sits between the client and the
// fake server.
class Upload : public test::ClientTest {
 protected:
  FakeForge forge_;
  test::TempDir dir_;
};

TEST_F(Upload, SendsOneFilePart) {
  // The length is given explicitly so that the NUL inside the literal and the bytes after it stay
  // in the string. The 100000 extra bytes make the body far larger than a single small write.
  const std::string bytes = std::string("line 1\r\n\0\xff binary", 18) + std::string(100000, 'x');
  // The file lives in a subfolder so that the part's filename can be checked to be the base name
  // only (app.tar.gz), not the path.
  std::filesystem::create_directories(dir_ / "sub");
  test::write_file(dir_ / "sub" / "app.tar.gz", bytes);
  test::write_file(dir_ / "empty.bin", "");
  // One route serves all three uploads, and the forge records each request in order.
  forge_.on("POST", "/api/v1/o/r/releases/v1/assets", Reply::json(201, R"({"asset":{"id":"a1"}})"));
  Client c(forge_.url(), "t");

  // The reply text is the server's body verbatim, not reformatted.
  EXPECT_EQ(c.upload_file("/o/r/releases/v1/assets", dir_ / "sub" / "app.tar.gz").text,
            R"({"asset":{"id":"a1"}})");
  // An empty file must still be sent as one part with empty content.
  c.upload_file("/o/r/releases/v1/assets", dir_ / "empty.bin");
  // The third argument overrides the shown name, and this one holds quotation marks.
  c.upload_file("/o/r/releases/v1/assets", dir_ / "empty.bin", std::string("shown \"name\".txt"));

  auto reqs = forge_.requests();
  // Three uploads give three recorded requests, and each one is checked the same way below.
  ASSERT_EQ(reqs.size(), 3u);
  for (const test::Request& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer t");
    EXPECT_EQ(r.header_count("Content-Type"), 1u);
    // rfind with position 0 is a prefix test: it yields 0 only when the header starts with the
    // multipart prefix.
    EXPECT_EQ(r.header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
    // libcurl can add an Expect: 100-continue header to larger POST bodies, and none may be sent
    // here.
    EXPECT_EQ(r.header_count("Expect"), 0u);
    ASSERT_EQ(r.form_parts().size(), 1u);
  }
  test::FormPart first = reqs[0].form_parts()[0];
  EXPECT_EQ(first.name, "file");
  EXPECT_EQ(first.filename, "app.tar.gz");
  EXPECT_EQ(first.content_type, "application/octet-stream");
  EXPECT_EQ(first.content, bytes);
  // The body goes out with a declared length that matches its real size, not chunked.
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));

  test::FormPart empty = reqs[1].form_parts()[0];
  EXPECT_EQ(empty.filename, "empty.bin");
  EXPECT_EQ(empty.content, "");
  // A quotation mark in the name cannot end the header's value early.
  test::FormPart renamed = reqs[2].form_parts()[0];
  EXPECT_NE(renamed.filename, "shown ");
  EXPECT_EQ(renamed.content, "");
}

// Both paths fail when the file is read, so the error carries the OS text and errno (21 for
// EISDIR, 2 for ENOENT), and status 0 because no HTTP reply was involved.
TEST_F(Upload, UnreadableFilesFailBeforeAnyRequest) {
  std::filesystem::create_directories(dir_ / "folder");
  Client c(forge_.url(), "t");
  struct C {
    std::filesystem::path file;
    std::string error;
  };
  for (const C& t : std::vector<C>{
           {dir_ / "folder", "API error (0): Failed to read file: Is a directory (os error 21)"},
           {dir_ / "missing.bin", "API error (0): Failed to read file: No such file or directory (os error 2)"},
       }) {
    SCOPED_TRACE(t.file);
    auto e = api_error_of([&] { c.upload_file("/x", t.file); });
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()), t.error);
    EXPECT_EQ(e->status(), 0);
  }
  // The file is read before any connection, so a bad path leaves the forge with zero requests.
  EXPECT_EQ(forge_.request_count(), 0u);
}

// The asset is attached once the server said 2xx, so the reply is read as a change's.
TEST_F(Upload, RepliesAreReadAsAChanges) {
  test::write_file(dir_ / "a.bin", "a");
  Client c(forge_.url(), "t");
  // A non-2xx reply throws, with the status and the body text in the message.
  forge_.on("POST", "/api/v1/up", Reply::text(413, "too large"));
  EXPECT_EQ(error_of([&] { c.upload_file("/up", dir_ / "a.bin"); }), "API error (413): too large");
  // Registering the same route again replaces its reply, so the following call receives 204.
  forge_.on("POST", "/api/v1/up", Reply::empty(204));
  // A 204 with no body gives empty text and nothing marked unreadable.
  const http::ChangeReply empty = c.upload_file("/up", dir_ / "a.bin");
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.unreadable, "");
  // The last argument is the number of body bytes actually sent: 3 of the 12 JSON bytes. The call
  // returns instead of throwing, with empty text and a note in unreadable.
  forge_.on("POST", "/api/v1/up", Reply::truncated(201, "application/json", R"({"asset":{}})", 3));
  const http::ChangeReply broken = c.upload_file("/up", dir_ / "a.bin");
  EXPECT_EQ(broken.text, "");
  EXPECT_NE(broken.unreadable, "");
}

// Download tests check the destination's content and also that the folder holds nothing more than
// expected.
class Download : public test::ClientTest {
 protected:
  // Names in the folder, so no temporary file is left behind.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    // The listing covers the top level only and yields base names, so a temporary file left beside
    // the destination would show up here.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path)) names.push_back(e.path().filename());
    // Sorting makes the comparison independent of directory order.
    std::sort(names.begin(), names.end());
    return names;
  }
  FakeForge forge_;
  test::TempDir dir_;
};

TEST_F(Download, ReplacesTheDestinationWhole) {
  // The body opens with a NUL, 0x01 and 0xfe. The old file is 1000000 bytes, longer than the body,
  // so a write that kept the old length would leave trailing 'o' bytes.
  const std::string body = std::string("\0\x01\xfe", 3) + std::string(300000, 'z');
  forge_.on("GET", "/api/v1/asset", Reply::text(200, body));
  forge_.on("GET", "/api/v1/empty", Reply::empty(200));
  const auto dest = dir_ / "out.bin";
  test::write_file(dest, std::string(1000000, 'o'));
  ::chmod(dest.c_str(), 0640);
  Client c(forge_.url(), "t");

  // After the download the file must equal the body exactly, and its 0640 mode must survive the
  // replacement.
  c.download_file("/asset", dest);
  EXPECT_EQ(test::read_file(dest), body);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A destination that did not exist yet is created, even when the body is empty.
  c.download_file("/empty", dir_ / "new.bin");
  EXPECT_EQ(test::read_file(dir_ / "new.bin"), "");
  // Exactly the two destinations remain, with no temporary file beside them.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"new.bin", "out.bin"}));
  EXPECT_EQ(forge_.requests()[0].header("Authorization"), "Bearer t");
}

TEST_F(Download, FailuresLeaveTheDestinationAlone) {
  const auto dest = dir_ / "keep.bin";
  test::write_file(dest, "old");
  std::filesystem::create_directories(dir_ / "folder");
  forge_.on("GET", "/api/v1/missing", Reply::text(404, "not found"));
  // Of 5000 bytes only 1000 are sent, which gives the "4000 bytes remaining" text below. Unlike
  // the others, this error has no "API error (0)" prefix.
  forge_.on("GET", "/api/v1/cut", Reply::truncated(200, "application/octet-stream", std::string(5000, 'n'), 1000));
  forge_.on("GET", "/api/v1/ok", Reply::text(200, "new"));
  Client c(forge_.url(), "t");
  struct C {
    const char* path;
    std::filesystem::path dest;
    std::string error;
  };
  // In every case the error text is exact, keep.bin still reads "old", and the folder gains no
  // entry.
  for (const C& t : std::vector<C>{
           {"/missing", dest, "API error (404): not found"},
           {"/cut", dest, "HTTP error: transfer closed with 4000 bytes remaining to read"},
           {"/ok", dir_ / "no-such-folder" / "x.bin",
            "API error (0): Failed to write file: " + (dir_ / "no-such-folder" / "x.bin").string() +
                ": No such file or directory (os error 2)"},
           {"/ok", dir_ / "folder",
            "API error (0): Failed to write file: " + (dir_ / "folder").string() + ": Is a directory (os error 21)"},
       }) {
    SCOPED_TRACE(t.path);
    EXPECT_EQ(error_of([&] { c.download_file(t.path, t.dest); }), t.error);
    EXPECT_EQ(test::read_file(dest), "old");
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"folder", "keep.bin"}));
  }
}

// The link is followed: it stays a link and its target gets the new content.
TEST_F(Download, ThroughASymbolicLinkWritesTheLinkedFile) {
  forge_.on("GET", "/api/v1/ok", Reply::text(200, "new"));
  test::write_file(dir_ / "real.bin", "old");
  std::filesystem::create_symlink("real.bin", dir_ / "link.bin");
  Client(forge_.url(), "t").download_file("/ok", dir_ / "link.bin");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.bin"));
  EXPECT_EQ(test::read_file(dir_ / "real.bin"), "new");
}

// Because the folder is writable by everyone, renaming a new file over the destination would be
// allowed. The Permission denied expected below therefore comes from the destination's own 0444
// mode.
TEST_F(Download, AReadOnlyDestinationIsNotReplaced) {
  forge_.on("GET", "/api/v1/ok", Reply::text(200, "new"));
  const auto dest = dir_ / "locked.bin";
  test::write_file(dest, "old");
  ::chmod(dest.c_str(), 0444);
  // The folder itself may be written to by anyone.
  ::chmod(dir_.path.c_str(), 0777);
  const std::string url = forge_.url();
  auto download = [&] { return error_of([&] { Client(url, "t").download_file("/ok", dest); }); };
  std::string error;
  // Root ignores file permissions, so only a non-root run can see the refusal directly.
  if (::geteuid() != 0) {
    error = download();
  } else {
    // The superuser may write anything: run the download as "nobody".
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // The group goes first, since after setuid to 65534 the process could no longer change its
      // group. The child sends the error text back through the pipe.
      std::string text = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? download() : "setuid failed";
      const ssize_t written = ::write(pipe_fds[1], text.data(), text.size());
      ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  // errno 13 is EACCES.
  EXPECT_EQ(error, "API error (0): Failed to write file: " + dest.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(dest), "old");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"locked.bin"}));
}

TEST_F(Download, IntoANamedPipeWritesThroughIt) {
  // Small enough for the pipe's buffer, so the reader can read afterwards.
  const std::string body(1000, 'p');
  forge_.on("GET", "/api/v1/ok", Reply::text(200, body));
  const auto fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is opened first and non-blocking. Opening a FIFO for writing waits for a reader,
  // while a non-blocking read open returns at once.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The download writes into the FIFO itself instead of replacing it. The write does not block
  // because the 1000 bytes fit in the pipe buffer.
  Client(forge_.url(), "t").download_file("/ok", fifo);
  // One byte more than the body is read, so any extra byte would show up in the comparison.
  std::string got(body.size() + 1, '\0');
  const ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  // A negative n, such as EAGAIN when nothing arrived, counts as an empty read.
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(got, body);
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  // The path is still a FIFO, not a regular file renamed over it.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"pipe"}));
}

// /dev/stdout and /proc/self/fd/N name open files that only the system can
// reach: the body is written into what they stand for.
TEST_F(Download, ThroughALinkOfProcWritesTheOpenFile) {
  const std::string body(1000, 'p');
  forge_.on("GET", "/api/v1/ok", Reply::text(200, body));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The path names this process's write end of the pipe, and the body must arrive through that
  // descriptor.
  Client(forge_.url(), "t").download_file("/ok", "/proc/self/fd/" + std::to_string(fds[1]));
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, body);
}

// The set-user-ID and set-group-ID files below `top` (links not followed),
// by path relative to it and owner.
std::vector<std::string> set_id_files(const std::filesystem::path& top) {
  // lstat looks at each entry itself, so a link to a set-id file is not counted.
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      // Entries read as "path of uid N", for example "shared/app.bin of uid 65534".
      found.push_back(std::filesystem::relative(e.path(), top).string() + " of uid " + std::to_string(st.st_uid));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// 65534 is used both as a uid and as a gid.
constexpr uid_t kOther = 65534;  // nobody: another user

// In a folder anyone may write to that has the sticky bit (as /tmp), another
// user's link at the name or on the way, their named pipe or their file is
// never followed, written into or replaced, whatever the system's own
// protections say; the entries of our own and of the folder's owner are used
// as anywhere else.
TEST_F(Download, InASharedFolderAnotherUsersEntryIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  namespace fs = std::filesystem;
  forge_.on("GET", "/api/v1/ok", Reply::text(200, "downloaded"));
  const fs::path shared = dir_ / "shared";
  const fs::path mine = dir_ / "mine";
  const fs::path victim = mine / "victim.bin";
  // lchown changes the link's own owner, which is what the shared-folder rule looks at, and leaves
  // its target alone.
  auto lchown_other = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p; };
  struct Case {
    std::string name;
    std::function<fs::path()> prepare;  // makes the entries, returns the destination
    std::string refused;                // the entry the error names
    std::string kind;
  };
  const std::string link_kind = " is a symbolic link of another user in a shared folder; it is not followed";
  const std::vector<Case> cases = {
      {"their link to our file",
       [&] {
         fs::create_symlink(victim, shared / "app.bin");
         lchown_other(shared / "app.bin");
         return shared / "app.bin";
       },
       (shared / "app.bin").string(), link_kind},
      {"their dangling link",
       [&] {
         // The target does not exist. The test checks below that it is never created.
         fs::create_symlink(mine / "new.bin", shared / "app.bin");
         lchown_other(shared / "app.bin");
         return shared / "app.bin";
       },
       (shared / "app.bin").string(), link_kind},
      {"their named pipe",
       [&] {
         // Mode 0666 allows anyone to write, so only the owner check can keep the download out.
         EXPECT_EQ(::mkfifo((shared / "app.bin").c_str(), 0666), 0);
         lchown_other(shared / "app.bin");
         return shared / "app.bin";
       },
       (shared / "app.bin").string(),
       " is a named pipe of another user in a shared folder; nothing is written into it"},
      {"their set-uid file",
       [&] {
         test::write_file(shared / "app.bin", "theirs");
         lchown_other(shared / "app.bin");
         ::chmod((shared / "app.bin").c_str(), 04755);
         return shared / "app.bin";
       },
       (shared / "app.bin").string(), " is a file of another user in a shared folder; it is not replaced"},
      {"their link to a folder on the way",
       [&] {
         // The other user's link sits in the middle of the path, so the error names shared/d, not
         // the full destination.
         fs::create_symlink(mine, shared / "d");
         lchown_other(shared / "d");
         return shared / "d" / "victim.bin";
       },
       (shared / "d").string(), link_kind},
      {"our link to the shared folder, their link in it",
       [&] {
         // The path runs through our own link into the shared folder. The error names the resolved
         // entry shared/app.bin, not the path as it was given.
         fs::create_symlink(shared, mine / "out");
         fs::create_symlink(victim, shared / "app.bin");
         lchown_other(shared / "app.bin");
         return mine / "out" / "app.bin";
       },
       (shared / "app.bin").string(), link_kind},
  };
  // Each case starts from scratch: the shared folder is recreated with mode 01777 and the victim
  // holds "precious" with mode 0640.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shared);
    fs::remove_all(mine);
    fs::create_directories(shared);
    fs::create_directories(mine);
    ::chmod(shared.c_str(), 01777);
    test::write_file(victim, "precious");
    ::chmod(victim.c_str(), 0640);
    const fs::path dest = c.prepare();
    // A reader, so that a write into the pipe would not wait for one.
    const int reader = fs::symlink_status(shared / "app.bin").type() == fs::file_type::fifo
                           ? ::open((shared / "app.bin").c_str(), O_RDONLY | O_NONBLOCK)
                           : -1;

    // The expected message is the fixed prefix, then the refused entry, then the case's reason.
    EXPECT_EQ(error_of([&] { Client(forge_.url(), "t").download_file("/ok", dest); }),
              "API error (0): Failed to write file: " + c.refused + c.kind);

    if (reader >= 0) {
      char byte = 0;
      // With no writer left, read returns 0 or fails with EAGAIN. A positive count means the
      // download wrote into the pipe.
      EXPECT_LE(::read(reader, &byte, 1), 0) << "the pipe was written into";
      ::close(reader);
    }
    EXPECT_EQ(test::read_file(victim), "precious");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    // The 07777 mask also covers the set-id and sticky bits, so any change to them is caught.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(mine / "new.bin"));
    std::vector<std::string> expected;
    // Only the set-uid case leaves a set-id file, and it has to be theirs, still unchanged.
    if (c.name == "their set-uid file") expected = {"shared/app.bin of uid 65534"};
    EXPECT_EQ(set_id_files(dir_.path), expected);
    if (c.name == "their set-uid file") {
      EXPECT_EQ(test::read_file(shared / "app.bin"), "theirs");
    }
    for (const auto& e : fs::recursive_directory_iterator(dir_.path)) {
      // No entry anywhere under the test folder may begin with the download's temporary prefix.
      EXPECT_EQ(e.path().filename().string().rfind(".quarn-download", 0), std::string::npos) << e.path();
    }
  }
}

// Our own link, the shared folder's owner's link and a file of another user
// outside a shared folder are used as they always were; what replaces a file
// keeps its owner and group but never a set-uid, set-gid or sticky bit.
TEST_F(Download, LinksOfOursAndOtherUsersFilesElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  namespace fs = std::filesystem;
  forge_.on("GET", "/api/v1/ok", Reply::text(200, "downloaded"));
  const fs::path shared = dir_ / "shared";   // ours, anyone may write to it
  const fs::path theirs = dir_ / "theirs";   // another user's, anyone may write to it
  const fs::path mine = dir_ / "mine";
  for (const fs::path& d : {shared, theirs, mine}) fs::create_directories(d);
  ::chmod(shared.c_str(), 01777);
  ::chmod(theirs.c_str(), 01777);
  // The theirs folder belongs to the other user, so links that user owns inside it count as the
  // folder owner's.
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  Client c(forge_.url(), "t");

  // Our link in the shared folder, and the folder owner's link in theirs.
  test::write_file(mine / "a.bin", "old");
  // Our own link in our own shared folder is followed as usual.
  fs::create_symlink(mine / "a.bin", shared / "a.link");
  c.download_file("/ok", shared / "a.link");
  EXPECT_EQ(test::read_file(mine / "a.bin"), "downloaded");
  EXPECT_TRUE(fs::is_symlink(shared / "a.link"));

  test::write_file(mine / "b.bin", "old");
  fs::create_symlink(mine / "b.bin", theirs / "b.link");
  // The link's owner is the owner of the folder, so it is followed too.
  ASSERT_EQ(::lchown((theirs / "b.link").c_str(), kOther, kOther), 0);
  c.download_file("/ok", theirs / "b.link");
  EXPECT_EQ(test::read_file(mine / "b.bin"), "downloaded");

  // A dangling link of ours: the file it names is made, and the link stays.
  fs::create_symlink("sub/../made.bin", mine / "dangling");
  // The link is relative to mine. Linux resolves sub/.. by entering sub, so sub must exist for the
  // path to reach mine/made.bin.
  fs::create_directories(mine / "sub");
  c.download_file("/ok", mine / "dangling");
  EXPECT_TRUE(fs::is_symlink(mine / "dangling"));
  EXPECT_EQ(test::read_file(mine / "made.bin"), "downloaded");

  // Another user's set-uid, set-gid file in our own folder.
  const fs::path setid = mine / "tool";
  test::write_file(setid, "old");
  ASSERT_EQ(::chown(setid.c_str(), kOther, kOther), 0);
  ::chmod(setid.c_str(), 06755);
  // The file is replaced. Owner and group stay 65534, but mode 06755 comes out as 0755.
  c.download_file("/ok", setid);
  struct stat st {};
  ASSERT_EQ(::stat(setid.c_str(), &st), 0);
  EXPECT_EQ(test::read_file(setid), "downloaded");
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_gid, kOther);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(set_id_files(dir_.path), std::vector<std::string>{});
}

// What appears at a name that was free when the reply's head came is never
// replaced by the finished download: another user's entry in a shared folder
// is refused as the check would have refused it, anything else is there
// instead of nothing. Nothing is written into it, and no temporary file
// stays. As root, another user is nobody; as a user (nobody), it is root, and
// the shared folder is a third user's.
TEST_F(Download, WhatAppearsAtAFreeNameIsNotReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  namespace fs = std::filesystem;
  // 100000 bytes makes the body's size easy to tell apart from the 6-byte "theirs" checked below.
  forge_.on("GET", "/api/v1/ok", Reply::text(200, std::string(100000, 'd')));
  const fs::path shared = dir_ / "shared";
  const fs::path victim = dir_ / "victim.bin";
  const fs::path dest = shared / "app.bin";
  struct Case {
    std::string name;
    std::function<void(uid_t us, uid_t them)> appear;  // run between the check and the rename
    std::string error;  // after "API error (0): Failed to write file: "
  };
  // The shared middle of the refusal messages, placed between the entry kind and its consequence.
  const std::string in_shared = " of another user in a shared folder; ";
  const std::vector<Case> cases = {
      {"their set-uid file",
       [&](uid_t, uid_t them) {
         test::write_file(dest, "theirs");
         ASSERT_EQ(::chown(dest.c_str(), them, them), 0);
         ::chmod(dest.c_str(), 04755);
       },
       dest.string() + " is a file" + in_shared + "it is not replaced"},
      {"their link to our file",
       [&](uid_t, uid_t them) {
         fs::create_symlink(victim, dest);
         ASSERT_EQ(::lchown(dest.c_str(), them, them), 0);
       },
       dest.string() + " is a symbolic link" + in_shared + "it is not followed"},
      {"their named pipe",
       [&](uid_t, uid_t them) {
         ASSERT_EQ(::mkfifo(dest.c_str(), 0666), 0);
         ASSERT_EQ(::chown(dest.c_str(), them, them), 0);
       },
       dest.string() + " is a named pipe" + in_shared + "nothing is written into it"},
      {"a file of our own",
       [&](uid_t us, uid_t) {
         // Our own file has no shared-folder refusal. It still blocks the rename, and the download
         // fails with EEXIST (17).
         test::write_file(dest, "theirs");
         ASSERT_EQ(::chown(dest.c_str(), us, us), 0);
       },
       dest.string() + ": File exists (os error 17)"},
  };
  const std::string url = forge_.url();
  for (const bool as_root : {true, false}) {
    // As root, us is 0 and them is 65534. As a user it is the reverse.
    const uid_t us = as_root ? 0 : kOther;
    const uid_t them = as_root ? kOther : 0;
    for (const Case& c : cases) {
      SCOPED_TRACE((as_root ? "as root: " : "as a user: ") + c.name);
      fs::remove_all(shared);
      fs::create_directories(shared);
      ::chmod(dir_.path.c_str(), 0755);
      // As a user the shared folder belongs to 65533 (kOther - 1), a third user who is neither us
      // nor them.
      ASSERT_EQ(::chown(shared.c_str(), as_root ? 0 : kOther - 1, as_root ? 0 : kOther - 1), 0);
      ::chmod(shared.c_str(), 01777);
      test::write_file(victim, "precious");
      ASSERT_EQ(::chown(victim.c_str(), us, us), 0);
      ::chmod(victim.c_str(), 0640);
      // appear creates the case's entry, then opens a non-blocking reader if a FIFO appeared, so
      // that a write into it would not block.
      int reader = -1;
      auto appear = [&] {
        c.appear(us, them);
        if (fs::symlink_status(dest).type() == fs::file_type::fifo) reader = ::open(dest.c_str(), O_RDONLY | O_NONBLOCK);
      };
      auto download = [&](const std::function<void()>& hook) {
        // The hook is tied to the rename of app.bin. If it never ran, the result becomes a fixed
        // text that cannot match, so the case fails.
        test::act_seam::Before before(test::act_seam::Act::Rename, "app.bin", hook);
        std::string error = error_of([&] { Client(url, "t").download_file("/ok", dest); });
        return before.ran() ? error : "the rename did not come";
      };
      // The non-root download runs in a child that drops its rights and waits on ask. appear is
      // passed separately, to run on the side that can still chown to root.
      const std::string error = as_root ? download(appear)
                                        : test::text_from_child_with_parent(
                                              [&](const std::function<void()>& ask) {
                                                // Supplementary groups are dropped first, then the
                                                // group, then the user. After setuid none of the
                                                // other calls would be permitted.
                                                if (::setgroups(0, nullptr) != 0 || ::setgid(us) != 0 ||
                                                    ::setuid(us) != 0) {
                                                  return std::string("setuid failed");
                                                }
                                                return download(ask);
                                              },
                                              appear);

      EXPECT_EQ(error, "API error (0): Failed to write file: " + c.error);
      struct stat st {};
      // lstat checks the entry itself: it must still exist, and if it is a link it is not
      // followed.
      ASSERT_EQ(::lstat(dest.c_str(), &st), 0) << "what appeared is gone";
      // A size of 100000 would mean the download's bytes reached it.
      EXPECT_NE(st.st_size, 100000) << "it was replaced or written into";
      if (S_ISREG(st.st_mode)) {
        // A regular file that appeared still holds the 6 bytes of "theirs".
        EXPECT_EQ(test::read_file(dest).size(), 6u);
      }
      if (reader >= 0) {
        char byte = 0;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "the pipe was written into";
        ::close(reader);
      }
      EXPECT_EQ(test::read_file(victim), "precious");
      std::vector<std::string> expected;
      if (c.name == "their set-uid file") expected = {"shared/app.bin of uid " + std::to_string(them)};
      EXPECT_EQ(set_id_files(dir_.path), expected);
      // Only app.bin may remain in the shared folder.
      for (const auto& e : fs::directory_iterator(shared)) {
        EXPECT_EQ(e.path().filename(), "app.bin") << "a temporary file stayed";
      }
    }
  }
}

// Stream tests pass each received piece of the body to a callback whose return value decides
// whether to go on.
class Stream : public test::ClientTest {
 protected:
  FakeForge forge_;
};

TEST_F(Stream, HandsOverTheBodyPieceByPiece) {
  // A line is split across pieces ("event: log" + "_line"), so the callback must receive raw
  // bytes, not framed lines.
  const std::vector<std::string> pieces = {"event: log", "_line\ndata: {\"content\":\"a\"}\n", "\n:keep\n"};
  forge_.on("GET", "/api/v1/logs", Reply::chunked(200, "text/event-stream", pieces));
  std::string got;
  int calls = 0;
  Client(forge_.url(), "t").get_event_stream("/logs", [&](std::string_view chunk) {
    got.append(chunk);
    ++calls;
    return true;
  });
  EXPECT_EQ(got, pieces[0] + pieces[1] + pieces[2]);
  // Piece boundaries may merge in transit, so only at least one call is required.
  EXPECT_GE(calls, 1);
  auto r = forge_.requests().at(0);
  EXPECT_EQ(r.header("Accept"), "text/event-stream");
  EXPECT_EQ(r.header_count("Accept"), 1u);
  EXPECT_EQ(r.header("Authorization"), "Bearer t");
  // Even on this GET the client sends Content-Type application/json.
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(Stream, StopsEarlyOnAnOpenStream) {
  Reply open = Reply::chunked(200, "text/event-stream", {"event: done\n", "data: {}\n"});
  // The forge never ends this reply, so only the callback's false can stop the call.
  open.keep_open = true;
  forge_.on("GET", "/api/v1/logs", open);
  std::string got;
  // The server never ends this reply: returning false must end the call.
  Client(forge_.url(), "t").get_event_stream("/logs", [&](std::string_view chunk) {
    got.append(chunk);
    // false is returned once the second piece has arrived.
    return got.find("data: {}\n") == std::string::npos;
  });
  EXPECT_EQ(got, "event: done\ndata: {}\n");
}

TEST_F(Stream, WhatTheConsumerThrowsEndsTheTransfer) {
  // \xff is not valid UTF-8. The callback throws whatever it receives.
  Reply open = Reply::chunked(200, "text/event-stream", {"data: \xff\n"});
  open.keep_open = true;
  forge_.on("GET", "/api/v1/logs", open);
  Client c(forge_.url(), "t");
  // The callback's exception comes out of get_event_stream with its message unchanged.
  EXPECT_EQ(error_of([&] {
              c.get_event_stream("/logs", [](std::string_view) -> bool {
                throw Error("stream did not contain valid UTF-8");
              });
            }),
            "stream did not contain valid UTF-8");
  // The client is still usable afterwards.
  forge_.on("GET", "/api/v1/x", Reply::json(200, "7"));
  // The same Client works for a normal request afterwards.
  EXPECT_EQ(test::parsed(c.get("/x")), 7);
}

TEST_F(Stream, FailuresBeforeAndAfterTheHead) {
  Client c(forge_.url(), "t");
  auto ignore = [](std::string_view) { return true; };
  forge_.on("GET", "/api/v1/missing", Reply::text(404, "not found"));
  // A failure status arrives before any body, so it is an ApiError, not a transfer error.
  EXPECT_EQ(error_of([&] { c.get_event_stream("/missing", ignore); }), "API error (404): not found");

  // 8 of the 16 bytes are sent. The consumer receives "data: 1\n" before the cut.
  forge_.on("GET", "/api/v1/cut", Reply::truncated(200, "text/event-stream", "data: 1\ndata: 2\n", 8));
  std::string got;
  try {
    c.get_event_stream("/cut", [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    });
    ADD_FAILURE() << "no error";
  } catch (const client::TransferError& e) {
    EXPECT_EQ(std::string(e.what()), "transfer closed with 8 bytes remaining to read");
  }
  EXPECT_EQ(got, "data: 1\n");

  // Nothing listens on the unused port, so the connection fails and gives an ApiError of kind
  // Http.
  auto refused = api_error_of([&] {
    Client("http://127.0.0.1:" + std::to_string(test::unused_port()), "t").get_event_stream("/x", ignore);
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ApiError::Kind::Http);
}

}  // namespace
}  // namespace quarn
