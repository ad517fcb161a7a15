#include "client/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "config/config.hpp"
#include "hiding/hiding.hpp"
#include "http/session.hpp"
#include "io/destination.hpp"
#include "io/signal_cleanup.hpp"
#include "io/tree.hpp"
#include "io/write_all.hpp"
#include "json/text.hpp"
#include "utf8/utf8.hpp"

namespace quarn {

namespace {

using http::Header;
using http::Outcome;
using http::Receiver;
using http::Request;

// How long the 2xx reply of a change may bring no byte before it is given up.
constexpr std::chrono::seconds kChangeStall{30};

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// A reply whose 2xx body serves the request as it comes (on_success_length,
// on_success_body, on_success_wait), while the body of any other reply is its
// error text (http::ErrorText: its beginning kept, the rest counted, read for
// a bounded time).
class ErrorTextReceiver : public Receiver {
 public:
  bool on_head(long status) override {
    ok_ = is_2xx(status);
    if (!ok_) error_text.start();
    return true;
  }
  bool on_length(std::uint64_t bytes) final {
    if (ok_) return on_success_length(bytes);
    error_text.expect(bytes);
    return true;
  }
  bool on_body(std::string_view chunk) final { return ok_ ? on_success_body(chunk) : error_text.take(chunk); }
  bool on_wait() final { return ok_ ? on_success_wait() : error_text.more_time(); }
  http::ErrorText error_text;

 protected:
  // The length a 2xx head announced; false stops the transfer.
  virtual bool on_success_length(std::uint64_t /*bytes*/) { return true; }
  virtual bool on_success_body(std::string_view chunk) = 0;
  virtual bool on_success_wait() { return true; }
  bool ok_ = false;
};

// An ApiError::Api of a text as it was read, shown as an error shows a
// server's text.
ApiError api_error(std::uint16_t status, std::string text, std::optional<std::size_t> unread = 0) {
  const std::string shown = hiding::shown_error_text(text, unread);
  return ApiError::api(status, std::move(text), unread, shown);
}

// A reply outside 2xx as ApiError::Api with its status and text. A text that
// broke off (the transport failed while it came) counts as empty; one whose
// reading was stopped says how much more there was, where that is known.
[[noreturn]] void throw_api(const Outcome& outcome, const http::ErrorText& text) {
  const auto status = static_cast<std::uint16_t>(outcome.status);
  if (!outcome.error.empty()) throw api_error(status, std::string());
  throw api_error(status, text.kept(), text.unread(!outcome.stopped));
}

// Keeps a 2xx body whole.
class BufferReceiver : public ErrorTextReceiver {
 public:
  std::string body;

 private:
  bool on_success_length(std::uint64_t bytes) override {
    http::expect_reply(body, bytes);
    return true;
  }
  bool on_success_body(std::string_view chunk) override {
    http::keep_reply(body, chunk);
    return true;
  }
};

// A 2xx body is not wanted: what of it comes quickly is drained so the
// connection can be used again, then the transfer stops; the 2xx head alone
// decides.
class StatusReceiver : public ErrorTextReceiver {
 public:
  bool on_head(long status) override {
    ErrorTextReceiver::on_head(status);
    drain_.start();
    return true;
  }

 private:
  bool on_success_body(std::string_view chunk) override { return drain_.take(chunk.size()); }
  bool on_success_wait() override { return drain_.more_time(); }
  http::Drain drain_;
};

// Keeps a 2xx body in `body` as it comes, until it brings no byte for
// kChangeStall or grows past kReplyLimit: then the transfer stops and the
// reply is unreadable.
class ChangeReceiver : public ErrorTextReceiver {
 public:
  bool on_head(long status) override {
    ErrorTextReceiver::on_head(status);
    last_byte_ = std::chrono::steady_clock::now();
    return true;
  }
  std::string body;
  std::string unreadable;

 private:
  bool on_success_wait() override {
    if (std::chrono::steady_clock::now() - last_byte_ < kChangeStall) return true;
    unreadable = "no data for 30 s";
    return false;
  }
  bool on_success_length(std::uint64_t bytes) override {
    if (bytes > http::kReplyLimit) {
      unreadable = http::kReplyTooLarge;
      return false;
    }
    http::expect_reply(body, bytes);
    return true;
  }
  bool on_success_body(std::string_view chunk) override {
    if (chunk.size() > http::kReplyLimit - body.size()) {
      unreadable = http::kReplyTooLarge;
      return false;
    }
    body.append(chunk);
    last_byte_ = std::chrono::steady_clock::now();
    return true;
  }
  std::chrono::steady_clock::time_point last_byte_{};
};

// Hands a 2xx body on as it comes.
class StreamReceiver : public ErrorTextReceiver {
 public:
  explicit StreamReceiver(const std::function<bool(std::string_view)>& on_chunk)
      : on_chunk_(on_chunk) {}

 private:
  bool on_success_body(std::string_view chunk) override { return on_chunk_(chunk); }
  const std::function<bool(std::string_view)>& on_chunk_;
};

// Writes a 2xx body into a temporary file in the destination's folder, then
// renames it over the destination.
class DownloadReceiver : public ErrorTextReceiver {
 public:
  explicit DownloadReceiver(std::filesystem::path dest) : dest_(std::move(dest)) {}
  ~DownloadReceiver() override { discard(); }

  bool on_head(long status) override {
    ErrorTextReceiver::on_head(status);
    if (!ok_) return true;
    // The destination is found as an open would find it, a link at its end
    // followed to the file it names (which then stays a link), and then used
    // through its folder's descriptor only: what was checked is what is
    // written.
    struct stat st {};
    if (const int err = io::find_entry(dest_, place_, st)) {
      refusal_ = place_.refusal;
      return fail(err);
    }
    const int dir = place_.folder.get();
    const char* name = place_.name.c_str();
    std::optional<struct stat> replaced;
    if (st.st_mode != 0) {
      // A link left here is one of /proc (/dev/stdout): the system follows it.
      const int follow = S_ISLNK(st.st_mode) ? 0 : O_NOFOLLOW;
      if (S_ISLNK(st.st_mode) && ::fstatat(dir, name, &st, 0) != 0) return fail(errno);
      if (S_ISDIR(st.st_mode)) return fail(EISDIR);
      if (S_ISREG(st.st_mode) && follow != 0) {
        // The file is replaced only where it could be written to: one that is
        // read-only for us fails as writing into it would.
        const int probe = ::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (probe < 0) return fail(errno);
        ::close(probe);
        replaced = st;
      } else {
        // A device or a named pipe cannot be replaced by a file: the body is
        // written straight into it.
        fd_ = ::openat(dir, name, O_WRONLY | O_TRUNC | O_CLOEXEC | follow);
        if (fd_ < 0) return fail(errno);
        direct_ = true;
        return true;
      }
    }
    // A free name must still be free when the file is put there.
    free_ = !replaced;
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char temp[40];
      std::snprintf(temp, sizeof temp, ".quarn-download-%08x", random());
      // An interrupted download leaves no temporary file behind.
      fd_ = temp_guard_.open_new(dir, temp);
      if (fd_ >= 0) {
        temp_ = temp;
        return !replaced || keep_owner_and_mode(*replaced);
      }
      if (errno != EEXIST) return fail(errno);
    }
    return fail(EEXIST);
  }

  // Moves the finished file into place; false with write_errno set on failure.
  bool commit() {
    if (direct_) {
      const int fd = fd_;
      fd_ = -1;
      return ::close(fd) == 0 || fail(errno);
    }
    if (::fsync(fd_) != 0) return fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno);
    const int dir = place_.folder.get();
    const char* name = place_.name.c_str();
    if (free_) {
      // Whatever appeared at the free name meanwhile is not replaced: another
      // user's entry in a shared folder is refused as it would have been at
      // the check, and anything else is there now instead of nothing.
      const int err = io::rename_noreplace(dir, temp_.c_str(), dir, name);
      if (err == EEXIST) {
        struct stat st {};
        const int check = io::check_entry(place_, st, refusal_);
        return fail(check != 0 ? check : S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
      }
      if (err != 0) return fail(err);
    } else if (::renameat(dir, temp_.c_str(), dir, name) != 0) {
      return fail(errno);
    }
    temp_guard_.forget();
    temp_.clear();
    return true;
  }

  // The text of the failure in write_errno, naming the file (a refusal
  // names the entry refused).
  std::string write_error() const {
    if (write_errno == io::kForeignEntry) return refusal_;
    return utf8::lossy(dest_.native()) + ": " + os_error_text(write_errno);
  }

  int write_errno = 0;

 private:
  bool on_success_body(std::string_view chunk) override {
    if (const int err = io::write_all(fd_, chunk)) return fail(err);
    return true;
  }
  // The new file takes the owner, group and permissions of the one it
  // replaces, as far as we may give them (the superuser replacing another
  // user's download leaves it that user's); never a set-user-ID, set-group-ID
  // or sticky bit, which must not come to bytes from a server.
  bool keep_owner_and_mode(const struct stat& old) {
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      if (::fchown(fd_, old.st_uid, old.st_gid) != 0) (void)::fchown(fd_, static_cast<uid_t>(-1), old.st_gid);
    }
    if (::fchmod(fd_, old.st_mode & 0777) != 0) return fail(errno);
    return true;
  }
  bool fail(int err) {
    write_errno = err;
    discard();
    return false;
  }
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlinkat(place_.folder.get(), temp_.c_str(), 0);
    temp_guard_.forget();
    temp_.clear();
  }

  std::filesystem::path dest_;
  io::Destination place_;  // before the guard, which needs its folder open
  std::string refusal_;
  std::string temp_;
  io::RemovedOnSignal temp_guard_;
  int fd_ = -1;
  bool direct_ = false;
  bool free_ = false;  // nothing was at the name at the check
};

// The last component of a path as the upload's file name: "" for a path that
// ends in ".." or has no name at all; "." components and trailing "/" skipped.
std::string upload_name(const std::filesystem::path& file) {
  const std::string& text = file.native();
  std::string_view last;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  if (last == "..") return "";
  return utf8::lossy(last);
}

}  // namespace

// ---- Construction ------------------------------------------------------------------

Client Client::from_config() {
  http::global_init();
  Config config;
  try {
    config = Config::load();
  } catch (const ConfigError& e) {
    throw ApiError::config(e);
  }
  if (!config.server_url) throw ApiError::config(ConfigError::not_logged_in());
  if (!config.token) throw ApiError::config(ConfigError::not_logged_in());
  // A server may echo the token (say, the Authorization header of a refused
  // request): it is never shown.
  hiding::hide_everywhere(*config.token);
  return Client(std::move(*config.server_url), std::move(*config.token));
}

Client::Client(std::string base_url, std::string token)
    : base_url_(std::move(base_url)), token_(std::move(token)) {
  if (!http::fits_in_header(token_)) {
    throw ApiError::http("invalid token: contains control characters");
  }
  session_ = std::make_unique<http::Session>();
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// ---- Requests ----------------------------------------------------------------------

namespace {

Request make_request(const Client& c, const std::string& token, std::string method,
                     std::string_view path) {
  Request r;
  r.method = std::move(method);
  r.url = http::api_url(c.base_url(), path);
  r.headers = {Header{"Authorization", "Bearer " + token},
               Header{"Content-Type", "application/json"}};
  return r;
}

// Sets a header for one request, replacing a default of the same name.
void set_header(Request& r, std::string name, std::string value) {
  for (Header& h : r.headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      h.value = std::move(value);
      return;
    }
  }
  r.headers.push_back(Header{std::move(name), std::move(value)});
}

// No reply at all, or a reply outside 2xx (with its text), is the request's failure.
void expect_2xx(const Outcome& outcome, const ErrorTextReceiver& receiver) {
  if (outcome.status == 0) throw ApiError::http(outcome.error);
  if (!is_2xx(outcome.status)) throw_api(outcome, receiver.error_text);
}

// Moreover a 2xx reply whose body broke off is the request's failure.
void expect_whole_2xx(const Outcome& outcome, const ErrorTextReceiver& receiver) {
  expect_2xx(outcome, receiver);
  if (!outcome.error.empty()) throw ApiError::http(outcome.error);
}

// A 2xx reply's whole body; else ApiError.
std::string read_reply(http::Session& session, const Request& request) {
  BufferReceiver receiver;
  const Outcome outcome = session.send(request, receiver);
  expect_whole_2xx(outcome, receiver);
  return std::move(receiver.body);
}

// The reply of a change: a reply outside 2xx, or none, is the request's
// failure; a 2xx body that cannot be read whole is not.
http::ChangeReply change_reply(const Outcome& outcome, ChangeReceiver& receiver) {
  expect_2xx(outcome, receiver);
  http::ChangeReply reply;
  reply.unreadable = !receiver.unreadable.empty() ? std::move(receiver.unreadable) : outcome.error;
  if (reply.unreadable.empty()) reply.text = std::move(receiver.body);
  return reply;
}

http::ChangeReply read_change(http::Session& session, const Request& request) {
  ChangeReceiver receiver;
  const Outcome outcome = session.send(request, receiver);
  return change_reply(outcome, receiver);
}

void read_status(http::Session& session, const Request& request) {
  StatusReceiver receiver;
  const Outcome outcome = session.send(request, receiver);
  expect_2xx(outcome, receiver);
}

Request with_json(Request r, const nlohmann::json& body) {
  r.body = http::BytesBody{json::compact(body)};
  return r;
}

}  // namespace

json::Document Client::get(std::string_view path) { return json::Document::from_body(get_text(path)); }

json::Document Client::get_with_query(std::string_view path, const Query& query) {
  std::string full(path);
  if (!query.empty()) {
    if (full.find('?') == std::string::npos) {
      full += '?';
    } else if (full.back() != '?' && full.back() != '&') {
      full += '&';
    }
    full += http::form_urlencode(query);
  }
  return get(full);
}

std::string Client::get_text(std::string_view path) {
  return read_reply(*session_, make_request(*this, token_, "GET", path));
}

http::ChangeReply Client::post_change(std::string_view path, const nlohmann::json& body) {
  return read_change(*session_, with_json(make_request(*this, token_, "POST", path), body));
}

http::ChangeReply Client::put_change(std::string_view path, const nlohmann::json& body) {
  return read_change(*session_, with_json(make_request(*this, token_, "PUT", path), body));
}

void Client::delete_empty(std::string_view path) {
  read_status(*session_, make_request(*this, token_, "DELETE", path));
}

void Client::post_empty(std::string_view path) { post_status(path, nlohmann::json::object()); }

void Client::post_status(std::string_view path, const nlohmann::json& body) {
  read_status(*session_, with_json(make_request(*this, token_, "POST", path), body));
}

void Client::put_status(std::string_view path, const nlohmann::json& body) {
  read_status(*session_, with_json(make_request(*this, token_, "PUT", path), body));
}

void Client::patch_status(std::string_view path, const nlohmann::json& body) {
  read_status(*session_, with_json(make_request(*this, token_, "PATCH", path), body));
}

// ---- Files -------------------------------------------------------------------------

http::ChangeReply Client::upload_file(std::string_view path, const std::filesystem::path& file,
                         const std::optional<std::string>& file_name,
                         std::string_view part_name) {
  auto read_failure = [](int err) {
    return api_error(0, "Failed to read file: " + os_error_text(err));
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw read_failure(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw read_failure(errno);
  if (S_ISDIR(st.st_mode)) throw read_failure(EISDIR);

  Request request = make_request(*this, token_, "POST", path);
  http::FilePart part;
  part.fd = fd;
  part.size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
  part.part_name = std::string(part_name);
  part.file_name = file_name ? *file_name : upload_name(file);
  request.body = std::move(part);

  ChangeReceiver receiver;
  const Outcome outcome = session_->send(request, receiver);
  if (outcome.read_errno != 0) throw read_failure(outcome.read_errno);
  if (outcome.file_changed) {
    throw api_error(0, "Failed to read file: " + utf8::lossy(file.native()) + " changed while it was sent");
  }
  return change_reply(outcome, receiver);
}

void Client::download_file(std::string_view path, const std::filesystem::path& dest) {
  DownloadReceiver receiver(dest);
  auto write_failure = [&receiver] { return api_error(0, "Failed to write file: " + receiver.write_error()); };
  const Outcome outcome = session_->send(make_request(*this, token_, "GET", path), receiver);
  if (receiver.write_errno != 0) throw write_failure();
  expect_whole_2xx(outcome, receiver);
  if (!receiver.commit()) throw write_failure();
}

// ---- Streaming ---------------------------------------------------------------------

void Client::get_event_stream(std::string_view path,
                              const std::function<bool(std::string_view chunk)>& on_chunk) {
  Request request = make_request(*this, token_, "GET", path);
  set_header(request, "Accept", "text/event-stream");
  StreamReceiver receiver(on_chunk);
  const Outcome outcome = session_->send(request, receiver);
  expect_2xx(outcome, receiver);
  if (outcome.stopped) return;
  if (!outcome.error.empty()) throw client::TransferError(outcome.error);
}

}  // namespace quarn
