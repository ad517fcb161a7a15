// The one reader of JSON text. check_text reads a text whole with every check
// and builds nothing; the text views then read values out of the checked text
// where they stand, so a value that is not asked for costs no memory, however
// large. Syntax errors carry the reader's message and position, e.g.
// "trailing comma at line 1 column 15".
//
// Positions count lines from 1 and columns in bytes from 0: an error about a
// character already read is placed just past it, an error about the next,
// unread character just past that one (so "{} x" fails with "trailing
// characters at line 1 column 4"), and the end of the text is its own length.

#include "json/text.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "utf8/utf8.hpp"

namespace quarn::json {

namespace {

constexpr std::size_t kMaxDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a well-formed JSON number too large or too small for a double: true when
// its magnitude is below one (it then reads as zero), false when above.
bool underflows(std::string_view number) {
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = number.substr(e + 1);
    bool negative = false;
    if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
      negative = exp_text.front() == '-';
      exp_text.remove_prefix(1);
    }
    for (char c : exp_text) {
      if (exponent < LLONG_MAX / 100) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The power of ten of the first significant digit.
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::size_t first = whole.find_first_not_of('0');
  long long magnitude;
  if (first != std::string_view::npos) {
    magnitude = static_cast<long long>(whole.size() - first) - 1;
  } else {
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    const std::size_t nonzero = fraction.find_first_not_of('0');
    magnitude = -static_cast<long long>(nonzero == std::string_view::npos ? 0 : nonzero) - 1;
  }
  return magnitude + exponent < 0;
}

// Whether an integer's text (an optional minus sign, then digits) reads as a
// 64-bit integer: unsigned, or signed when it has a minus sign.
bool fits_integer(std::string_view number) {
  const char* const b = number.data();
  const char* const e = b + number.size();
  if (!number.empty() && number.front() == '-') {
    std::int64_t v = 0;
    return std::from_chars(b, e, v).ec == std::errc();
  }
  std::uint64_t v = 0;
  return std::from_chars(b, e, v).ec == std::errc();
}

class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  void check_document() {
    skip_ws();
    read_value();
    skip_ws();
    if (!at_end()) peek_fail("trailing characters");
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // An error about the last character read.
  [[noreturn]] void fail(const std::string& message) const {
    throw DecodeError(message + position_suffix(s_, i_));
  }
  // An error about the next, unread character (or the end of the text).
  [[noreturn]] void peek_fail(const std::string& message) const {
    throw DecodeError(message + position_suffix(s_, at_end() ? i_ : i_ + 1));
  }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  // At the value's first character, white space already skipped.
  void read_value() {
    if (at_end()) peek_fail("EOF while parsing a value");
    switch (peek()) {
      case 'n': read_literal("null"); break;
      case 't': read_literal("true"); break;
      case 'f': read_literal("false"); break;
      case '"':
        ++i_;
        read_string();
        break;
      case '[':
        open();
        read_array();
        --depth_;
        break;
      case '{':
        open();
        read_object();
        --depth_;
        break;
      default:
        if (peek() == '-' || is_digit(peek())) {
          read_number();
          break;
        }
        peek_fail("expected value");
    }
  }

  void open() {
    if (depth_ >= kMaxDepth) peek_fail("recursion limit exceeded");
    ++depth_;
    ++i_;
  }

  // After the opening bracket; consumes the closing one.
  void read_array() {
    skip_ws();
    if (at_end()) peek_fail("EOF while parsing a list");
    if (peek() != ']') {
      while (true) {
        read_value();
        skip_ws();
        if (at_end()) peek_fail("EOF while parsing a list");
        if (peek() == ',') {
          ++i_;
          skip_ws();
          if (at_end()) peek_fail("EOF while parsing a value");
          if (peek() == ']') peek_fail("trailing comma");
          continue;
        }
        if (peek() == ']') break;
        peek_fail("expected `,` or `]`");
      }
    }
    ++i_;
  }

  // After the opening brace; consumes the closing one.
  void read_object() {
    skip_ws();
    if (at_end()) peek_fail("EOF while parsing an object");
    if (peek() != '}') {
      while (true) {
        if (peek() != '"') peek_fail("key must be a string");
        ++i_;
        read_string();
        skip_ws();
        if (at_end()) peek_fail("EOF while parsing an object");
        if (peek() != ':') peek_fail("expected `:`");
        ++i_;
        skip_ws();
        read_value();
        skip_ws();
        if (at_end()) peek_fail("EOF while parsing an object");
        if (peek() == ',') {
          ++i_;
          skip_ws();
          if (at_end()) peek_fail("EOF while parsing a value");
          if (peek() == '}') peek_fail("trailing comma");
          continue;
        }
        if (peek() == '}') break;
        peek_fail("expected `,` or `}`");
      }
    }
    ++i_;
  }

  void read_literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) fail("EOF while parsing a value");
      const char c = s_[i_++];
      if (c != expected) fail("expected ident");
    }
  }

  // Integers are Unsigned, or Signed when they have a minus sign; a fraction, an
  // exponent or a value beyond 64 bits makes a Float.
  void read_number() {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) fail("EOF while parsing a value");
    const char first = s_[i_++];
    if (first == '0') {
      if (!at_end() && is_digit(peek())) peek_fail("invalid number");
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(peek())) ++i_;
    } else {
      fail("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) peek_fail("EOF while parsing a value");
      if (!is_digit(peek())) peek_fail("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) fail("EOF while parsing a value");
      if (!is_digit(s_[i_++])) fail("invalid number");
      while (!at_end() && is_digit(peek())) ++i_;
    }

    if (!is_float && fits_integer(s_.substr(start, i_ - start))) return;
    double value = 0;
    const std::errc ec = std::from_chars(s_.data() + start, s_.data() + i_, value).ec;
    if (ec == std::errc::result_out_of_range) {
      if (!underflows(s_.substr(start, i_ - start))) fail("number out of range");
    } else if (ec != std::errc()) {
      fail("invalid number");
    }
  }

  unsigned read_hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      fail("EOF while parsing a string");
    }
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = utf8::hex_digit(s_[i_++]);
      if (d < 0) fail("invalid escape");
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  // After the backslash; checks the escape.
  void read_escape() {
    if (at_end()) fail("EOF while parsing a string");
    const char e = s_[i_++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return;
      case 'u': break;
      default: fail("invalid escape");
    }
    unsigned cp = read_hex4();
    // A trailing surrogate with no leading one before it: the message names the
    // pair's missing half the way the reader always has.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (at_end()) fail("EOF while parsing a string");
      if (peek() != '\\') fail("unexpected end of hex escape");
      ++i_;
      if (at_end()) fail("EOF while parsing a string");
      if (peek() != 'u') fail("unexpected end of hex escape");
      ++i_;
      const unsigned low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
    }
  }

  // After the opening quotation mark; consumes the closing one. The text's own
  // bytes must be UTF-8, judged once the string is complete. Every escape
  // stands for a whole character, so the string is UTF-8 exactly when each run
  // of bytes between escapes is.
  void read_string() {
    std::size_t start = i_;
    bool valid = true;
    while (true) {
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (at_end()) fail("EOF while parsing a string");
      valid = valid && utf8::is_valid(s_.substr(start, i_ - start));
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
      read_escape();
      start = i_;
    }
    if (!valid) fail("invalid unicode code point");
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;

};

}  // namespace

std::string position_suffix(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

void check_text(std::string_view text) { TextReader(text).check_document(); }

// ---- Message pieces ----------------------------------------------------------------

std::string float_text(double f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX"
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  if (sci == "inf" || sci == "nan") return out + std::string(sci);
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The value is 0.{digits} x 10^(exponent + 1).
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// Double quotes, backslashes and control characters (C0, DEL and C1, as
// utf8::control_length tells them) escaped with a backslash, as a debug
// rendering of the text shows them.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    const std::size_t control = utf8::control_length(s, i);
    if (control == 0) {
      out += static_cast<char>(c);
      continue;
    }
    const auto code = static_cast<unsigned char>(s[i + control - 1]);
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
    i += control - 1;
  }
  out += '"';
  return out;
}

}  // namespace

std::string found_text(Kind kind, bool b, std::int64_t i, std::uint64_t u, double f,
                       std::string_view s) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return b ? "boolean `true`" : "boolean `false`";
    case Kind::Signed: return "integer `" + std::to_string(i) + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
    case Kind::Float: return "floating point `" + float_text(f) + "`";
    case Kind::String: return "string " + quoted(s);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

// ---- Reading checked text ------------------------------------------------------------

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Just past the closing quotation mark of the string whose contents start at i.
std::size_t string_end(std::string_view s, std::size_t i) {
  while (true) {
    const std::size_t stop = s.find_first_of("\"\\", i);
    if (s[stop] == '"') return stop + 1;
    i = stop + 2;  // an escape: \uXXXX's hex digits hold no quotation mark or backslash
  }
}

unsigned hex4(std::string_view s, std::size_t i) {
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) v = v * 16 + static_cast<unsigned>(utf8::hex_digit(s[k]));
  return v;
}

// Appends the contents of the string whose contents start at i, escapes
// decoded; returns the position just past its closing quotation mark.
std::size_t append_string(std::string_view s, std::size_t i, std::string& out) {
  while (true) {
    const std::size_t stop = s.find_first_of("\"\\", i);
    out.append(s.substr(i, stop - i));
    if (s[stop] == '"') return stop + 1;
    const char e = s[stop + 1];
    i = stop + 2;
    switch (e) {
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: out += e; continue;  // " \ /
    }
    unsigned cp = hex4(s, i);
    i += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(s, i + 2) - 0xDC00);
      i += 6;
    }
    utf8::append(out, static_cast<char32_t>(cp));
  }
}

}  // namespace

std::size_t decode_escape(std::string_view s, std::size_t at, std::string& out) {
  std::size_t length = 2;
  if (s[at + 1] == 'u') {
    const unsigned unit = hex4(s, at + 2);
    length = unit >= 0xD800 && unit <= 0xDBFF ? 12 : 6;
  }
  append_string(std::string(s.substr(at, length)) + '"', 0, out);
  return at + length;
}

std::size_t skip_ws(std::string_view text, std::size_t i) {
  while (i < text.size() && is_ws(text[i])) ++i;
  return i;
}

std::size_t value_end(std::string_view s, std::size_t at) {
  const char first = s[at];
  if (first == '"') return string_end(s, at + 1);
  if (first != '[' && first != '{') {
    std::size_t i = at + 1;
    while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
    return i;
  }
  // Brackets are counted; strings are stepped over whole.
  std::size_t depth = 0;
  std::size_t i = at;
  while (true) {
    const std::size_t stop = s.find_first_of("\"[]{}", i);
    const char c = s[stop];
    if (c == '"') {
      i = string_end(s, stop + 1);
      continue;
    }
    i = stop + 1;
    if (c == '[' || c == '{') {
      ++depth;
    } else if (--depth == 0) {
      return i;
    }
  }
}

std::size_t read_key(std::string_view s, std::size_t i, std::string& key, std::size_t& key_end) {
  key.clear();
  key_end = append_string(s, i + 1, key);
  return skip_ws(s, skip_ws(s, key_end) + 1);  // past the colon
}

std::vector<MemberAt> members_by_name(std::string_view s, std::size_t at,
                                      const std::function<bool(std::string_view)>& wanted,
                                      std::size_t& end) {
  std::vector<MemberAt> members;
  std::size_t i = skip_ws(s, at + 1);
  if (s[i] != '}') {
    std::string key;
    while (true) {
      std::size_t key_end = 0;
      const std::size_t value_at = read_key(s, i, key, key_end);
      if (wanted(key)) members.push_back(MemberAt{key, key_end, value_at});
      i = skip_ws(s, value_end(s, value_at));
      if (s[i] != ',') break;
      i = skip_ws(s, i + 1);
    }
  }
  end = i + 1;
  // Ascending byte order; of a repeated key the last one stays.
  std::stable_sort(members.begin(), members.end(), [](const MemberAt& a, const MemberAt& b) {
    return std::string_view(a.key) < std::string_view(b.key);
  });
  std::vector<MemberAt> kept;
  kept.reserve(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (k + 1 < members.size() && members[k + 1].key == members[k].key) continue;
    kept.push_back(std::move(members[k]));
  }
  return kept;
}

namespace {

// Orders two keys of the text by their contents, escapes decoded.
bool key_less(std::string_view s, std::size_t a, std::size_t b) {
  const std::size_t a_end = string_end(s, a + 1) - 1;
  const std::size_t b_end = string_end(s, b + 1) - 1;
  const std::string_view raw_a = s.substr(a + 1, a_end - a - 1);
  const std::string_view raw_b = s.substr(b + 1, b_end - b - 1);
  if (raw_a.find('\\') == std::string_view::npos && raw_b.find('\\') == std::string_view::npos) {
    return raw_a < raw_b;
  }
  std::string key_a;
  std::string key_b;
  append_string(s, a + 1, key_a);
  append_string(s, b + 1, key_b);
  return key_a < key_b;
}

}  // namespace

std::vector<MemberPlace> member_places_by_name(std::string_view s, std::size_t at) {
  std::vector<MemberPlace> members;
  std::size_t i = skip_ws(s, at + 1);
  if (s[i] != '}') {
    while (true) {
      const std::size_t colon = skip_ws(s, string_end(s, i + 1));
      const std::size_t value_at = skip_ws(s, colon + 1);
      members.push_back(MemberPlace{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(value_at)});
      i = skip_ws(s, value_end(s, value_at));
      if (s[i] != ',') break;
      i = skip_ws(s, i + 1);
    }
  }
  std::stable_sort(members.begin(), members.end(), [s](const MemberPlace& a, const MemberPlace& b) {
    return key_less(s, a.key_at, b.key_at);
  });
  // Of a run of equal keys the last stays.
  std::size_t kept = 0;
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (k + 1 < members.size() && !key_less(s, members[k].key_at, members[k + 1].key_at)) continue;
    members[kept++] = members[k];
  }
  members.resize(kept);
  return members;
}

TextView::TextView(const TextDoc& doc, std::size_t at) : doc_(&doc), at_(at) {
  const std::string_view s = doc.text;
  switch (s[at]) {
    case 'n': kind_ = Kind::Null; offset_ = end_ = at + 4; return;
    case 't': kind_ = Kind::Boolean; boolean_ = true; offset_ = end_ = at + 4; return;
    case 'f': kind_ = Kind::Boolean; offset_ = end_ = at + 5; return;
    case '"': kind_ = Kind::String; offset_ = end_ = string_end(s, at + 1); return;
    case '[': kind_ = Kind::Array; offset_ = at + 1; return;
    case '{': kind_ = Kind::Object; offset_ = at + 1; return;
    default: break;
  }
  offset_ = end_ = value_end(s, at);
  const std::string_view number = s.substr(at, end_ - at);
  const char* const b = number.data();
  const char* const e = b + number.size();
  if (number.find_first_of(".eE") == std::string_view::npos) {
    if (number.front() == '-') {
      if (std::from_chars(b, e, signed_).ec == std::errc()) {
        kind_ = Kind::Signed;
        return;
      }
    } else if (std::from_chars(b, e, unsigned_).ec == std::errc()) {
      kind_ = Kind::Unsigned;
      return;
    }
  }
  kind_ = Kind::Float;
  if (std::from_chars(b, e, float_).ec != std::errc()) {
    // Checked text: only a magnitude too small for a double gets here.
    float_ = number.front() == '-' ? -0.0 : 0.0;
  }
}

std::string TextView::string() const {
  std::string out;
  append_string(doc_->text, at_ + 1, out);
  return out;
}

std::string TextView::found() const {
  if (kind_ == Kind::String) return found_text(kind_, false, 0, 0, 0, string());
  return found_text(kind_, boolean_, signed_, unsigned_, float_, {});
}

void TextView::fail_at(std::string message, std::size_t offset) const {
  if (!doc_->strict) throw DecodeError(std::move(message));
  throw DecodeError(message + position_suffix(doc_->text, offset));
}

nlohmann::json TextView::to_json() const {
  using nlohmann::json;
  switch (kind_) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return boolean_;
    case Kind::Signed: return signed_;
    case Kind::Unsigned: return unsigned_;
    case Kind::Float: return float_;
    case Kind::String: return string();
    case Kind::Array: {
      json out = json::array();
      each_item([&](std::size_t, const TextView& item) { out.push_back(item.to_json()); });
      return out;
    }
    case Kind::Object: {
      json out = json::object();
      each_member([&](const std::string& key, const TextView& value,
                      std::size_t) { out[key] = value.to_json(); },
                  [](std::string_view) { return true; });
      return out;
    }
  }
  return nullptr;
}

std::string_view decode_in_place(std::span<char> string_text) {
  // Checked text: every escape stands for no more bytes than it takes, so the
  // characters written never overtake the text still to be read.
  const std::string_view s(string_text.data(), string_text.size());
  char* const to = string_text.data();
  std::size_t written = 0;
  std::size_t i = 1;
  std::string character;
  while (true) {
    const std::size_t stop = s.find_first_of("\"\\", i);
    std::memmove(to + written, s.data() + i, stop - i);
    written += stop - i;
    if (s[stop] == '"') return {to, written};
    character.clear();
    i = decode_escape(s, stop, character);
    std::memcpy(to + written, character.data(), character.size());
    written += character.size();
  }
}

Value value_at(const TextDoc& doc, std::size_t at) {
  Value v;
  v.doc_ = &doc;
  v.at_ = at;
  return v;
}

}  // namespace quarn::json
