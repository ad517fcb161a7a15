// The fake forge itself: routing, the request log's fidelity, and the reply
// shapes the client tests depend on, observed from a raw socket so nothing
// between the test and the server rewrites bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_forge.hpp"

namespace quarn::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// A connected TCP socket to 127.0.0.1:port with a 10 s receive time-out.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect_errno_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int connect_errno() const { return connect_errno_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the server closes the connection.
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Reads until `marker` has arrived (or the connection ends).
  std::string read_until(std::string_view marker) {
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int connect_errno_ = 0;
};

// Sends one request on a fresh connection and returns the whole raw response.
std::string round_trip(const FakeForge& forge, std::string_view request) {
  RawClient client(forge.port());
  client.send(request);
  return client.read_all();
}

std::string get(const FakeForge& forge, std::string_view method, std::string_view target) {
  return round_trip(forge, std::string(method) + " " + std::string(target) +
                             " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST(FakeForge, UrlNamesTheLoopbackPort) {
  FakeForge forge;
  EXPECT_GT(forge.port(), 0);
  EXPECT_EQ(forge.url(), "http://127.0.0.1:" + std::to_string(forge.port()));
  FakeForge second;
  EXPECT_NE(second.port(), forge.port());
}

TEST(FakeForge, RoutesOnMethodAndRawPathIgnoringTheQuery) {
  FakeForge forge;
  forge.on("GET", "/api/v1/repos/acme/web/labels", Reply::json(200, R"([{"name":"bug"}])"));
  forge.on("DELETE", "/api/v1/repos/acme/web/labels/bug", Reply::empty(204));
  forge.on("GET", "/api/v1/a%20b", Reply::text(200, "encoded"));

  struct Case {
    const char* method;
    const char* target;
    const char* status_line;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/repos/acme/web/labels", "HTTP/1.1 200 OK", R"([{"name":"bug"}])"},
      {"GET", "/api/v1/repos/acme/web/labels?limit=50&page=2", "HTTP/1.1 200 OK", R"([{"name":"bug"}])"},
      {"DELETE", "/api/v1/repos/acme/web/labels/bug", "HTTP/1.1 204 No Content", ""},
      {"GET", "/api/v1/a%20b", "HTTP/1.1 200 OK", "encoded"},
      {"GET", "/api/v1/a b", "HTTP/1.1 400", ""},  // not HTTP: answered by the parser, not logged
      {"GET", "/api/v1/a%20B", "HTTP/1.1 404 Not Found", "no route"},
      {"POST", "/api/v1/repos/acme/web/labels", "HTTP/1.1 404 Not Found", "no route"},
      {"GET", "/api/v1/repos/acme/web/labels/", "HTTP/1.1 404 Not Found", "no route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::string response = get(forge, c.method, c.target);
    EXPECT_THAT(response, StartsWith(c.status_line));
    EXPECT_EQ(body_of(response), c.body);
  }
  auto log = forge.requests();
  ASSERT_EQ(log.size(), cases.size() - 1);
  EXPECT_EQ(log[1].target, "/api/v1/repos/acme/web/labels?limit=50&page=2");
  EXPECT_EQ(log[1].path(), "/api/v1/repos/acme/web/labels");
  EXPECT_EQ(log[1].query(), "limit=50&page=2");
  EXPECT_EQ(log[0].query(), std::nullopt);
  EXPECT_EQ(log[5].method, "POST");  // unrouted requests are logged too
}

TEST(FakeForge, LogsTheRequestExactlyAsSent) {
  FakeForge forge;
  forge.on("PATCH", "/api/v1/x%2Fy/../z", Reply::json(200, "{}"));
  const std::string request =
      "PATCH /api/v1/x%2Fy/../z?q=a+b&r=%C3%A9&s=%2B HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "authorization: token a%41b\t\r\n"
      "Content-Type: application/json\r\n"
      "X-Empty:\r\n"
      "X-Twice: 1\r\n"
      "X-Twice: 2\r\n"
      "Content-Length: 13\r\n"
      "Connection: close\r\n"
      "\r\n"
      R"({"b":1,"a":2})";
  EXPECT_THAT(round_trip(forge, request), StartsWith("HTTP/1.1 200 OK"));

  auto log = forge.requests();
  ASSERT_EQ(log.size(), 1u);
  const Request& r = log[0];
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/api/v1/x%2Fy/../z?q=a+b&r=%C3%A9&s=%2B");
  EXPECT_THAT(r.headers, ElementsAre(Pair("Host", "127.0.0.1"), Pair("authorization", "token a%41b"),
                                     Pair("Content-Type", "application/json"), Pair("X-Empty", ""),
                                     Pair("X-Twice", "1"), Pair("X-Twice", "2"),
                                     Pair("Content-Length", "13"), Pair("Connection", "close")));
  EXPECT_EQ(r.header("AUTHORIZATION"), "token a%41b");
  EXPECT_EQ(r.header("x-twice"), "1");
  EXPECT_EQ(r.header_count("X-Twice"), 2u);
  EXPECT_EQ(r.header("User-Agent"), std::nullopt);
  EXPECT_EQ(r.body, R"({"b":1,"a":2})");
  EXPECT_EQ(r.head, request.substr(0, request.find("\r\n\r\n") + 4));
}

TEST(FakeForge, KeepsEachRequestOfAKeptAliveConnectionApart) {
  FakeForge forge;
  forge.on("GET", "/one", Reply::text(200, "1"));
  forge.on("POST", "/two", Reply::text(201, "2"));
  RawClient client(forge.port());
  client.send("GET /one HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\r\n");
  EXPECT_THAT(client.read_until("\r\n\r\n1"), StartsWith("HTTP/1.1 200 OK"));
  client.send("POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_THAT(client.read_all(), StartsWith("HTTP/1.1 201 Created"));

  auto log = forge.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("X-A"), "a");
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[1].header("X-A"), std::nullopt);
  EXPECT_EQ(log[1].head, "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(log[1].body, "abc");
}

TEST(FakeForge, UndoesChunkedUploadsAndKeepsMultipartBodiesRaw) {
  FakeForge forge;
  forge.on("POST", "/upload", Reply::json(201, "{}"));
  round_trip(forge,
           "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  const std::string multipart =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"name\"\r\n"
      "\r\n"
      "build.log\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"build log.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "\x00\x01\r\n--Xy\xff\r\n"
      "--XyZ--\r\n"s;
  round_trip(forge, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                  "Content-Length: " + std::to_string(multipart.size()) +
                  "\r\nConnection: close\r\n\r\n" + multipart);
  // A body sent with neither length nor chunking is not read.
  round_trip(forge, "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");

  auto log = forge.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body, "hello world");
  EXPECT_EQ(log[1].body, multipart);
  auto parts = log[1].form_parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "name");
  EXPECT_EQ(parts[0].filename, std::nullopt);
  EXPECT_EQ(parts[0].content, "build.log");
  auto file = log[1].form_part("file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->filename, "build log.bin");
  EXPECT_EQ(file->content_type, "application/octet-stream");
  EXPECT_EQ(file->content, std::string("\x00\x01\r\n--Xy\xff", 9));
  EXPECT_EQ(log[1].form_part("other"), std::nullopt);
  EXPECT_EQ(log[2].body, "");
  EXPECT_THROW(log[0].form_parts(), std::runtime_error);
}

// libcurl (what quarn itself uses) announces a large upload with
// "Expect: 100-continue"; the forge must answer it and still log the raw body.
TEST(FakeForge, TakesALargeMultipartUploadFromLibcurl) {
  FakeForge forge;
  forge.on("POST", "/api/v1/repos/acme/web/releases/1/assets", Reply::json(201, "{}"));
  std::string payload(2 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "attachment");
  curl_mime_filename(part, "app.tar.gz");
  curl_mime_type(part, "application/octet-stream");
  curl_mime_data(part, payload.data(), payload.size());
  std::string url = forge.url() + "/api/v1/repos/acme/web/releases/1/assets?name=app.tar.gz";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 201);

  auto log = forge.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Expect"), "100-continue");
  EXPECT_EQ(log[0].target, "/api/v1/repos/acme/web/releases/1/assets?name=app.tar.gz");
  auto file = log[0].form_part("attachment");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->filename, "app.tar.gz");
  EXPECT_TRUE(file->content == payload);
}

TEST(FakeForge, PlaysASequenceThenRepeatsItsLastReply) {
  FakeForge forge;
  forge.on("GET", "/health", std::vector<Reply>{Reply::text(503, "starting"), Reply::text(200, "ok")});
  EXPECT_THAT(get(forge, "GET", "/health"), StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(get(forge, "GET", "/health"), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(get(forge, "GET", "/health"), StartsWith("HTTP/1.1 200"));
  // Scripting the route again starts afresh.
  forge.on("GET", "/health", Reply::text(500, ""));
  EXPECT_THAT(get(forge, "GET", "/health"), StartsWith("HTTP/1.1 500"));
}

TEST(FakeForge, HandlerComputesTheReplyFromTheRequest) {
  FakeForge forge;
  forge.on("POST", "/echo", [](const Request& r) {
    return Reply::text(200, r.method + " " + r.target + " " + r.body).with_header("X-Seen", "yes");
  });
  std::string response = round_trip(
      forge, "POST /echo?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  EXPECT_THAT(response, HasSubstr("\r\nX-Seen: yes\r\n"));
  EXPECT_THAT(response, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_EQ(body_of(response), "POST /echo?a=1 hi");
}

TEST(FakeForge, ReplyHeadersReplaceTheServersOwn) {
  FakeForge forge;
  Reply reply = Reply::empty(200).with_header("content-type", "text/html");
  reply.body = "<p>";
  forge.on("GET", "/x", reply);
  std::string response = get(forge, "GET", "/x");
  EXPECT_THAT(response, HasSubstr("\r\ncontent-type: text/html\r\n"));
  EXPECT_THAT(response, ::testing::Not(HasSubstr("text/plain")));
}

TEST(FakeForge, SendsEachPieceAsItsOwnChunk) {
  FakeForge forge;
  forge.on("GET", "/events",
           Reply::chunked(200, "text/event-stream", {"event: log\n", "", "data: {\"a\":1}\n\n"}, 5ms));
  std::string response = get(forge, "GET", "/events");
  EXPECT_THAT(response, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_THAT(response, HasSubstr("\r\nContent-Type: text/event-stream\r\n"));
  EXPECT_EQ(body_of(response), "b\r\nevent: log\n\r\nf\r\ndata: {\"a\":1}\n\n\r\n0\r\n\r\n");
}

TEST(FakeForge, TruncatedReplyAnnouncesMoreThanItSends) {
  FakeForge forge;
  forge.on("GET", "/file", Reply::truncated(200, "application/octet-stream", "0123456789", 4));
  forge.on("GET", "/nothing", Reply::truncated(200, "application/json", "{\"a\":1}", 0));
  std::string response = get(forge, "GET", "/file");
  EXPECT_THAT(response, HasSubstr("\r\nContent-Length: 10\r\n"));
  EXPECT_EQ(body_of(response), "0123");
  response = get(forge, "GET", "/nothing");
  EXPECT_THAT(response, HasSubstr("\r\nContent-Length: 7\r\n"));
  EXPECT_EQ(body_of(response), "");

  // A client library sees the short body as a failed transfer.
  httplib::Client client("127.0.0.1", forge.port());
  auto result = client.Get("/file");
  EXPECT_FALSE(result);
}

TEST(FakeForge, DroppedReplyClosesWithoutAByte) {
  FakeForge forge;
  forge.on("GET", "/gone", Reply::dropped());
  EXPECT_EQ(get(forge, "GET", "/gone"), "");
  EXPECT_EQ(forge.request_count(), 1u);
}

TEST(FakeForge, OpenStreamEndsWhenTheClientLeaves) {
  FakeForge forge;
  Reply stream = Reply::chunked(200, "text/event-stream", {"data: 1\n\n"});
  stream.keep_open = true;
  forge.on("GET", "/stream", stream);
  forge.on("GET", "/after", Reply::text(200, "after"));
  {
    RawClient client(forge.port());
    client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(client.read_until("data: 1\n\n"), HasSubstr("\r\n9\r\ndata: 1\n\n"));
    EXPECT_TRUE(forge.wait_for_requests(1));
  }
  // The server notices and keeps serving; the destructor would hang otherwise.
  EXPECT_EQ(body_of(get(forge, "GET", "/after")), "after");
}

TEST(FakeForge, RepeatedStreamStartsOverUntilTheClientLeaves) {
  FakeForge forge;
  Reply endless = Reply::chunked(200, "text/plain", {"ab", "c"});
  endless.repeat = true;
  forge.on("GET", "/endless", endless);
  forge.on("GET", "/after", Reply::text(200, "after"));
  {
    RawClient client(forge.port());
    client.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(client.read_until("c\r\n2\r\nab\r\n1\r\nc\r\n2\r\nab"),
                HasSubstr("\r\n\r\n2\r\nab\r\n1\r\nc\r\n2\r\nab\r\n1\r\nc\r\n2\r\nab"));
  }
  EXPECT_EQ(body_of(get(forge, "GET", "/after")), "after");
}

TEST(FakeForge, StoppingEndsAnOpenStream) {
  auto forge = std::make_unique<FakeForge>();
  Reply stream;
  stream.keep_open = true;
  forge->on("GET", "/stream", stream);
  RawClient client(forge->port());
  client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(forge->wait_for_requests(1));
  EXPECT_FALSE(forge->wait_for_requests(2, 20ms));
  // The request is logged before its reply head is written: stop only once the
  // head has arrived, so the stop ends an open stream and not a reply never begun.
  std::string response = client.read_until("\r\n\r\n");
  forge.reset();
  // No terminating chunk: the stream just ends.
  response += client.read_all();
  EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(response, ::testing::Not(HasSubstr("0\r\n\r\n")));
}

TEST(FakeForge, ClearRequestsEmptiesTheLog) {
  FakeForge forge;
  get(forge, "GET", "/a");
  forge.clear_requests();
  get(forge, "GET", "/b");
  auto log = forge.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/b");
}

TEST(FakeForge, UnusedPortRefusesConnections) {
  RawClient client(unused_port());
  EXPECT_EQ(client.connect_errno(), ECONNREFUSED);
}

TEST(FakeForge, HttpsServesClientsThatTrustItsCertificateOnly) {
  FakeForge forge(FakeForge::Scheme::Https);
  EXPECT_EQ(forge.url(), "https://127.0.0.1:" + std::to_string(forge.port()));
  forge.on("GET", "/api/v1/version", Reply::json(200, R"({"version":"1"})"));

  httplib::SSLClient trusting("127.0.0.1", forge.port());
  trusting.set_ca_cert_path(fake_forge_certificate_path().c_str());
  trusting.enable_server_certificate_verification(true);
  auto result = trusting.Get("/api/v1/version?x=%2F", {{"Authorization", "token %41"}});
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"version":"1"})");

  httplib::SSLClient verifying("127.0.0.1", forge.port());
  verifying.set_ca_cert_path("/etc/ssl/certs/ca-certificates.crt");
  verifying.enable_server_certificate_verification(true);
  auto refused = verifying.Get("/api/v1/version");
  EXPECT_FALSE(refused);

  auto log = forge.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/api/v1/version?x=%2F");
  EXPECT_EQ(log[0].header("Authorization"), "token %41");
}

}  // namespace
}  // namespace quarn::test
