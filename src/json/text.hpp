// JSON text, read where it stands and written back out.
//
// A document (a reply's body, a file's text) is kept as the text it arrived
// as, checked whole once; a Value is a place in that text. Reading a Value
// builds only what is asked for: the rest of the text is stepped over, never
// built, so what a reader keeps of a reply follows what it uses, not what the
// server sent. Looked up by name, a member given twice is its last
// occurrence, as in a parsed value.
//
// The records read out of replies (record/) are built on the text views below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace quarn::json {

// JSON text that does not read, or a value of it that does not read as asked.
// The text is the whole message, such as "expected `:` at line 1 column 10" or
// "invalid type: integer `3`, expected a string".
class DecodeError : public Error {
 public:
  using Error::Error;
};

class Value;
class TextView;
struct TextDoc;
struct ValueAccess;
Value value_at(const TextDoc& doc, std::size_t at);

// A place in a checked text: a value of a Document, valid while the Document is.
class Value {
 public:
  Value() = default;
  bool is_array() const;
  bool is_object() const;
  // The number of elements of an array, of members of an object (repeats
  // included); 0 for anything else.
  std::size_t size() const;

 private:
  friend Value value_at(const TextDoc&, std::size_t);
  friend struct ValueAccess;
  const TextDoc* doc_ = nullptr;
  std::size_t at_ = 0;
};

// JSON text kept whole and checked once: a 2xx reply's body, or text read
// from elsewhere (from_text).
class Document {
 public:
  // The client's reading of a reply: nesting deeper than 128 fails with
  // ApiError::Http "error decoding response body: recursion limit exceeded",
  // text that is not JSON with "error decoding response body: {message}"
  // (the message of nlohmann's reader, without its "[json.exception...] ").
  static Document from_body(std::string body);
  // Checked whole: a syntax error throws DecodeError with its position. In
  // text order, objects are then read member by member as the text has them
  // (a decoder's failures carry their position); otherwise as a parsed value
  // reads them (TextDoc::strict).
  static Document from_text(std::string text, bool text_order = true);
  // JSON null: a document with nothing in it.
  static Document null();

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const;
  operator Value() const { return root(); }  // NOLINT: a document is its root value

 private:
  struct Owned;
  explicit Document(std::unique_ptr<Owned> owned);
  std::unique_ptr<Owned> owned_;
};

// Writes the value as JSON text as nlohmann's dump(indent) writes the parsed
// value (members in ascending byte order, a repeated member once with its last
// value; indent -1 is one line), handing it to `write` in pieces: nothing of
// it is held whole. A value hidden everywhere (hiding::hide_everywhere) is
// looked for in the text of each string, keys included, and stands there as
// "[hidden]": the text written is JSON whenever the value was.
void write_json(const Value& value, int indent, const std::function<void(std::string_view)>& write);
// The value written so to standard output with a line feed after it (DEL and
// C1 controls escaped).
void print_json(const Value& value, int indent);

// A parsed value as one line of JSON text, as every request body is sent:
// members in ascending byte order, invalid UTF-8 replaced by U+FFFD.
std::string compact(const nlohmann::json& value);
// Appends the bytes as the inside of a JSON string, escaped as `compact`
// escapes them: quotation mark, backslash and C0 controls, nothing else.
void append_escaped(std::string& out, std::string_view bytes);

// ---- Reading checked text ------------------------------------------------------------

enum class Kind { Null, Boolean, Signed, Unsigned, Float, String, Array, Object };

// "{found}" of the decode messages: null, boolean `true`, integer `-3`,
// floating point `2.5`, string "a\"b", sequence, map.
std::string found_text(Kind kind, bool b, std::int64_t i, std::uint64_t u, double f,
                       std::string_view s);
// A float as the messages write it: shortest round-trip digits in positional
// notation, with ".0" when it has no fraction (2.5, 5.0, -0.0, 0.0001).
std::string float_text(double f);

// JSON text that has been checked whole: the text views below read it without
// checking it again. `strict` is the reading in text order (members in the
// text's order, failures with their position); otherwise it reads as the
// parsed value would (members in ascending byte order, the last of a repeated
// member, failures without a position).
struct TextDoc {
  std::string_view text;
  bool strict = true;
};

// Checks JSON text whole (nesting at most 128 deep; string contents must be
// UTF-8) without building anything. A syntax error throws DecodeError with the
// reader's message and position, such as "expected `:` at line 1 column 10" or
// "EOF while parsing a list at line 3 column 0".
void check_text(std::string_view text);
// " at line {l} column {c}" for a byte offset of the text.
std::string position_suffix(std::string_view text, std::size_t offset);
// Decodes a string of checked text (from its opening to its closing quotation
// mark) where it stands: its characters are written over its own first bytes,
// which the result views. Takes no memory.
std::string_view decode_in_place(std::span<char> string_text);

// Steps of the reading of checked text.
std::size_t skip_ws(std::string_view text, std::size_t i);
// Just past the value that starts at `at`.
std::size_t value_end(std::string_view text, std::size_t at);
// In an array of checked text, after an element that ends at `end`: where the
// next element starts, or, when the array closes there, npos with `close`
// set to its closing bracket.
inline std::size_t next_element(std::string_view text, std::size_t end, std::size_t& close) {
  const std::size_t i = skip_ws(text, end);
  if (text[i] != ',') {
    close = i;
    return std::string_view::npos;
  }
  return skip_ws(text, i + 1);
}

// A member of an object of checked text, as the parsed-value reading lists them.
struct MemberAt {
  std::string key;
  std::size_t key_end = 0;
  std::size_t value_at = 0;
};
// The members of the object at `at` that `wanted` accepts, in ascending byte
// order of their keys, a repeated key once, at its last occurrence; `end` is
// set just past the object.
std::vector<MemberAt> members_by_name(std::string_view text, std::size_t at,
                                      const std::function<bool(std::string_view)>& wanted,
                                      std::size_t& end);
// Where a member's key (its opening quotation mark) and value start.
struct MemberPlace {
  std::uint32_t key_at;
  std::uint32_t value_at;
};
// All members of the object at `at`, as members_by_name orders them, for a
// text shorter than 4 GiB.
std::vector<MemberPlace> member_places_by_name(std::string_view text, std::size_t at);
// Appends the character of the escape at `at` (its backslash; a pair of \u
// escapes is one character) to out; returns the position just past it.
std::size_t decode_escape(std::string_view text, std::size_t at, std::string& out);
// Reads the key of the member starting at `i` (its quotation mark) into key;
// returns the position of the member's value.
std::size_t read_key(std::string_view text, std::size_t i, std::string& key, std::size_t& key_end);

// A value of checked text, seen through a decoder's eyes. Scalars are read
// when the view is made; an array's or object's contents only as they are
// asked for.
class TextView {
 public:
  TextView(const TextDoc& doc, std::size_t at);
  Kind kind() const { return kind_; }
  bool boolean() const { return boolean_; }
  std::int64_t signed_value() const { return signed_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  double float_value() const { return float_; }
  std::string string() const;

  // Calls f(index, element) for every element; returns their number.
  template <class F>
  std::size_t each_item(F&& f) const {
    const std::string_view s = doc_->text;
    std::size_t close = skip_ws(s, at_ + 1);
    std::size_t n = 0;
    std::size_t i = s[close] == ']' ? std::string_view::npos : close;
    while (i != std::string_view::npos) {
      TextView item(*doc_, i);
      f(n, item);
      ++n;
      i = next_element(s, item.end(), close);
    }
    end_ = close + 1;
    return n;
  }

  // Calls f(key, value, key_end) for every member `wanted(key)` accepts: in
  // the text's order when strict, else as members_by_name lists them.
  template <class F, class W>
  void each_member(F&& f, W&& wanted) const {
    const std::string_view s = doc_->text;
    if (!doc_->strict) {
      for (const MemberAt& m : members_by_name(s, at_, wanted, end_)) {
        f(m.key, TextView(*doc_, m.value_at), m.key_end);
      }
      return;
    }
    std::size_t i = skip_ws(s, at_ + 1);
    if (s[i] != '}') {
      std::string key;
      while (true) {
        std::size_t key_end = 0;
        const std::size_t value_at = read_key(s, i, key, key_end);
        TextView value(*doc_, value_at);
        if (wanted(std::string_view(key))) f(key, value, key_end);
        i = skip_ws(s, value.end());
        if (s[i] != ',') break;
        i = skip_ws(s, i + 1);
      }
    }
    end_ = i + 1;
  }

  nlohmann::json to_json() const;
  std::string found() const;
  [[noreturn]] void fail(std::string message) const { fail_at(std::move(message), offset_); }
  [[noreturn]] void fail_at(std::string message, std::size_t offset) const;
  [[noreturn]] void fail_end(std::string message) const { fail_at(std::move(message), end()); }

  // Just past the value.
  std::size_t end() const {
    if (end_ == 0) end_ = value_end(doc_->text, at_);
    return end_;
  }
  Value value() const { return value_at(*doc_, at_); }
  const TextDoc& doc() const { return *doc_; }
  std::size_t at() const { return at_; }

 private:
  const TextDoc* doc_;
  std::size_t at_;
  std::size_t offset_ = 0;  // just past the value's first token, where its failures point
  mutable std::size_t end_ = 0;
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
};

struct ValueAccess {
  static TextView view(const Value& v) { return TextView(*v.doc_, v.at_); }
};

}  // namespace quarn::json
