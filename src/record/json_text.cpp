// The one reader of JSON text: builds a TextNode tree that keeps the members
// and elements a Shape reads, in text order (repeats included), with the byte
// offsets the decoder reports positions from. Everything else is read with the
// same checks and the same messages but not kept: a skipped value costs no
// memory, however large. Syntax errors carry the reader's message and position, e.g.
// "trailing comma at line 1 column 15".
//
// Positions count lines from 1 and columns in bytes from 0: an error about a
// character already read is placed just past it, an error about the next,
// unread character just past that one (so "{} x" fails with "trailing
// characters at line 1 column 4"), and the end of the text is its own length.

#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>

#include "record/record.hpp"
#include "utf8/utf8.hpp"

namespace quarn::record::detail {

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

class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  TextNode read_document(const Shape& shape) {
    TextNode root;
    skip_ws();
    read_value(root, &shape);
    skip_ws();
    if (!at_end()) peek_fail("trailing characters");
    return root;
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

  // At the value's first character, white space already skipped. The value's
  // kind, scalar value and offsets always land in node; of an array or object
  // only what the shape reads is kept (nothing for a null shape).
  void read_value(TextNode& node, const Shape* shape) {
    if (at_end()) peek_fail("EOF while parsing a value");
    node.start = i_;
    switch (peek()) {
      case 'n':
        read_literal("null");
        node.kind = Kind::Null;
        break;
      case 't':
        read_literal("true");
        node.kind = Kind::Boolean;
        node.boolean = true;
        break;
      case 'f':
        read_literal("false");
        node.kind = Kind::Boolean;
        node.boolean = false;
        break;
      case '"':
        ++i_;
        node.kind = Kind::String;
        read_string(shape != nullptr && shape->kind != Shape::Kind::Place ? &node.string : nullptr);
        break;
      case '[':
        open();
        node.kind = Kind::Array;
        node.offset = i_;
        read_array(node, shape);
        --depth_;
        return;
      case '{':
        open();
        node.kind = Kind::Object;
        node.offset = i_;
        read_object(node, shape);
        --depth_;
        return;
      default:
        if (peek() == '-' || is_digit(peek())) {
          read_number(node);
          break;
        }
        peek_fail("expected value");
    }
    node.offset = i_;
  }

  void open() {
    if (depth_ >= kMaxDepth) peek_fail("recursion limit exceeded");
    ++depth_;
    ++i_;
  }

  // A value that is read but not kept.
  void skip_value() {
    TextNode scratch;
    read_value(scratch, nullptr);
  }

  // The shape an array element is read with: nullptr when it is not kept.
  static const Shape* item_shape(const Shape* shape, std::size_t index) {
    return shape != nullptr ? shape->item(index) : nullptr;
  }

  // After the opening bracket; consumes the closing one.
  void read_array(TextNode& node, const Shape* shape) {
    skip_ws();
    if (at_end()) peek_fail("EOF while parsing a list");
    if (peek() != ']') {
      while (true) {
        if (const Shape* wanted = item_shape(shape, node.item_count)) {
          node.items.emplace_back();
          read_value(node.items.back(), wanted);
        } else {
          skip_value();
        }
        ++node.item_count;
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
    node.end_offset = i_;
  }

  // After the opening brace; consumes the closing one.
  void read_object(TextNode& node, const Shape* shape) {
    skip_ws();
    if (at_end()) peek_fail("EOF while parsing an object");
    if (peek() != '}') {
      // Keys are only looked at where some member may be kept.
      const bool keyed = shape != nullptr && shape->kind != Shape::Kind::Scalar &&
                         shape->kind != Shape::Kind::List;
      std::string key;
      while (true) {
        if (peek() != '"') peek_fail("key must be a string");
        ++i_;
        key.clear();
        read_string(keyed ? &key : nullptr);
        const std::size_t key_end = i_;
        skip_ws();
        if (at_end()) peek_fail("EOF while parsing an object");
        if (peek() != ':') peek_fail("expected `:`");
        ++i_;
        skip_ws();
        if (const Shape* wanted = keyed ? shape->member(key) : nullptr) {
          TextMember& m = node.members.emplace_back();
          m.key = key;
          m.offset = key_end;
          read_value(m.value, wanted);
        } else {
          skip_value();
        }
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
    node.end_offset = i_;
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
  void read_number(TextNode& node) {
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

    const char* const b = s_.data() + start;
    const char* const e = s_.data() + i_;
    if (!is_float) {
      if (negative) {
        if (std::from_chars(b, e, node.signed_value).ec == std::errc()) {
          node.kind = Kind::Signed;
          return;
        }
      } else if (std::from_chars(b, e, node.unsigned_value).ec == std::errc()) {
        node.kind = Kind::Unsigned;
        return;
      }
    }
    node.kind = Kind::Float;
    const std::errc ec = std::from_chars(b, e, node.float_value).ec;
    if (ec == std::errc::result_out_of_range) {
      if (!underflows(s_.substr(start, i_ - start))) fail("number out of range");
      node.float_value = negative ? -0.0 : 0.0;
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
      const char c = s_[i_++];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid escape");
      }
      v = v * 16 + d;
    }
    return v;
  }

  // After the backslash; appends the character the escape stands for.
  void read_escape(std::string& out) {
    if (at_end()) fail("EOF while parsing a string");
    const char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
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
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, static_cast<char32_t>(cp));
  }

  // After the opening quotation mark; consumes the closing one, and appends the
  // string to out unless out is null. The text's own bytes must be UTF-8,
  // judged once the string is complete. Every escape stands for a whole
  // character, so the string is UTF-8 exactly when each run of bytes between
  // escapes is.
  void read_string(std::string* out) {
    std::size_t start = i_;
    bool valid = true;
    std::string discarded;  // where escapes go when the string is not kept
    while (true) {
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (at_end()) fail("EOF while parsing a string");
      const std::string_view run = s_.substr(start, i_ - start);
      valid = valid && utf8::is_valid(run);
      if (out != nullptr) out->append(run);
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
      discarded.clear();
      read_escape(out != nullptr ? *out : discarded);
      start = i_;
    }
    if (!valid) fail("invalid unicode code point");
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;

 public:
  // At the opening quotation mark of a string already read once: writes its
  // characters to `to`, which may be the string's own first bytes (no escape
  // stands for more bytes than it takes), and returns their number.
  std::size_t decode_string_to(char* to) {
    std::size_t written = 0;
    std::string character;
    ++i_;
    while (true) {
      const std::size_t start = i_;
      while (peek() != '"' && peek() != '\\') ++i_;
      std::memmove(to + written, s_.data() + start, i_ - start);
      written += i_ - start;
      if (s_[i_++] == '"') return written;
      character.clear();
      read_escape(character);
      std::memcpy(to + written, character.data(), character.size());
      written += character.size();
    }
  }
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

const Shape* Shape::member(std::string_view name) const {
  switch (kind) {
    case Kind::All: return this;
    case Kind::Map: return &element();
    case Kind::Record:
      for (const auto& [declared, get] : members) {
        if (declared == name) return &get();
      }
      return nullptr;
    case Kind::Scalar:
    case Kind::List:
    case Kind::Place: break;
  }
  return nullptr;
}

const Shape* Shape::item(std::size_t index) const {
  switch (kind) {
    case Kind::All: return this;
    case Kind::List: return &element();
    case Kind::Record: return index < fields.size() ? &fields[index]() : nullptr;
    case Kind::Scalar:
    case Kind::Map:
    case Kind::Place: break;
  }
  return nullptr;
}

std::string_view decode_in_place(std::span<char> string_text) {
  const std::size_t size =
      TextReader(std::string_view(string_text.data(), string_text.size())).decode_string_to(string_text.data());
  return {string_text.data(), size};
}

TextDocument parse_text(std::string_view text, const Shape& shape) {
  return TextDocument{text, TextReader(text).read_document(shape)};
}

nlohmann::json to_json(const TextNode& node) {
  using nlohmann::json;
  switch (node.kind) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return node.boolean;
    case Kind::Signed: return node.signed_value;
    case Kind::Unsigned: return node.unsigned_value;
    case Kind::Float: return node.float_value;
    case Kind::String: return node.string;
    case Kind::Array: {
      json out = json::array();
      for (const TextNode& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case Kind::Object: {
      json out = json::object();
      for (const TextMember& m : node.members) out[m.key] = to_json(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace quarn::record::detail
