#include "http/session.hpp"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "errors.hpp"
#include "http/reply_limits.hpp"
#include "http/url.hpp"
#include "sync/latch.hpp"
#include "utf8/utf8.hpp"

// The root certificates compiled into the binary (cmake/ca_bundle.S.in).
extern "C" const char quarn_ca_bundle[];
extern "C" const char quarn_ca_bundle_end[];

namespace quarn::http {

namespace {

constexpr int kMaxRedirects = 10;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl's allocations, counted when they fail: libcurl says "out of memory"
// also for what it refuses to hold without trying to allocate it (a reply's
// header line longer than CURL_MAX_HTTP_HEADER), and the count tells the two
// apart.
std::atomic<std::uint64_t> g_failed_allocations{0};
static_assert(CURL_MAX_HTTP_HEADER == 100 * 1024, "kHeaderTooLong names the limit");

void* note_failure(void* p, std::size_t bytes) noexcept {
  if (p == nullptr && bytes != 0) g_failed_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void* curl_alloc(std::size_t bytes) { return note_failure(std::malloc(bytes), bytes); }
void curl_release(void* p) { std::free(p); }
void* curl_resize(void* p, std::size_t bytes) { return note_failure(std::realloc(p, bytes), bytes); }
char* curl_copy(const char* text) { return static_cast<char*>(note_failure(::strdup(text), 1)); }
void* curl_alloc_zeroed(std::size_t count, std::size_t size) {
  return note_failure(std::calloc(count, size), count * size);
}

// Memory that runs out inside libcurl is the same failure as anywhere else.
void check_memory(CURLcode rc) {
  if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
}
void check_memory(CURLMcode rc) {
  if (rc == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
}
void check_memory(CURLUcode rc) {
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
}

// curl_easy_setopt, whose copies of texts may find no memory.
template <class T>
void setopt(CURL* handle, CURLoption option, T value) {
  check_memory(curl_easy_setopt(handle, option, value));
}

constexpr std::string_view kUnusableLocation = "the server sent a redirect to an unusable location";

// A part of a parsed URL as text ("" when it has none), and libcurl's code.
std::string url_part(CURLU* u, CURLUPart which, unsigned flags, CURLUcode& rc) {
  char* value = nullptr;
  rc = curl_url_get(u, which, &value, flags);
  std::string out;
  if (rc == CURLUE_OK && value != nullptr) {
    try {
      out = value;
    } catch (...) {
      curl_free(value);
      throw;
    }
  }
  curl_free(value);
  check_memory(rc);
  return out;
}

// Where a redirect's location leads from `url`, resolved as libcurl resolves
// one it reports; "" when the location does not parse (it is then not
// followed: libcurl would guess what it means).
std::string redirect_target(const std::string& url, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw std::bad_alloc();
  check_memory(curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME));
  const CURLUcode set = curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                                     CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  check_memory(set);
  if (set != CURLUE_OK) return "";
  CURLUcode got = CURLUE_OK;
  std::string out = url_part(u.get(), CURLUPART_URL, 0, got);
  return got == CURLUE_OK ? out : "";
}

// How much a transfer under a stall limit moves: the body bytes sent and
// received so far, sampled now and then, so that what moved in the last
// stretch of the limit is known. Takes no memory: it runs inside libcurl's
// progress callback.
class Pace {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { moving, no_progress, too_slow };

  // The transfer begins, under this limit (0: none).
  void start(std::chrono::seconds limit, Clock::time_point now) noexcept {
    limit_ = limit;
    every_ = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(limit_) / 32,
                                       std::chrono::milliseconds(1));
    ring_[0] = Sample{now, 0};
    first_ = 0;
    count_ = 1;
    total_ = 0;
    moved_at_ = now;
  }

  // Whether the transfer is under a limit.
  bool limited() const noexcept { return limit_.count() != 0; }

  // `total` bytes have moved by `now`: whether the transfer still moves enough.
  Verdict note(curl_off_t total, Clock::time_point now) noexcept {
    if (limit_.count() == 0) return Verdict::moving;
    if (total != total_) {
      total_ = total;
      moved_at_ = now;
    }
    if (now - moved_at_ >= limit_) return Verdict::no_progress;
    if (now - sample(count_ - 1).time >= every_) {
      if (count_ == kSamples) drop_oldest();
      sample(count_) = Sample{now, total};
      ++count_;
    }
    // The newest sample at least one limit old is the start of the stretch looked at.
    while (count_ >= 2 && now - sample(1).time >= limit_) drop_oldest();
    const Sample& from = sample(0);
    if (now - from.time >= limit_ && total - from.total < kLowSpeedBytes) return Verdict::too_slow;
    return Verdict::moving;
  }

 private:
  struct Sample {
    Clock::time_point time;
    curl_off_t total = 0;
  };
  static constexpr std::size_t kSamples = 64;  // a limit holds about 32 of them
  Sample& sample(std::size_t i) noexcept { return ring_[(first_ + i) % kSamples]; }
  void drop_oldest() noexcept {
    first_ = (first_ + 1) % kSamples;
    --count_;
  }

  std::chrono::seconds limit_{0};
  Clock::duration every_{};
  std::array<Sample, kSamples> ring_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  curl_off_t total_ = 0;
  Clock::time_point moved_at_{};
};

// The sockets of a session's connections, which libcurl opens and closes
// through the callbacks below, so that the bytes still waiting in their send
// queues are known: bytes the socket took that its peer has not yet
// acknowledged. Takes no memory: it runs inside libcurl's callbacks.
class Sockets {
 public:
  void add(curl_socket_t fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    drop_stale();
    // A session keeps a handful of connections; one past the room is not
    // looked at, and a body sent through it counts as sent when the socket
    // takes it.
    if (count_ < kRoom) entries_[count_++] = Entry{fd, st.st_dev, st.st_ino};
  }
  void remove(curl_socket_t fd) noexcept {
    drop_if([fd](const Entry& e) { return e.fd == fd; });
  }
  // The bytes written to the sockets that their peers have not acknowledged
  // yet. Each socket is first checked to be the one that was opened (should a
  // descriptor have been closed behind libcurl's back and its number reused).
  // The idle connections' queues are empty: each of their requests was read
  // before its reply came.
  std::int64_t unacknowledged() const noexcept {
    std::int64_t queued = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      int n = 0;
      if (same(entries_[i]) && ::ioctl(entries_[i].fd, SIOCOUTQ, &n) == 0 && n > 0) queued += n;
    }
    return queued;
  }

 private:
  struct Entry {
    curl_socket_t fd = CURL_SOCKET_BAD;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  static bool same(const Entry& e) noexcept {
    struct stat st {};
    return ::fstat(e.fd, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino;
  }
  void drop_stale() noexcept {
    drop_if([](const Entry& e) { return !same(e); });
  }
  template <class Pred>
  void drop_if(Pred pred) noexcept {
    for (std::size_t i = 0; i < count_;) {
      if (pred(entries_[i])) {
        entries_[i] = entries_[--count_];
      } else {
        ++i;
      }
    }
  }
  static constexpr std::size_t kRoom = 16;
  std::array<Entry, kRoom> entries_{};
  std::size_t count_ = 0;
};

int on_socket_open(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Sockets*>(user)->add(fd);
  return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t fd) {
  static_cast<Sockets*>(user)->remove(fd);
  return ::close(fd);
}

// The request a hop belongs to, as the redirect decision needs it.
struct HopRequest {
  const std::string* method = nullptr;
  const std::string* url = nullptr;
  const std::string* first_origin = nullptr;
};

// What one request/reply exchange (one hop of a redirect chain) has seen.
struct Hop {
  Receiver* receiver = nullptr;
  HopRequest request;
  long status = 0;
  bool head_done = false;
  bool redirect = false;
  bool stopped = false;
  std::string location;  // the head's first Location that is not empty
  std::optional<std::uint64_t> length;  // the head's Content-Length
  // A redirect's target, and why it is not followed ("" when it is).
  std::string next;
  std::string refusal;
  // A redirect's body is nobody's: it drains as an unread body does, then the
  // transfer is cut (`cut`), which ends the hop as if the body had ended.
  Drain drain;
  bool cut = false;
  // The session's sockets, whose send queues tell what of a body sent its
  // peer has taken.
  const Sockets* sockets = nullptr;
  // What the body moves, against the request's stall limit, and why the
  // transfer was cut for it.
  Pace pace;
  Pace::Verdict stall = Pace::Verdict::moving;
  // What a receiver threw; carried past libcurl's C frames and thrown again.
  std::exception_ptr exception;
};

// The head of a redirect has arrived: where it leads and whether it is
// followed. A refused redirect is cut at once, none of its body read. false
// stops the transfer.
bool redirect_head(Hop& hop) noexcept {
  try {
    hop.next = redirect_target(*hop.request.url, hop.location);
    hop.refusal = hop.next.empty() ? std::string(kUnusableLocation)
                                   : redirect_refusal(*hop.request.method, hop.status,
                                                      *hop.request.first_origin, hop.next);
  } catch (...) {
    hop.exception = std::current_exception();
    hop.cut = true;
    return false;
  }
  if (!hop.refusal.empty()) {
    hop.cut = true;
    return false;
  }
  hop.drain.start();
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (hop->head_done) return n;  // trailers of a chunked body
  if (line.rfind("HTTP/", 0) == 0) {
    hop->status = 0;
    hop->location.clear();
    hop->length.reset();
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) hop->status = status_code(line.substr(space + 1));
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (hop->status < 200) return n;  // an interim reply; the real one follows
    hop->head_done = true;
    hop->redirect = is_redirect(hop->status) && !hop->location.empty();
    if (hop->redirect) return redirect_head(*hop) ? n : 0;
    try {
      if (hop->receiver->on_head(hop->status) &&
          (!hop->length || hop->receiver->on_length(*hop->length))) {
        return n;
      }
    } catch (...) {
      hop->exception = std::current_exception();
    }
    hop->stopped = true;
    return 0;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  if (iequals(name, "location")) {
    if (hop->location.empty()) {
      try {
        hop->location.assign(value);
      } catch (...) {
        hop->exception = std::current_exception();
        hop->stopped = true;
        return 0;
      }
    }
  } else if (iequals(name, "content-length")) {
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) hop->length = length;
  }
  return n;
}

// libcurl's progress callback, which also runs while nothing moves (about once
// a second, as the transfer loop wakes at least that often). Its counts are
// of body bytes alone (a head, interim replies and trailers are not in them).
// A transfer is cut when they grow by fewer than kLowSpeedBytes in a stretch
// of the stall limit; never for how long it has taken in all.
//
// Of a body sent, what counts is what the peer has taken, not what the socket
// took: libcurl's count less what still waits in the send queue. The queue
// (a few MiB once the kernel has grown it) takes a body at once and then
// drains as slowly as the link, which would otherwise look like a transfer
// that stands still. Over TLS the queue holds encrypted bytes, a little more
// than the body's, so the count is at most what the peer took.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(user);
  curl_off_t taken = ulnow;
  if (taken > 0 && hop->pace.limited()) {
    taken = std::max<curl_off_t>(0, taken - static_cast<curl_off_t>(hop->sockets->unacknowledged()));
  }
  hop->stall = hop->pace.note(dlnow + taken, std::chrono::steady_clock::now());
  if (hop->stall != Pace::Verdict::moving) return 1;
  if (!hop->head_done || hop->stopped || hop->cut) return 0;
  if (hop->redirect) {
    if (hop->drain.more_time()) return 0;
    hop->cut = true;
    return 1;
  }
  try {
    if (hop->receiver->on_wait()) return 0;
  } catch (...) {
    hop->exception = std::current_exception();
  }
  hop->stopped = true;
  return 1;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop->redirect) {
    if (hop->drain.take(n)) return n;
    hop->cut = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    if (hop->receiver->on_body(std::string_view(data, n))) return n;
  } catch (...) {
    hop->exception = std::current_exception();
  }
  hop->stopped = true;
  return CURL_WRITEFUNC_ERROR;
}

// Reads a FilePart's file for libcurl. It hands over no more than the size
// the request announced, whatever the file has grown to since (the rest would
// go onto the connection past the body's end); a file that ends before that
// size has shrunk, and aborts the transfer, which closes the connection,
// instead of leaving the server waiting for bytes that never come.
struct FileSource {
  int fd = -1;
  off_t start = 0;         // the file's offset where the part begins
  std::int64_t size = -1;  // the announced size; below 0 unknown: read to the end
  std::int64_t sent = 0;   // bytes handed over since `start`
  int read_errno = 0;
  bool ended_early = false;
};

size_t read_file(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<FileSource*>(user);
  size_t want = size * count;
  if (src->size >= 0) {
    const auto left = static_cast<std::uint64_t>(src->size - src->sent);
    if (left == 0) return 0;
    if (left < want) want = static_cast<size_t>(left);
  }
  ssize_t n;
  do {
    n = ::read(src->fd, buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    src->read_errno = errno;
    return CURL_READFUNC_ABORT;
  }
  if (n == 0 && src->size >= 0) {
    src->ended_early = true;
    return CURL_READFUNC_ABORT;
  }
  src->sent += n;
  return static_cast<size_t>(n);
}

// Back to `offset` bytes into the part (libcurl rewinds to send it again).
int seek_file(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<FileSource*>(user);
  if (origin != SEEK_SET || offset < 0 || (src->size >= 0 && offset > src->size) ||
      ::lseek(src->fd, src->start + static_cast<off_t>(offset), SEEK_SET) < 0) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  src->sent = offset;
  return CURL_SEEKFUNC_OK;
}

}  // namespace

std::string redirect_refusal(std::string_view method, long status, const std::string& first_origin,
                             const std::string& location) {
  // GET and HEAD change nothing: they follow any redirect (the token stays at home).
  if (method == "GET" || method == "HEAD") return "";
  // Anything else would carry its body, or the change it asks for, to another
  // server, or would turn into a GET whose success hides that nothing changed.
  if (first_origin.empty() || origin_of(location) != first_origin) {
    return "redirect (" + std::to_string(status) + ") to another address not followed: " + location;
  }
  if (status != 307 && status != 308) {
    return "redirect (" + std::to_string(status) + ") not followed for a " + std::string(method) +
           " request: " + location;
  }
  return "";
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A peer that closes a connection must show up as an error of that
    // request, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    const CURLcode rc = curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_alloc, curl_release, curl_resize,
                                             curl_copy, curl_alloc_zeroed);
    check_memory(rc);
    if (rc != CURLE_OK) throw ApiError::http("could not initialise the HTTP library");
  });
}

bool fits_in_header(std::string_view value) noexcept {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

long status_code(std::string_view text) {
  long status = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    if (status > (LONG_MAX - digit) / 10) return LONG_MAX;
    status = status * 10 + digit;
  }
  return status;
}

std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw std::bad_alloc();
  const CURLUcode parsed = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  check_memory(parsed);
  if (parsed != CURLUE_OK) return "";
  auto part = [&](CURLUPart which, unsigned flags) {
    CURLUcode rc = CURLUE_OK;
    return url_part(u.get(), which, flags, rc);
  };
  return lower(part(CURLUPART_SCHEME, 0)) + "://" + lower(part(CURLUPART_HOST, 0)) + ":" +
         part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

struct Session::Impl {
  CURL* handle = nullptr;
  // Drives every transfer, so that another thread can wake it (curl_multi_wakeup);
  // the connections it keeps are reused by the next request.
  CURLM* multi = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Sockets sockets;  // of the connections `multi` keeps

  ~Impl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  struct Transfer {
    CURLcode rc = CURLE_OK;
    std::string multi_error;  // the multi interface itself failed
    bool cancelled = false;
  };

  // Runs the prepared transfer to its end, or until `cancel` is raised.
  Transfer perform(const sync::Latch* cancel) {
    Transfer t;
    sync::Latch::Subscription waker;
    if (cancel != nullptr) {
      CURLM* m = multi;
      waker = cancel->on_raise([m] { curl_multi_wakeup(m); });
      if (cancel->raised()) {
        t.cancelled = true;
        return t;
      }
    }
    CURLMcode mc = curl_multi_add_handle(multi, handle);
    check_memory(mc);
    if (mc != CURLM_OK) {
      t.multi_error = curl_multi_strerror(mc);
      return t;
    }
    // A multi call that failed ends the transfer; out of memory is thrown.
    const auto failed = [&](CURLMcode code) {
      if (code == CURLM_OUT_OF_MEMORY) {
        curl_multi_remove_handle(multi, handle);
        throw std::bad_alloc();
      }
      if (code == CURLM_OK) return false;
      t.multi_error = curl_multi_strerror(code);
      return true;
    };
    for (;;) {
      int running = 0;
      if (failed(curl_multi_perform(multi, &running))) break;
      bool done = false;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle) {
          t.rc = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (cancel != nullptr && cancel->raised()) {
        t.cancelled = true;
        break;
      }
      if (failed(curl_multi_poll(multi, nullptr, 0, 1000, nullptr))) break;
    }
    curl_multi_remove_handle(multi, handle);
    return t;
  }

  // The settings of every request. curl_easy_reset keeps the open connections.
  void common_options() {
    curl_easy_reset(handle);
    setopt(handle, CURLOPT_NOSIGNAL, 1L);
    setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
    setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // No time-outs: libcurl's connect phase (TCP, proxy and TLS handshakes) has a
    // built-in limit of 300 s, so it gets the largest value libcurl accepts.
    setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(INT_MAX / 1000));

    curl_blob roots{};
    roots.data = const_cast<char*>(quarn_ca_bundle);
    roots.len = static_cast<size_t>(quarn_ca_bundle_end - quarn_ca_bundle);
    roots.flags = CURL_BLOB_NOCOPY;
    setopt(handle, CURLOPT_CAINFO_BLOB, &roots);
    setopt(handle, CURLOPT_CAINFO, nullptr);
    setopt(handle, CURLOPT_CAPATH, nullptr);
    setopt(handle, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    setopt(handle, CURLOPT_PROXY_CAINFO, nullptr);
    setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
    setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    setopt(handle, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

    setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    setopt(handle, CURLOPT_NOPROGRESS, 0L);
    setopt(handle, CURLOPT_SOCKOPTFUNCTION, on_socket_open);
    setopt(handle, CURLOPT_SOCKOPTDATA, &sockets);
    setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, on_socket_close);
    setopt(handle, CURLOPT_CLOSESOCKETDATA, &sockets);
  }

  std::string error_text(CURLcode rc) const {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return utf8::lossy(text);
  }
};

Session::Session() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->handle = curl_easy_init();
  impl_->multi = curl_multi_init();
  // Either fails only when there is no memory for it.
  if (impl_->handle == nullptr || impl_->multi == nullptr) throw std::bad_alloc();
}

Session::~Session() = default;

Outcome Session::send(const Request& request, Receiver& receiver) {
  CURL* h = impl_->handle;
  {
    // libcurl would guess a scheme ("http://") for a URL that has none and send
    // the request in the clear; such a URL is unusable and nothing is sent.
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) throw std::bad_alloc();
    const char* text = request.url.c_str();
    const CURLUcode as_given = curl_url_set(u.get(), CURLUPART_URL, text, CURLU_NON_SUPPORT_SCHEME);
    check_memory(as_given);
    if (as_given != CURLUE_OK &&
        curl_url_set(u.get(), CURLUPART_URL, text, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) ==
            CURLUE_OK) {
      return Outcome{0, false, "URL without a scheme (http:// or https://)", 0};
    }
    // Nor is a URL whose host is missing sent to the host libcurl would make
    // of its path ("http:/api/v1/..." of the server URL "http://"), nor one
    // holding a control character to the host libcurl would read in it.
    if (const std::string_view fault = host_fault(request.url); !fault.empty()) {
      return Outcome{0, false, std::string(fault), 0};
    }
  }
  using Clock = std::chrono::steady_clock;
  const bool limited = request.time_limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + request.time_limit;
  const std::string first_origin = origin_of(request.url);
  std::string url = request.url;
  std::string method = request.method;
  bool with_body = !std::holds_alternative<std::monostate>(request.body);

  const FilePart* file = std::get_if<FilePart>(&request.body);
  FileSource source;
  if (file != nullptr) {
    source.fd = file->fd;
    source.start = ::lseek(file->fd, 0, SEEK_CUR);
    source.size = file->size;
  }

  for (int hop_number = 0;; ++hop_number) {
    impl_->common_options();
    impl_->errbuf[0] = '\0';
    Hop hop;
    hop.receiver = &receiver;
    hop.sockets = &impl_->sockets;
    hop.request = HopRequest{&method, &url, &first_origin};
    setopt(h, CURLOPT_URL, url.c_str());
    setopt(h, CURLOPT_HEADERDATA, &hop);
    setopt(h, CURLOPT_WRITEDATA, &hop);
    if (request.connect_timeout.count() > 0) {
      setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
    }
    hop.pace.start(request.stall_timeout, Clock::now());
    setopt(h, CURLOPT_XFERINFODATA, &hop);
    if (limited) {
      // What is left of the whole exchange's time, at least a millisecond
      // (zero would mean no limit at all).
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left > 0 ? left : 1));
    }

    const bool same_origin = !first_origin.empty() && origin_of(url) == first_origin;
    const bool sending_file = with_body && file != nullptr;
    Slist headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) throw std::bad_alloc();
      headers.release();
      headers.reset(next);
    };
    for (const Header& header : request.headers) {
      if (!same_origin && iequals(header.name, "authorization")) continue;
      if (sending_file && iequals(header.name, "content-type")) continue;
      // "Name;" is libcurl's way of sending a header with an empty value.
      add_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    add_header("Expect:");
    const BytesBody* bytes = with_body ? std::get_if<BytesBody>(&request.body) : nullptr;
    if (bytes != nullptr) {
      // A body without a Content-Type of the request's own goes without one;
      // libcurl would otherwise label it a submitted form.
      bool typed = false;
      for (const Header& header : request.headers) typed = typed || iequals(header.name, "content-type");
      if (!typed) add_header("Content-Type:");
    }
    setopt(h, CURLOPT_HTTPHEADER, headers.get());

    Mime mime;
    if (sending_file) {
      if (hop_number > 0) {
        if (::lseek(file->fd, source.start, SEEK_SET) < 0) {
          return Outcome{0, false, "cannot send the file again to the redirect target", 0};
        }
        source.sent = 0;
      }
      mime.reset(curl_mime_init(h));
      if (!mime) throw std::bad_alloc();
      auto add_part = [&] {
        curl_mimepart* added = curl_mime_addpart(mime.get());
        if (added == nullptr) throw std::bad_alloc();
        return added;
      };
      for (const auto& [field, value] : file->fields) {
        curl_mimepart* text = add_part();
        check_memory(curl_mime_name(text, field.c_str()));
        check_memory(curl_mime_data(text, value.data(), value.size()));
      }
      curl_mimepart* part = add_part();
      check_memory(curl_mime_name(part, file->part_name.c_str()));
      check_memory(curl_mime_data_cb(part, static_cast<curl_off_t>(file->size), read_file,
                                     file->size >= 0 ? seek_file : nullptr, nullptr, &source));
      check_memory(curl_mime_filename(part, file->file_name.c_str()));
      check_memory(curl_mime_type(part, file->content_type.c_str()));
      setopt(h, CURLOPT_MIMEPOST, mime.get());
      if (method != "POST") setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (bytes != nullptr) {
      setopt(h, CURLOPT_POST, 1L);
      setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->data.size()));
      setopt(h, CURLOPT_POSTFIELDS, bytes->data.data());
      if (method != "POST") setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      setopt(h, CURLOPT_HTTPGET, 1L);
      if (method != "GET") setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const std::uint64_t failed_before = g_failed_allocations.load(std::memory_order_relaxed);
    const Impl::Transfer transfer = impl_->perform(request.cancel);
    const CURLcode rc = transfer.rc;

    if (hop.exception) std::rethrow_exception(hop.exception);
    if (rc == CURLE_OUT_OF_MEMORY && !hop.head_done &&
        g_failed_allocations.load(std::memory_order_relaxed) == failed_before) {
      // No allocation failed: libcurl refused a header line of the reply it
      // was reading (the first byte of which had come) as too long to hold.
      curl_off_t reply_began = 0;
      if (curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &reply_began) == CURLE_OK && reply_began > 0) {
        return Outcome{0, false, std::string(kHeaderTooLong), 0};
      }
    }
    check_memory(rc);
    if (transfer.cancelled) {
      Outcome cancelled;
      cancelled.cancelled = true;
      return cancelled;
    }
    if (!transfer.multi_error.empty()) return Outcome{0, false, transfer.multi_error, 0};
    if (source.read_errno != 0) return Outcome{0, false, "", source.read_errno};
    if (source.ended_early) {
      Outcome changed{0, false, std::string(kFileChanged), 0};
      changed.file_changed = true;
      return changed;
    }
    if (hop.stall != Pace::Verdict::moving) {
      const std::string limit = std::to_string(request.stall_timeout.count()) + " s";
      Outcome stalled{0, false,
                      hop.stall == Pace::Verdict::no_progress
                          ? "transfer stalled: no progress for " + limit
                          : "transfer stalled: less than 1 KiB moved in " + limit,
                      0};
      stalled.stalled = true;
      return stalled;
    }
    if (hop.stopped) return Outcome{hop.status, true, "", 0};
    if (hop.redirect && hop.next.empty()) return Outcome{0, false, std::string(kUnusableLocation), 0};
    if (hop.redirect && !hop.refusal.empty()) {
      Outcome refused{0, false, std::move(hop.refusal), 0};
      refused.redirect_refused = hop.status;
      return refused;
    }
    // A redirect that is followed needs nothing of its body: however that
    // ended (cut after its drain, broken off, malformed), the next hop goes
    // out. Only the whole exchange's time limit still ends it.
    const bool followed = hop.redirect && hop.refusal.empty() && !hop.next.empty();
    if (rc != CURLE_OK && !(followed && !(limited && rc == CURLE_OPERATION_TIMEDOUT))) {
      const bool final_head = hop.head_done && !hop.redirect;
      return Outcome{final_head ? hop.status : 0, false, impl_->error_text(rc), 0};
    }
    if (!hop.redirect) return Outcome{hop.status, false, "", 0};

    // Follow the redirect ourselves.
    if (hop_number >= kMaxRedirects) {
      return Outcome{0, false,
                     "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed", 0};
    }
    url = std::move(hop.next);
  }
}

}  // namespace quarn::http
