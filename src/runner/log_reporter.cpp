#include "runner/log_reporter.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "http/session.hpp"
#include "http/status.hpp"
#include "http/url.hpp"
#include "json/text.hpp"
#include "output/output.hpp"
#include "runner/http.hpp"
#include "runner/log_spool.hpp"
#include "sync/latch.hpp"
#include "utf8/utf8.hpp"

namespace quarn::runner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr auto kTimerPeriod = std::chrono::seconds(1);
constexpr auto kFinishLimit = std::chrono::seconds(60);
// The pause before a failed batch is tried again: doubled after each failure.
constexpr std::chrono::milliseconds kFirstBackoff{1000};
constexpr std::chrono::milliseconds kLongestBackoff{8000};
// The bytes a line takes in a body beside its own: two quotes and a comma.
constexpr std::size_t kLineFrame = 3;
// After the spool failed, it is tried again at the first overflow this long after.
constexpr auto kSpoolRetry = std::chrono::seconds(5);

// A reply that says the server will never take the batch as it is: a
// redirect (the runner does not follow one for a log upload), any 4xx but 408
// (Request Timeout) and 429 (Too Many Requests).
bool refusal(long status) {
  return (status >= 300 && status <= 399) || (status >= 400 && status <= 499 && status != 408 && status != 429);
}

void note(const std::string& line) { output::eprint_line(line); }

// {"lines":[...]} of the first n lines, written compactly, as
// nlohmann::json::dump writes it; the lines are valid UTF-8.
std::string lines_body(const std::deque<std::string>& lines, std::size_t n) {
  std::size_t size = 16;
  for (std::size_t i = 0; i < n; ++i) size += lines[i].size() + kLineFrame;
  std::string out;
  out.reserve(size + size / 8);
  out += "{\"lines\":[";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& line = lines[i];
    if (i > 0) out += ',';
    out += '"';
    json::append_escaped(out, line);
    out += '"';
  }
  out += "]}";
  return out;
}

}  // namespace

std::vector<std::string> split_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// A lock that can be waited for until a time, made of a mutex and a condition
// variable. std::timed_mutex waits on the steady clock with
// pthread_mutex_clocklock, which thread checkers do not see: they then take
// the lock's hand-over from one thread to another for races.
class SendLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(m_);
    free_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock_until(Clock::time_point t) {
    std::unique_lock<std::mutex> guard(m_);
    if (!free_.wait_until(guard, t, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(m_);
      held_ = false;
    }
    free_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable free_;
  bool held_ = false;
};

struct LogReporter::State {
  std::string url;
  std::string authorization;
  LogPoster poster;
  FailureSink fail;

  // buffer, bytes, spool, spool_retry_at, fresh, timers, kick, in_hand,
  // in_hand_bytes, finish_by, tail_by, accepting, sending_since, overflowed,
  // spool_dropped, cut, spool_failure
  std::mutex lock;
  // The lines waiting, oldest first: those in the spool, then those in
  // memory (the buffer), which go to the spool when there are too many.
  std::deque<std::string> buffer;
  std::size_t bytes = 0;
  LogSpool spool;
  // Set when the spool failed: it takes no lines before then.
  std::optional<Clock::time_point> spool_retry_at;
  std::size_t fresh = 0;  // lines appended since the last flush took a batch
  std::size_t timers = 0;  // flush timers running
  bool kick = false;      // a timer is asked to flush now
  std::condition_variable timer_cv;
  // Told when lines leave the buffer or a timer stops: a job's output waits on it.
  std::condition_variable room_cv;
  std::size_t in_hand = 0;  // lines of `batch`
  std::size_t in_hand_bytes = 0;  // and their bytes
  // Set by finish(): every flush ends by then.
  std::optional<Clock::time_point> finish_by;
  // Set once the job's run is over and its last output waits for room in
  // memory: it waits no longer than this.
  std::optional<Clock::time_point> tail_by;
  // The server took the last body sent (or none was sent yet): only then may
  // a job's output wait for room.
  bool accepting = true;
  // When the request in flight began.
  std::optional<Clock::time_point> sending_since;
  // Lines dropped past the cap and not yet told of: while the server did not
  // take what was sent, and while it did (then the spool is why).
  std::size_t overflowed = 0;
  std::size_t spool_dropped = 0;
  // Lines dropped while the spool was full, not yet told of.
  std::size_t cut = 0;
  // Why the spool failed, not yet told of.
  std::string spool_failure;

  // Raised when the last flush's time is up while a flush is under way: ends
  // the request in flight, whenever it began.
  sync::Latch finish_cut;

  // One flush at a time, so batches arrive in order; it guards what follows.
  SendLock send_lock;
  std::optional<Http> http;  // for the default poster
  ReportClock clock;
  // The batch being delivered: taken from the front of the buffer, it leaves
  // only when delivered or refused, so no line of it goes out in two batches.
  std::deque<std::string> batch;
  std::size_t piece = 0;  // its first lines that go in the next body (fewer after a 413)
  Clock::time_point retry_at{};  // a failed batch is not tried again before
  std::chrono::milliseconds backoff = kFirstBackoff;
  // The smallest body refused with a 413 in this flush (0: none): a body as
  // large is refused without being sent.
  std::size_t too_large = 0;
  // Lines refused, by status, not yet told of.
  std::map<long, std::size_t> refused;
  // When dropped lines were last told of.
  std::optional<Clock::time_point> told_at;

  enum class Result { delivered, refused, too_large, failed, given_up };
  struct Sent {
    Result result;
    long status = 0;
  };
  enum class Round { done, failed, given_up };

  State(std::filesystem::path spool_folder, std::uint64_t spool_limit)
      : spool(std::move(spool_folder), spool_limit) {}

  // Under `lock`: the backlog is waiting.
  bool backlogged() const {
    return buffer.size() + spool.lines() >= kBacklogLines || bytes + spool.bytes() >= kBacklogBytes;
  }

  // Under `lock`: the server takes what is sent: it took the last body sent
  // (or none was sent yet), and the request in flight, if any, has had an
  // answer for less than kOutputHoldLimit.
  bool taking(Clock::time_point now) const {
    return accepting && (!sending_since || now < *sending_since + kOutputHoldLimit);
  }

  // Under `lock`: a job's output waits for room now. It does only while the
  // server takes what is sent.
  bool holds_output(Clock::time_point now) const { return timers > 0 && backlogged() && taking(now); }

  // Under `lock`: n lines of b bytes more would take what memory holds past
  // the cap (the batch in hand counted).
  bool past_cap(std::size_t n, std::size_t b) const {
    const std::size_t held = in_hand + buffer.size();
    return held > 0 && (held + n > kMaxBufferedLines || in_hand_bytes + bytes + b > kMaxBufferedBytes);
  }

  // Under `lock`: the spool takes lines, unless it failed lately.
  bool spool_takes(Clock::time_point now) const { return !spool_retry_at || now >= *spool_retry_at; }

  // Under `lock`: the lines in memory go to the spool, unless it failed
  // lately; true when they went. `full` tells that they would take it past
  // its limit.
  bool spill(Clock::time_point now, bool& full) {
    full = false;
    if (buffer.empty() || !spool_takes(now)) return false;
    try {
      if (!spool.put(buffer, bytes)) {
        full = true;
        return false;
      }
    } catch (const Error& e) {
      // Told of once, not at every later try that fails the same way.
      if (!spool_retry_at) spool_failure = e.text();
      spool_retry_at = now + kSpoolRetry;
      return false;
    }
    spool_retry_at.reset();
    buffer.clear();
    bytes = 0;
    return true;
  }

  // Under `lock`: too many lines in memory go to the spool; when it is full,
  // the newest go. While the spool fails, past the cap the oldest lines
  // behind the batch in hand go (cap()).
  void make_room(Clock::time_point now) {
    if (buffer.size() > kMaxBufferedLines || bytes > kMaxBufferedBytes) {
      bool full = false;
      if (spill(now, full)) return;
      if (full) {
        while (!buffer.empty() && (buffer.size() > kMaxBufferedLines || bytes > kMaxBufferedBytes)) {
          bytes -= buffer.back().size();
          buffer.pop_back();
          ++cut;
        }
        return;
      }
    }
    if (!spool_takes(now)) cap(now);
  }

  // Under `lock`: past the cap, the oldest lines behind the batch in hand go,
  // told of as the server's failure when it does not take what is sent, and
  // as the spool's otherwise.
  void cap(Clock::time_point now) {
    std::size_t& dropped = taking(now) ? spool_dropped : overflowed;
    while (!buffer.empty() &&
           (in_hand + buffer.size() > kMaxBufferedLines || in_hand_bytes + bytes > kMaxBufferedBytes)) {
      bytes -= buffer.front().size();
      buffer.pop_front();
      ++dropped;
    }
  }

  // A job's output that memory has no room for (n lines of b bytes): it goes
  // to the spool; while the spool cannot take it, it waits as long as the
  // server takes what is sent, as at the backlog, and also once the job's run
  // is over, then for kFinishLimit at most.
  void wait_for_room(std::size_t n, std::size_t b, const sync::Latch& ended) {
    bool over = false;
    const sync::Latch::Subscription waker = ended.on_raise([this, &over] {
      std::lock_guard<std::mutex> guard(lock);
      over = true;
      room_cv.notify_all();
    });
    std::unique_lock<std::mutex> guard(lock);
    while (past_cap(n, b)) {
      const auto now = Clock::now();
      bool full = false;
      if (spill(now, full)) continue;
      if (over && !tail_by) tail_by = now + kFinishLimit;
      if (timers == 0 || !taking(now) || (tail_by && now >= *tail_by)) break;
      wake_timer();
      std::optional<Clock::time_point> until = tail_by;
      if (sending_since && (!until || *sending_since + kOutputHoldLimit < *until)) {
        until = *sending_since + kOutputHoldLimit;
      }
      if (until) {
        room_cv.wait_until(guard, *until);
      } else {
        room_cv.wait(guard);
      }
    }
    guard.unlock();  // before the waker goes: it takes the lock under the latch's own
  }

  // Under `lock`, with a timer running: asks it to flush now.
  void wake_timer() {
    if (kick) return;
    kick = true;
    timer_cv.notify_all();
  }

  // The report's time, with the limit finish() set, also for a flush that
  // began before it. Under send_lock.
  void mind_finish() {
    std::optional<Clock::time_point> end;
    {
      std::lock_guard<std::mutex> guard(lock);
      end = finish_by;
    }
    if (end) clock.end_by(*end);
  }
  bool arm(http::Request& request) {
    mind_finish();
    return clock.arm(request);
  }
  bool pause(Clock::duration d) {
    mind_finish();
    return clock.pause(d);
  }

  // One request; while it is in flight, and by its outcome, a job's output
  // may wait for room or not.
  PostOutcome post(std::string body) {
    http::Request request;
    if (!arm(request)) {
      // The report's time is up: nothing more is taken.
      std::lock_guard<std::mutex> guard(lock);
      accepting = false;
      room_cv.notify_all();
      return {0, "", true};
    }
    // The request ends when its own latch is raised, or when the last flush's
    // time is up (also if it began before finish() set that time).
    sync::Latch cancel;
    sync::Latch::Subscription own;
    if (request.cancel != nullptr) own = request.cancel->on_raise([&cancel] { cancel.raise(); });
    const sync::Latch::Subscription last = finish_cut.on_raise([&cancel] { cancel.raise(); });
    request.cancel = &cancel;
    struct InFlight {
      State& state;
      bool accepted = false;
      explicit InFlight(State& s) : state(s) {
        std::lock_guard<std::mutex> guard(state.lock);
        state.sending_since = Clock::now();
        state.room_cv.notify_all();
      }
      ~InFlight() {
        std::lock_guard<std::mutex> guard(state.lock);
        state.sending_since.reset();
        state.accepting = accepted;
        state.room_cv.notify_all();
      }
    } in_flight(*this);
    PostOutcome outcome = deliver(std::move(request), std::move(body));
    in_flight.accepted = !outcome.given_up && outcome.status >= 200 && outcome.status <= 299;
    return outcome;
  }

  PostOutcome deliver(http::Request request, std::string body) {
    if (poster) return poster(url, authorization, std::move(body));
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}};
    request.body = http::BytesBody{std::move(body)};
    try {
      if (!http) http.emplace();
      return {http->send(std::move(request)).status, ""};
    } catch (const Cancelled&) {
      return {0, "", true};
    } catch (const RedirectRefused& e) {
      // An answer as final as a 4xx: sending the batch again changes nothing.
      return {e.status(), ""};
    } catch (const std::exception& e) {
      return {0, std::string(error_text(e))};
    }
  }

  // A body of the first n lines of the batch, up to three attempts.
  Sent send_piece(const std::string& body, std::size_t n) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0 && !pause(kRetryPause)) return {Result::given_up};
      const PostOutcome outcome = post(body);
      if (outcome.given_up) return {Result::given_up};
      const long status = outcome.status;
      if (status >= 200 && status <= 299) return {Result::delivered, status};
      // Smaller bodies may pass where this one cannot; a single line never will.
      if (status == 413) return {n > 1 ? Result::too_large : Result::refused, status};
      const bool last = attempt + 1 == kAttempts;
      if (status != 0) {
        const std::string text = http::status_text(static_cast<int>(status));
        if (last && refusal(status)) return {Result::refused, status};
        if (last) {
          note("log upload failed after 2 retries (status " + text + "), lines kept for the next upload");
        } else {
          note("log upload failed (status " + text + "), retrying...");
        }
      } else if (last) {
        note("log upload error after 2 retries: " + outcome.error);
      } else {
        note("log upload error: " + outcome.error + ", retrying...");
      }
    }
    return {Result::failed};
  }

  // Moves the next batch from the front of what waits (the spool, then the
  // buffer) into `batch`: lines up to kMaxBodyBytes and kMaxBatchLines, at
  // least one.
  void take_batch() {
    std::lock_guard<std::mutex> guard(lock);
    std::size_t size = 0;
    std::size_t taken = 0;
    while (batch.size() < kMaxBatchLines) {
      std::string_view next;
      const bool spooled = spool.lines() > 0;
      if (spooled) {
        const std::size_t held = spool.lines();
        try {
          next = spool.front();
        } catch (const Error& e) {
          // Those lines are lost; later ones wait in memory for a while.
          spool_dropped += held;
          if (!spool_retry_at) spool_failure = e.text();
          spool_retry_at = Clock::now() + kSpoolRetry;
          continue;
        }
      } else if (!buffer.empty()) {
        next = buffer.front();
      } else {
        break;
      }
      const std::size_t line = next.size() + kLineFrame;
      if (!batch.empty() && size + line > kMaxBodyBytes) break;
      size += line;
      taken += next.size();
      if (spooled) {
        batch.emplace_back(next);
        spool.pop();
      } else {
        bytes -= next.size();
        batch.push_back(std::move(buffer.front()));
        buffer.pop_front();
      }
    }
    fresh = 0;
    in_hand = batch.size();
    in_hand_bytes = taken;
    piece = batch.size();
    room_cv.notify_all();
  }

  void drop_sent(std::size_t n) {
    std::size_t gone = 0;
    for (std::size_t i = 0; i < n; ++i) gone += batch[i].size();
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    std::lock_guard<std::mutex> guard(lock);
    in_hand = batch.size();
    in_hand_bytes -= gone;
    room_cv.notify_all();
  }

  // The lines dropped since they were last told of, one line per kind (per
  // status of a refusal), at most once a second unless `all`. Under send_lock.
  void tell_drops(bool all) {
    const auto now = Clock::now();
    if (!all && told_at && now < *told_at + kTimerPeriod) return;
    std::size_t over = 0;
    std::size_t disk = 0;
    std::size_t behind = 0;
    std::string failure;
    {
      std::lock_guard<std::mutex> guard(lock);
      std::swap(over, overflowed);
      std::swap(disk, spool_dropped);
      std::swap(behind, cut);
      std::swap(failure, spool_failure);
    }
    if (!failure.empty()) note("log spool failed: " + failure + ", lines wait in memory");
    if (refused.empty() && over == 0 && disk == 0 && behind == 0) return;
    told_at = now;
    for (const auto& [status, n] : refused) {
      note("log upload refused (" + http::status_text(static_cast<int>(status)) + "), dropping " +
           std::to_string(n) + " lines");
    }
    refused.clear();
    if (over > 0) note("log upload failing, dropping " + std::to_string(over) + " oldest lines");
    if (disk > 0) note("log spool failing, dropping " + std::to_string(disk) + " oldest lines");
    if (behind > 0) note("log upload behind by 1 GiB, dropping " + std::to_string(behind) + " lines");
  }

  // What finish() could not deliver goes, with one line.
  void drop_all() {
    std::lock_guard<SendLock> sending(send_lock);
    tell_drops(true);
    std::size_t n = batch.size();
    batch.clear();
    {
      std::lock_guard<std::mutex> guard(lock);
      n += buffer.size() + spool.lines();
      buffer.clear();
      spool.clear();
      bytes = 0;
      in_hand = 0;
      in_hand_bytes = 0;
      room_cv.notify_all();
    }
    if (n > 0) note("log upload timed out, dropping " + std::to_string(n) + " lines");
  }

  // Sends batch after batch until none waits or one fails. Under send_lock.
  Round round() {
    while (true) {
      if (batch.empty()) {
        take_batch();
        if (batch.empty()) return Round::done;
      } else {
        const auto now = Clock::now();
        if (now < retry_at && !pause(retry_at - now)) return Round::given_up;
      }
      const std::size_t n = std::min(piece, batch.size());
      const std::string body = lines_body(batch, n);
      const bool known_too_large = too_large != 0 && body.size() >= too_large;
      const Sent sent = known_too_large ? Sent{n > 1 ? Result::too_large : Result::refused, 413}
                                        : send_piece(body, n);
      if (sent.status == 413 && (too_large == 0 || body.size() < too_large)) too_large = body.size();
      switch (sent.result) {
        case Result::delivered:
          drop_sent(n);
          backoff = kFirstBackoff;
          break;
        case Result::refused:
          refused[sent.status] += n;
          drop_sent(n);
          break;
        case Result::too_large:
          piece = (n + 1) / 2;
          break;
        case Result::failed:
          retry_at = Clock::now() + backoff;
          backoff = std::min(backoff * 2, kLongestBackoff);
          return Round::failed;
        case Result::given_up:
          return Round::given_up;
      }
    }
  }

  // Takes send_lock. Once finish() has set its time, a flush that holds the
  // lock past it has its request cut.
  std::unique_lock<SendLock> take_send_lock() {
    std::optional<Clock::time_point> end;
    {
      std::lock_guard<std::mutex> guard(lock);
      end = finish_by;
    }
    std::unique_lock<SendLock> sending(send_lock, std::defer_lock);
    if (!end) {
      sending.lock();
    } else if (!sending.try_lock_until(*end)) {
      finish_cut.raise();
      sending.lock();
    }
    return sending;
  }

  Round flush() {
    const std::unique_lock<SendLock> sending = take_send_lock();
    too_large = 0;
    try {
      const Round r = round();
      tell_drops(false);
      return r;
    } catch (...) {
      // Out of memory: nothing more to try now, and the runner is told (this
      // may be the timer's thread, where nobody would hear of it).
      if (fail) fail(std::current_exception());
      return Round::given_up;
    }
  }
};

LogReporter::LogReporter(std::string_view server_url, std::string_view job_id,
                         std::string_view runner_token, GraceEnd grace, std::filesystem::path spool_folder)
    : LogReporter(server_url, job_id, runner_token, LogPoster{}, grace.fail, std::move(spool_folder),
                  kMaxSpooledBytes) {
  state_->clock = ReportClock(std::move(grace));
}

LogReporter::LogReporter(std::string_view server_url, std::string_view job_id,
                         std::string_view runner_token, LogPoster poster, FailureSink fail,
                         std::filesystem::path spool_folder, std::uint64_t spool_limit)
    : state_(std::make_shared<State>(std::move(spool_folder), spool_limit)) {
  state_->url = http::api_url(server_url, http::path("/runners/jobs/{}/logs", job_id));
  state_->authorization = "Bearer " + std::string(runner_token);
  state_->poster = std::move(poster);
  state_->fail = std::move(fail);
}

const std::string& LogReporter::logs_url() const noexcept { return state_->url; }

void LogReporter::append(std::string_view text) const { append_lines(text, nullptr); }

void LogReporter::append_output(std::string_view text, const sync::Latch& ended) const {
  append_lines(text, &ended);
}

void LogReporter::append_lines(std::string_view text, const sync::Latch* ended) const {
  try {
    add(text, ended);
  } catch (...) {
    // Out of memory: the lines are lost, and the runner is told.
    if (!state_->fail) throw;
    state_->fail(std::current_exception());
  }
}

void LogReporter::add(std::string_view text, const sync::Latch* ended) const {
  std::string repaired;
  if (!utf8::is_valid(text)) {
    repaired = utf8::lossy(text);
    text = repaired;
  }
  std::vector<std::string> lines;
  if (text.find('\n') == std::string_view::npos) {
    if (!text.empty()) lines.emplace_back(text);
  } else {
    lines = split_log_lines(text);
  }
  if (lines.empty()) return;
  State& state = *state_;
  bool flush_here = false;
  bool wait = false;
  {
    std::unique_lock<std::mutex> guard(state.lock);
    if (ended != nullptr) {
      std::size_t adding = 0;
      for (const auto& line : lines) adding += line.size();
      if (state.past_cap(lines.size(), adding)) {
        guard.unlock();
        state.wait_for_room(lines.size(), adding, *ended);
        guard.lock();
      }
    }
    for (auto& line : lines) {
      state.bytes += line.size();
      state.buffer.push_back(std::move(line));
    }
    state.make_room(Clock::now());
    state.fresh += lines.size();
    const bool backlog = state.backlogged();
    if (backlog || state.fresh >= kFlushThreshold) {
      if (state.timers == 0) {
        flush_here = true;
      } else {
        state.wake_timer();
      }
    }
    wait = backlog && state.timers > 0 && ended != nullptr;
  }
  if (flush_here) {
    (void)state.flush();
    return;
  }
  if (!wait || ended->raised()) return;
  // The job's writes wait while its reader does, as long as the server takes
  // what is sent; the end of the run frees it.
  bool freed = false;
  const sync::Latch::Subscription waker = ended->on_raise([&state, &freed] {
    std::lock_guard<std::mutex> guard(state.lock);
    freed = true;
    state.room_cv.notify_all();
  });
  std::unique_lock<std::mutex> guard(state.lock);
  while (!freed && state.holds_output(Clock::now())) {
    if (state.sending_since) {
      state.room_cv.wait_until(guard, *state.sending_since + kOutputHoldLimit);
    } else {
      state.room_cv.wait(guard);
    }
  }
  guard.unlock();  // before the waker goes: it takes the lock under the latch's own
}

void LogReporter::flush() const {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->timers > 0) {
      state_->wake_timer();
      return;
    }
  }
  (void)state_->flush();
}

std::size_t LogReporter::pending() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->spool.lines() + state_->buffer.size() + state_->in_hand;
}

void LogReporter::finish() const {
  State& state = *state_;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    const Clock::time_point end = Clock::now() + kFinishLimit;
    if (!state.finish_by || end < *state.finish_by) state.finish_by = end;
  }
  State::Round round;
  while ((round = state.flush()) == State::Round::failed) {
  }
  try {
    if (round == State::Round::done) {
      std::lock_guard<SendLock> sending(state.send_lock);
      state.tell_drops(true);
      return;
    }
    state.drop_all();
  } catch (...) {
    if (state.fail) state.fail(std::current_exception());
  }
}

struct FlushTimer::Control {
  std::shared_ptr<LogReporter::State> state;
  bool stop = false;  // under state->lock
};

FlushTimer LogReporter::start_flush_timer() const {
  FlushTimer timer;
  timer.control_ = std::make_shared<FlushTimer::Control>();
  timer.control_->state = state_;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    ++state_->timers;
  }
  timer.thread_ = std::thread([control = timer.control_] {
    State& state = *control->state;
    try {
      Clock::time_point next = Clock::now();
      while (true) {
        bool ticked;
        {
          std::unique_lock<std::mutex> lock(state.lock);
          state.timer_cv.wait_until(lock, next, [&] { return control->stop || state.kick; });
          if (control->stop) {
            --state.timers;
            state.room_cv.notify_all();
            return;
          }
          state.kick = false;
          ticked = Clock::now() >= next;
        }
        (void)state.flush();
        if (ticked) next += kTimerPeriod;
      }
    } catch (...) {
      if (state.fail) state.fail(std::current_exception());
      // No timer sends any more: appends send themselves, and no output waits.
      std::lock_guard<std::mutex> guard(state.lock);
      --state.timers;
      state.room_cv.notify_all();
    }
  });
  return timer;
}

FlushTimer::FlushTimer(FlushTimer&&) noexcept = default;

FlushTimer& FlushTimer::operator=(FlushTimer&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

FlushTimer::~FlushTimer() { stop(); }

void FlushTimer::stop() {
  if (control_) {
    std::lock_guard<std::mutex> lock(control_->state->lock);
    control_->stop = true;
    control_->state->timer_cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace quarn::runner
