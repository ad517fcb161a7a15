/*
 * Tests LogStream, which reads a job's log as a server-sent event stream fed in arbitrary pieces.
 * It writes log lines to standard output ('o') or standard error ('e'), and the test Recorder
 * captures them as a Transcript. feed returns true once a done event has been handled, and finish
 * ends the stream, flushing a last line that has no line feed. Failures surface as Error
 * exceptions, told apart by their message. Every table case is replayed three ways so piece
 * boundaries cannot change the result. A reference built with nlohmann::json checks that the
 * stream reads payloads as a whole JSON value would.
 */
#include "commands/ci_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "output/output.hpp"
#include "support/log_transcript.hpp"
#include "support/parsed_oracle.hpp"

namespace quarn::commands::ci {
namespace {

using test::Transcript;
using Recorder = test::LogRecorder;

// Done means feed or finish reported a done event, and Eof means input ran out without one. The
// other two values come from the two error messages.
enum class End { Done, Eof, Utf8Error, TooLong };

struct Outcome {
  Transcript written;
  End end;
};

// Feeds the pieces in order, then ends the stream unless it is done.
Outcome play(const std::vector<std::string>& pieces) {
  // Written output is returned even after an exception, so the lines handled before a bad line
  // stay in the outcome.
  Recorder recorder;
  LogStream stream(recorder);
  try {
    for (const std::string& piece : pieces) {
      // Feeding stops at the first true, so later pieces are never offered to the stream.
      if (stream.feed(piece)) return {recorder.written, End::Done};
    }
    const End end = stream.finish() ? End::Done : End::Eof;
    return {recorder.written, end};
  } catch (const Error& e) {
    const std::string what = e.what();
    // Messages are compared exactly. Any other message fails the EXPECT below but is still counted
    // as Utf8Error.
    if (what == "the server sent a log line longer than 16 MiB") return {recorder.written, End::TooLong};
    EXPECT_EQ(what, "stream did not contain valid UTF-8");
    return {recorder.written, End::Utf8Error};
  }
}

// Splits every piece into single bytes, so multi-byte UTF-8 characters and CRLF pairs fall across
// separate feeds. No pieces gives no pieces.
std::vector<std::string> bytewise(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    for (char c : piece) out.emplace_back(1, c);
  }
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& p : pieces) all += p;
  return all;
}

const std::string kLog = "event: log_line\n";
const std::string kDone = "event: done\n";
// Exactly one blank follows "data:", the form the stream accepts.
std::string data(const std::string& payload) { return "data: " + payload + "\n"; }
// Lines from the job's standard error are written wrapped in ESC[2m and ESC[0m, followed by a line
// feed.
std::string dim(const std::string& text) { return "\x1b[2m" + text + "\x1b[0m\n"; }
// The trailer written to standard error on done; for example, closing("passed", "0") gives "\n---
// Job passed (exit code: 0) ---\n".
std::string closing(const std::string& status, const std::string& code) {
  return "\n--- Job " + status + " (exit code: " + code + ") ---\n";
}

struct Case {
  std::string name;
  std::vector<std::string> pieces;
  Transcript written;
  // Defaults to Eof, so only cases that end in done or an error set it.
  End end = End::Eof;
};

// These cases define the expected output. Colour sequences are kept, while other controls appear
// in caret form (NUL as ^@, ESC as ^[). A line that leaves an attribute set gets ESC[0m appended.
// Payloads that are not JSON are skipped. A lone CR does not end a line, and BOM is not trimmed as
// white space. In done, a missing or non-integer code shows -1 and a missing or non-text status
// shows ?.
TEST(JobLogStream, HandlesEveryKindOfLine) {
  const std::string building = data(R"({"content":"building","stream":"stdout"})");
  const std::vector<Case> cases = {
      {"a log line on standard output", {kLog + building}, {{'o', "building\n"}}},
      {"a log line of the job's standard error, dimmed",
       {kLog + data(R"({"content":"oops","stream":"stderr"})")},
       {{'e', dim("oops")}}},
      {"no stream member", {kLog + data(R"({"content":"x"})")}, {{'o', "x\n"}}},
      {"a stream that is no text, or not exactly stderr",
       {kLog + data(R"({"content":"a","stream":5})") +
        data(R"({"content":"b","stream":"STDERR"})")},
       {{'o', "a\nb\n"}}},
      {"no content member", {kLog + data(R"({"stream":"stdout"})")}, {{'o', "\n"}}},
      {"a payload that is a number", {kLog + data("42")}, {{'o', "\n"}}},
      {"a repeated member keeps its last value",
       {kLog + data(R"({"content":"a","content":"b"})") +
        data(R"({"content":"a","content":5})")},
       {{'o', "b\n\n"}}},
      {"the content's escapes decoded, its colours kept, other controls shown",
       {kLog + data(R"({"content":"\u001b[31mred\u001b[0m\u0000\t\"q\"\\\u001b[2J"})")},
       {{'o', "\x1b[31mred\x1b[0m^@\t\"q\"\\^[[2J\n"}}},
      {"a line that leaves an attribute set ends with a reset, on either stream",
       {kLog + data(R"({"content":"\u001b[8mhidden"})") +
        data(R"({"content":"\u001b[30;40mblack\r","stream":"stderr"})") +
        data(R"({"content":"\u001b[1mbold\u001b[m\u001b[4m"})") +
        data(R"({"content":"\u001b[0;31mred"})") + data(R"({"content":"\u001b[31mok\u001b[m"})")},
       {{'o', "\x1b[8mhidden\x1b[0m\n"},
        {'e', dim("\x1b[30;40mblack\r\x1b[0m")},
        {'o', "\x1b[1mbold\x1b[m\x1b[4m\x1b[0m\n\x1b[0;31mred\x1b[0m\n\x1b[31mok\x1b[m\n"}}},
      {"interleaved streams keep their order",
       {kLog + data(R"({"content":"1"})") + data(R"({"content":"2","stream":"stderr"})") +
        data(R"({"content":"3"})")},
       {{'o', "1\n"}, {'e', dim("2")}, {'o', "3\n"}}},
      {"a data line before any event", {building + kLog + building}, {{'o', "building\n"}}},
      {"a data line of another event",
       {"event: heartbeat\n" + building + kLog + building},
       {{'o', "building\n"}}},
      {"the event stays across blank lines and data lines are not joined",
       {kLog + "\n" + data(R"({"content":"a"})") + "\n\n" + data(R"({"content":"b"})")},
       {{'o', "a\nb\n"}}},
      {"CRLF line ends", {"event: log_line\r\ndata: {\"content\":\"a\"}\r\n"}, {{'o', "a\n"}}},
      {"a lone CR ends no line",
       {"event: log_line\rdata: {\"content\":\"a\"}\n" + building},
       {}},
      {"event without its blank, or with two",
       {"event:log_line\n" + building + "event:  log_line\n" + building},
       {}},
      {"data without its blank, or with nothing after it",
       {kLog + "data:{\"content\":\"a\"}\ndata: \ndata:\n"},
       {}},
      {"comments, ids and retries", {kLog + ": hi\nid: 4\nretry: 10\n" + building},
       {{'o', "building\n"}}},
      {"white space around a line, Unicode white space included",
       {"  event: log_line  \n\t data: {\"content\":\"a\"}\u00a0\u2003\n"},
       {{'o', "a\n"}}},
      {"a byte order mark is no white space", {"\ufeff" + kLog + building}, {}},
      {"a payload that is not JSON is skipped",
       {kLog + data(R"({"content":"a")") + data("{\"content\":\"\\ud800\"}") + building},
       {{'o', "building\n"}}},
      {"a nested payload", {kLog + data(std::string(128, '[') + std::string(128, ']'))},
       {{'o', "\n"}}},
      {"a payload nested deeper than the JSON reader reads is skipped",
       {kLog + data(std::string(5000, '[') + std::string(5000, ']'))},
       {}},
      {"done with status and exit code",
       {kLog + building + kDone + data(R"({"status":"passed","exit_code":0})")},
       {{'o', "building\n"}, {'e', closing("passed", "0")}},
       End::Done},
      {"nothing after done is read, even in the same piece",
       {kDone + data(R"({"status":"failed","exit_code":2})") + kLog + building, building},
       {{'e', closing("failed", "2")}},
       End::Done},
      {"done with an empty object", {kDone + data("{}")}, {{'e', closing("?", "-1")}}, End::Done},
      {"done with codes that are no 64-bit integers",
       {kDone + data(R"({"status":5,"exit_code":2.5})")},
       {{'e', closing("?", "-1")}},
       End::Done},
      {"done with a code above the 64-bit range", {kDone + data(R"({"exit_code":9223372036854775808})")},
       {{'e', closing("?", "-1")}}, End::Done},
      {"done with a negative code and a status holding controls",
       {kDone + data(R"({"status":"x\u001b[2J","exit_code":-9223372036854775808})")},
       {{'e', closing("x^[[2J", "-9223372036854775808")}},
       End::Done},
      {"done with a payload that is not JSON", {kDone + data("bye") + building}, {}, End::Done},
      {"done read for its status and exit code only, a status shown as one line",
       {kDone + data(R"({"log":[[{"status":"no"}],{"exit_code":1}],"status":"fa\niled\r",)"
                     R"("exit_code":3,"more":")" + std::string(100000, 'x') + "\"}")},
       {{'e', closing("fa^Jiled^M", "3")}},
       End::Done},
      {"the end of the stream before done", {kLog + building}, {{'o', "building\n"}}},
      {"a last line without its line feed",
       {kLog + "data: {\"content\":\"tail\"}"},
       {{'o', "tail\n"}}},
      {"done as the last line without its line feed", {kDone + "data: {\"exit_code\":1}"},
       {{'e', closing("?", "1")}}, End::Done},
      {"an empty stream", {}, {}},
      {"a line that is not UTF-8 ends the stream after the lines before it",
       {kLog + data(R"({"content":"a"})") + "\xff\n" + building},
       {{'o', "a\n"}},
       End::Utf8Error},
      {"an ignored line must be UTF-8 too", {": \xc3\n" + kLog + building}, {}, End::Utf8Error},
      {"an overlong form", {"data: \xc0\xaf\n"}, {}, End::Utf8Error},
      {"an encoded surrogate", {"data: \xed\xa0\x80\n"}, {}, End::Utf8Error},
      {"a last line that is not UTF-8", {kLog + building + "\xe2\x82"},
       {{'o', "building\n"}}, End::Utf8Error},
      {"a character split across pieces",
       {kLog + "data: {\"content\":\"\xc3", "\xa9\"}\n"},
       {{'o', "\xc3\xa9\n"}}},
      {"event split across pieces", {"eve", "nt: log_", "line\nda", "ta: {\"content\":\"a\"}\n"},
       {{'o', "a\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = play(c.pieces);
    EXPECT_EQ(whole.written, c.written);
    EXPECT_EQ(whole.end, c.end);
    // The same bytes in one piece, and one byte at a time, give the same.
    const Outcome single = play({joined(c.pieces)});
    EXPECT_EQ(single.written, c.written);
    EXPECT_EQ(single.end, c.end);
    const Outcome bytes = play(bytewise(c.pieces));
    EXPECT_EQ(bytes.written, c.written);
    EXPECT_EQ(bytes.end, c.end);
  }
}

// What a log event's payload writes, read with the JSON reader into a whole
// value: the reference the stream's own reading of the payload must match.
Transcript by_value(const std::string& payload) {
  // With no callback and exceptions off, invalid JSON yields a discarded value instead of
  // throwing, and that maps to writing nothing.
  const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) return {};
  std::string content;
  // Missing or non-text content falls back to an empty string through value_or, giving an empty
  // line.
  output::write_safe_log_line(test::parsed::as_string(test::parsed::member(value, "content")).value_or(""),
                              [&content](std::string_view piece) { content += piece; });
  // Only the exact text "stderr" sends the line to standard error, dimmed.
  if (test::parsed::as_string(test::parsed::member(value, "stream")) == "stderr") return {{'e', dim(content)}};
  return {{'o', content + "\n"}};
}

TEST(JobLogStream, ReadsEveryPayloadAsTheWholeJsonValueReadsIt) {
  // The valid payloads probe repeated members, where the last one wins. They also cover members
  // nested inside other values that must not be picked up, escaped member names, and top-level
  // values that are not objects.
  const std::vector<std::string> payloads = {
      R"({"content":"a","stream":"stderr"})",
      R"({"stream":"stderr","content":"a"})",
      R"({"content":"a","stream":"stdout","x":"y"})",
      R"({"content":"caf\u00e9 \u2713","stream":"stderr"})",
      "{\"content\":\"caf\xc3\xa9 \x7f\"}",
      R"({})",
      R"({"content":""})",
      R"({"content":"a","content":"b","stream":"stderr","stream":"stdout"})",
      R"({"content":"a","content":null})",
      R"({"content":"a","stream":"stderr","stream":5})",
      R"({"content":{"content":"inner"},"stream":["stderr"]})",
      R"({"x":{"content":"inner","stream":"stderr"},"content":"outer"})",
      R"({"x":[{"stream":"stderr"}],"content":"c"})",
      R"({ "content" : "spaced" , "stream" : "stderr" })",
      R"({"con\u0074ent":"escaped name","stream":"std\u0065rr"})",
      R"({"content":"say \"hi\"\\ \/ \b\f\n\r\t"})",
      R"({"content":"\ud83d\ude00"})",
      R"({"content":12,"stream":true})",
      R"([{"content":"in an array"}])",
      R"("content")",
      R"(null)",
      R"(-0)",
      // Not JSON: each of these writes nothing.
      R"({"content":"a",})",
      R"({"content":"a"}})",
      R"({"content":"a"} x)",
      R"({"content":"a)",
      R"({"content" "a"})",
      R"({content:"a"})",
      R"({"content":'a'})",
      "{\"content\":\"tab\tinside\"}",
      "{\"content\":\"nul\x01inside\"}",
      R"({"content":"\x41"})",
      R"({"content":"\ud800"})",
      R"({,})",
      R"({"":""})",
      R"({"content":"a","":"b"})",
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    // Each payload is sent as a single log event in one piece and compared with the reference
    // built from the parsed value.
    EXPECT_EQ(play({kLog + "data: " + payload + "\n"}).written, by_value(payload));
  }
}

TEST(JobLogStream, HandsOverEachCompleteLineBeforeTheNextPiece) {
  Recorder recorder;
  LogStream stream(recorder);
  // The completed "one" line is written before feed returns, while the partial "tw" is held until
  // the next piece ends it.
  EXPECT_FALSE(stream.feed(kLog + data(R"({"content":"one"})") + "data: {\"content\":\"tw"));
  EXPECT_EQ(recorder.written, (Transcript{{'o', "one\n"}}));
  EXPECT_FALSE(stream.feed("o\"}\n"));
  EXPECT_EQ(recorder.written, (Transcript{{'o', "one\ntwo\n"}}));
  // After done, feed and finish keep returning true and write nothing further, so "late" never
  // appears.
  EXPECT_TRUE(stream.feed(kDone + data("{}")));
  EXPECT_TRUE(stream.feed(kLog + data(R"({"content":"late"})")));
  EXPECT_TRUE(stream.finish());
  EXPECT_EQ(recorder.written, (Transcript{{'o', "one\ntwo\n"}, {'e', closing("?", "-1")}}));
}

// The text in pieces of 64 KiB, as a server's chunks come.
std::vector<std::string> chunked(const std::string& text) {
  std::vector<std::string> out;
  // Pieces are 1 << 16 = 65536 bytes, with a shorter last piece. Empty text gives no pieces.
  for (std::size_t at = 0; at < text.size(); at += 1 << 16) out.push_back(text.substr(at, 1 << 16));
  return out;
}

// The kMaxLine limit counts the line's bytes without its line feed.
TEST(JobLogStream, TakesLinesOfUpTo16MiB) {
  const std::string first = kLog + data(R"({"content":"first"})");
  // "data: " and a payload of exactly 16 MiB, a line feed aside, whose
  // content is decoded where it stands.
  std::string payload = R"({"stream":"stderr","content":")";
  std::string shown;
  // Each step adds 23 escaped bytes. Keeping payload below kMaxLine - 30 before the step leaves it
  // at most kMaxLine - 8 afterwards, so the z run below cannot go negative. Each step decodes to é
  // and a tab, keeps ESC[1m, and shows the bell as ^G. The bold that is left set is why the
  // expected stderr text ends in ESC[0m.
  while (payload.size() + 30 < LogStream::kMaxLine) {
    payload += R"(\u00e9\t\u001b[1m\u0007)";
    shown += "\xc3\xa9\t\x1b[1m^G";
  }
  // Six bytes go to "data: " and two to the closing quote and brace, so longest is exactly
  // kMaxLine bytes.
  const std::string z(LogStream::kMaxLine - 6 - payload.size() - 2, 'z');
  payload += z + "\"}";
  shown += z;
  const std::string longest = "data: " + payload;
  ASSERT_EQ(longest.size(), LogStream::kMaxLine);
  // The trailing blank makes the line one byte over the limit.
  const std::string longer = "data: " + payload + " ";

  struct Row {
    std::string name;
    std::string stream;
    Transcript written;
    End end;
  };
  const std::vector<Row> rows = {
      {"the longest line", first + longest + "\n", {{'o', "first\n"}, {'e', dim(shown + "\x1b[0m")}},
       End::Eof},
      {"the longest line, last without its line feed", first + longest,
       {{'o', "first\n"}, {'e', dim(shown + "\x1b[0m")}}, End::Eof},
      {"one byte more", first + longer + "\n" + first, {{'o', "first\n"}}, End::TooLong},
      {"one byte more, never ended", first + longer, {{'o', "first\n"}}, End::TooLong},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome whole = play({row.stream});
    EXPECT_EQ(whole.end, row.end);
    // Comparing with == means a failure does not print the multi-megabyte transcripts.
    EXPECT_TRUE(whole.written == row.written);
    // The same stream is replayed in 64 KiB chunks, so the long line spans many feeds.
    const Outcome pieces = play(chunked(row.stream));
    EXPECT_EQ(pieces.end, row.end);
    EXPECT_TRUE(pieces.written == row.written);
  }
}

}  // namespace
}  // namespace quarn::commands::ci
