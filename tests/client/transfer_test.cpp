// File upload and download, and the streamed GET.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "client/helpers.hpp"
#include "support/fake_forge.hpp"

namespace quarn {
namespace {

using nlohmann::json;
using test::api_error_of;
using test::error_of;
using test::FakeForge;
using test::Reply;

class Upload : public test::ClientTest {
 protected:
  FakeForge forge_;
  test::TempDir dir_;
};

TEST_F(Upload, SendsOneFilePart) {
  const std::string bytes = std::string("line 1\r\n\0\xff binary", 18) + std::string(100000, 'x');
  std::filesystem::create_directories(dir_ / "sub");
  test::write_file(dir_ / "sub" / "app.tar.gz", bytes);
  test::write_file(dir_ / "empty.bin", "");
  forge_.on("POST", "/api/v1/o/r/releases/v1/assets", Reply::json(201, R"({"asset":{"id":"a1"}})"));
  Client c(forge_.url(), "t");

  EXPECT_EQ(c.upload_file("/o/r/releases/v1/assets", dir_ / "sub" / "app.tar.gz").text,
            R"({"asset":{"id":"a1"}})");
  c.upload_file("/o/r/releases/v1/assets", dir_ / "empty.bin");
  c.upload_file("/o/r/releases/v1/assets", dir_ / "empty.bin", std::string("shown \"name\".txt"));

  auto reqs = forge_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const test::Request& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer t");
    EXPECT_EQ(r.header_count("Content-Type"), 1u);
    EXPECT_EQ(r.header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_EQ(r.header_count("Expect"), 0u);
    ASSERT_EQ(r.form_parts().size(), 1u);
  }
  test::FormPart first = reqs[0].form_parts()[0];
  EXPECT_EQ(first.name, "file");
  EXPECT_EQ(first.filename, "app.tar.gz");
  EXPECT_EQ(first.content_type, "application/octet-stream");
  EXPECT_EQ(first.content, bytes);
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));

  test::FormPart empty = reqs[1].form_parts()[0];
  EXPECT_EQ(empty.filename, "empty.bin");
  EXPECT_EQ(empty.content, "");
  // A quotation mark in the name cannot end the header's value early.
  test::FormPart renamed = reqs[2].form_parts()[0];
  EXPECT_NE(renamed.filename, "shown ");
  EXPECT_EQ(renamed.content, "");
}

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
  EXPECT_EQ(forge_.request_count(), 0u);
}

// The asset is attached once the server said 2xx, so the reply is read as a change's.
TEST_F(Upload, RepliesAreReadAsAChanges) {
  test::write_file(dir_ / "a.bin", "a");
  Client c(forge_.url(), "t");
  forge_.on("POST", "/api/v1/up", Reply::text(413, "too large"));
  EXPECT_EQ(error_of([&] { c.upload_file("/up", dir_ / "a.bin"); }), "API error (413): too large");
  forge_.on("POST", "/api/v1/up", Reply::empty(204));
  const http::ChangeReply empty = c.upload_file("/up", dir_ / "a.bin");
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.unreadable, "");
  forge_.on("POST", "/api/v1/up", Reply::truncated(201, "application/json", R"({"asset":{}})", 3));
  const http::ChangeReply broken = c.upload_file("/up", dir_ / "a.bin");
  EXPECT_EQ(broken.text, "");
  EXPECT_NE(broken.unreadable, "");
}

class Download : public test::ClientTest {
 protected:
  // Names in the folder, so no temporary file is left behind.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  FakeForge forge_;
  test::TempDir dir_;
};

TEST_F(Download, ReplacesTheDestinationWhole) {
  const std::string body = std::string("\0\x01\xfe", 3) + std::string(300000, 'z');
  forge_.on("GET", "/api/v1/asset", Reply::text(200, body));
  forge_.on("GET", "/api/v1/empty", Reply::empty(200));
  const auto dest = dir_ / "out.bin";
  test::write_file(dest, std::string(1000000, 'o'));
  ::chmod(dest.c_str(), 0640);
  Client c(forge_.url(), "t");

  c.download_file("/asset", dest);
  EXPECT_EQ(test::read_file(dest), body);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  c.download_file("/empty", dir_ / "new.bin");
  EXPECT_EQ(test::read_file(dir_ / "new.bin"), "");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"new.bin", "out.bin"}));
  EXPECT_EQ(forge_.requests()[0].header("Authorization"), "Bearer t");
}

TEST_F(Download, FailuresLeaveTheDestinationAlone) {
  const auto dest = dir_ / "keep.bin";
  test::write_file(dest, "old");
  std::filesystem::create_directories(dir_ / "folder");
  forge_.on("GET", "/api/v1/missing", Reply::text(404, "not found"));
  forge_.on("GET", "/api/v1/cut", Reply::truncated(200, "application/octet-stream", std::string(5000, 'n'), 1000));
  forge_.on("GET", "/api/v1/ok", Reply::text(200, "new"));
  Client c(forge_.url(), "t");
  struct C {
    const char* path;
    std::filesystem::path dest;
    std::string error;
  };
  for (const C& t : std::vector<C>{
           {"/missing", dest, "API error (404): not found"},
           {"/cut", dest, "HTTP error: transfer closed with 4000 bytes remaining to read"},
           {"/ok", dir_ / "no-such-folder" / "x.bin",
            "API error (0): Failed to write file: No such file or directory (os error 2)"},
           {"/ok", dir_ / "folder", "API error (0): Failed to write file: Is a directory (os error 21)"},
       }) {
    SCOPED_TRACE(t.path);
    EXPECT_EQ(error_of([&] { c.download_file(t.path, t.dest); }), t.error);
    EXPECT_EQ(test::read_file(dest), "old");
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"folder", "keep.bin"}));
  }
}

TEST_F(Download, ThroughASymbolicLinkWritesTheLinkedFile) {
  forge_.on("GET", "/api/v1/ok", Reply::text(200, "new"));
  test::write_file(dir_ / "real.bin", "old");
  std::filesystem::create_symlink("real.bin", dir_ / "link.bin");
  Client(forge_.url(), "t").download_file("/ok", dir_ / "link.bin");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.bin"));
  EXPECT_EQ(test::read_file(dir_ / "real.bin"), "new");
}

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
  EXPECT_EQ(error, "API error (0): Failed to write file: Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(dest), "old");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"locked.bin"}));
}

TEST_F(Download, IntoANamedPipeWritesThroughIt) {
  // Small enough for the pipe's buffer, so the reader can read afterwards.
  const std::string body(1000, 'p');
  forge_.on("GET", "/api/v1/ok", Reply::text(200, body));
  const auto fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Client(forge_.url(), "t").download_file("/ok", fifo);
  std::string got(body.size() + 1, '\0');
  const ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(got, body);
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"pipe"}));
}

class Stream : public test::ClientTest {
 protected:
  FakeForge forge_;
};

TEST_F(Stream, HandsOverTheBodyPieceByPiece) {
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
  EXPECT_GE(calls, 1);
  auto r = forge_.requests().at(0);
  EXPECT_EQ(r.header("Accept"), "text/event-stream");
  EXPECT_EQ(r.header_count("Accept"), 1u);
  EXPECT_EQ(r.header("Authorization"), "Bearer t");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(Stream, StopsEarlyOnAnOpenStream) {
  Reply open = Reply::chunked(200, "text/event-stream", {"event: done\n", "data: {}\n"});
  open.keep_open = true;
  forge_.on("GET", "/api/v1/logs", open);
  std::string got;
  // The server never ends this reply: returning false must end the call.
  Client(forge_.url(), "t").get_event_stream("/logs", [&](std::string_view chunk) {
    got.append(chunk);
    return got.find("data: {}\n") == std::string::npos;
  });
  EXPECT_EQ(got, "event: done\ndata: {}\n");
}

TEST_F(Stream, WhatTheConsumerThrowsEndsTheTransfer) {
  Reply open = Reply::chunked(200, "text/event-stream", {"data: \xff\n"});
  open.keep_open = true;
  forge_.on("GET", "/api/v1/logs", open);
  Client c(forge_.url(), "t");
  EXPECT_EQ(error_of([&] {
              c.get_event_stream("/logs", [](std::string_view) -> bool {
                throw Error("stream did not contain valid UTF-8");
              });
            }),
            "stream did not contain valid UTF-8");
  // The client is still usable afterwards.
  forge_.on("GET", "/api/v1/x", Reply::json(200, "7"));
  EXPECT_EQ(test::parsed(c.get("/x")), 7);
}

TEST_F(Stream, FailuresBeforeAndAfterTheHead) {
  Client c(forge_.url(), "t");
  auto ignore = [](std::string_view) { return true; };
  forge_.on("GET", "/api/v1/missing", Reply::text(404, "not found"));
  EXPECT_EQ(error_of([&] { c.get_event_stream("/missing", ignore); }), "API error (404): not found");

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

  auto refused = api_error_of([&] {
    Client("http://127.0.0.1:" + std::to_string(test::unused_port()), "t").get_event_stream("/x", ignore);
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ApiError::Kind::Http);
}

}  // namespace
}  // namespace quarn
