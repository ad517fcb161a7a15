// Documents kept as their text: the client's check of a reply body, the places
// in a document, and writing a value back out as JSON.

#include <nlohmann/json.hpp>

#include "hiding/hiding.hpp"
#include "json/text.hpp"
#include "output/output.hpp"
#include "utf8/utf8.hpp"

namespace quarn::json {

namespace {

// Nesting is bounded before anything else looks at a reply: values deeper
// than this would make recursive use of them exhaust the stack. Brackets
// outside strings are counted, so text that is not JSON may fail here too.
void check_depth(std::string_view body) {
  constexpr std::size_t kMaxDepth = 128;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        throw ApiError::http("error decoding response body: recursion limit exceeded");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

// nlohmann's reader run for its verdict alone: nothing is built.
class Verdict : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    message = e.what();
    return false;
  }
  std::string message;
};

// The text without nlohmann's "[json.exception.{kind}.{id}] " in front.
std::string without_exception_name(std::string text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

struct Document::Owned {
  std::string text;
  TextDoc doc;
};

Document::Document(std::unique_ptr<Owned> owned) : owned_(std::move(owned)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::from_body(std::string body) {
  check_depth(body);
  std::string_view text = body;
  // nlohmann's reader, whose verdict and messages a reply has always had,
  // steps over a byte order mark at the start.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  try {
    // Both readers accept the same texts; ours builds nothing on the way.
    check_text(text);
  } catch (const DecodeError& ours) {
    Verdict verdict;
    const bool read = nlohmann::json::sax_parse(body, &verdict);
    throw ApiError::http("error decoding response body: " +
                         (read ? ours.text()
                               : utf8::lossy(without_exception_name(verdict.message))));
  }
  const std::size_t skipped = static_cast<std::size_t>(text.data() - body.data());
  auto owned = std::make_unique<Owned>();
  owned->text = std::move(body);
  text = std::string_view(owned->text).substr(skipped);
  owned->doc = TextDoc{text, false};
  return Document(std::move(owned));
}

Document Document::from_text(std::string text, bool text_order) {
  check_text(text);
  auto owned = std::make_unique<Owned>();
  owned->text = std::move(text);
  owned->doc = TextDoc{owned->text, text_order};
  return Document(std::move(owned));
}

Document Document::null() { return from_text("null"); }

Value Document::root() const {
  return value_at(owned_->doc, skip_ws(owned_->doc.text, 0));
}

namespace {

TextView view(const Value& v) { return ValueAccess::view(v); }

}  // namespace

bool Value::is_array() const { return view(*this).kind() == Kind::Array; }
bool Value::is_object() const { return view(*this).kind() == Kind::Object; }

std::size_t Value::size() const {
  const TextView v = view(*this);
  if (v.kind() == Kind::Array) return v.each_item([](std::size_t, const TextView&) {});
  if (v.kind() != Kind::Object) return 0;
  std::size_t n = 0;
  // Counted in the text, repeats included.
  const std::string_view s = doc_->text;
  std::size_t i = skip_ws(s, at_ + 1);
  if (s[i] == '}') return 0;
  std::string key;
  while (true) {
    ++n;
    std::size_t key_end = 0;
    const std::size_t value_at = read_key(s, i, key, key_end);
    i = skip_ws(s, value_end(s, value_at));
    if (s[i] != ',') return n;
    i = skip_ws(s, i + 1);
  }
}

// ---- Writing a value back out ----------------------------------------------------------

namespace {

// Collects what is written into pieces of about this size.
constexpr std::size_t kPiece = 64 << 10;

class JsonWriter {
 public:
  JsonWriter(int indent, const std::function<void(std::string_view)>& write)
      : indent_(indent), write_(write) {}

  void value(const TextView& v, std::size_t depth) {
    switch (v.kind()) {
      case Kind::Null: put("null"); break;
      case Kind::Boolean: put(v.boolean() ? "true" : "false"); break;
      case Kind::Signed: put(std::to_string(v.signed_value())); break;
      case Kind::Unsigned: put(std::to_string(v.unsigned_value())); break;
      case Kind::Float: put(compact(nlohmann::json(v.float_value()))); break;
      case Kind::String: string_at(v.doc().text, v.at()); break;
      case Kind::Array: array(v, depth); break;
      case Kind::Object: object(v, depth); break;
    }
  }

  void flush() {
    if (!buffer_.empty()) write_(buffer_);
    buffer_.clear();
  }

 private:
  void put(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kPiece) flush();
  }

  // Bytes of a string as they are, in pieces cut only between characters.
  void run(std::string_view bytes) {
    while (buffer_.size() + bytes.size() > kPiece) {
      std::size_t cut = kPiece > buffer_.size() ? kPiece - buffer_.size() : 0;
      while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
      buffer_.append(bytes.substr(0, cut));
      bytes.remove_prefix(cut);
      flush();
    }
    buffer_.append(bytes);
  }

  // Text of a string written in nlohmann's form: quotation mark, backslash
  // and C0 controls escaped, nothing else.
  void text(std::string_view t) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      run(t.substr(plain, i - plain));
      escaped_.clear();
      append_escaped(escaped_, t.substr(i, 1));
      put(escaped_);
      plain = i + 1;
    }
    run(t.substr(plain));
  }

  // The string whose opening quotation mark is at `at` in the checked text,
  // written as nlohmann writes its value, without ever holding it whole: its
  // text decoded (runs of plain bytes as they are, each escape as its
  // character, short runs and characters gathered up to 4 KiB) and looked
  // through for the values never shown, which stand as kHidden
  // (hiding::Stream, whatever the pieces), then written as text(). So a
  // value is found however the reply spelled it, and kHidden stands inside
  // the string it was in.
  void string_at(std::string_view s, std::size_t at) {
    constexpr std::size_t kGathered = 4 << 10;
    put("\"");
    std::size_t i = at + 1;
    while (true) {
      const std::size_t stop = s.find_first_of("\"\\", i);
      const std::string_view plain = s.substr(i, stop - i);
      if (plain.size() >= kGathered) {
        hand_on_gathered();
        hidden_.add(plain);
      } else {
        gathered_ += plain;
      }
      if (s[stop] == '"') break;
      i = decode_escape(s, stop, gathered_);
      if (gathered_.size() >= kGathered) hand_on_gathered();
    }
    hand_on_gathered();
    hidden_.finish();
    put("\"");
  }

  void hand_on_gathered() {
    if (gathered_.empty()) return;
    hidden_.add(gathered_);
    gathered_.clear();
  }

  void line_break(std::size_t depth) {
    if (indent_ < 0) return;
    put("\n");
    put(std::string(depth * static_cast<std::size_t>(indent_), ' '));
  }

  void array(const TextView& v, std::size_t depth) {
    bool any = false;
    v.each_item([&](std::size_t, const TextView& item) {
      put(any ? "," : "[");
      any = true;
      line_break(depth + 1);
      value(item, depth + 1);
    });
    if (!any) {
      put("[]");
      return;
    }
    line_break(depth);
    put("]");
  }

  // Members in ascending byte order of their keys, a repeated key once with
  // its last value. Only the places of keys and values are held meanwhile.
  void object(const TextView& v, std::size_t depth) {
    const std::string_view s = v.doc().text;
    const std::vector<MemberPlace> members = member_places_by_name(s, v.at());
    if (members.empty()) {
      put("{}");
      return;
    }
    put("{");
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k > 0) put(",");
      line_break(depth + 1);
      string_at(s, members[k].key_at);
      put(indent_ < 0 ? ":" : ": ");
      value(TextView(v.doc(), members[k].value_at), depth + 1);
    }
    line_break(depth);
    put("}");
  }

  int indent_;
  const std::function<void(std::string_view)>& write_;
  std::string buffer_;
  std::string gathered_;  // decoded text of a string, not yet handed on
  std::string escaped_;   // one escaped character of a string
  hiding::Stream hidden_{[this](std::string_view t) { text(t); }};
};

}  // namespace

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_escaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(escaped, sizeof escaped);
        } else {
          out += ch;
        }
    }
  }
}

void write_json(const Value& value, int indent, const std::function<void(std::string_view)>& write) {
  JsonWriter writer(indent, write);
  writer.value(view(value), 0);
  writer.flush();
}

void print_json(const Value& value, int indent) {
  // Pieces end between characters, never inside one.
  write_json(value, indent, [](std::string_view piece) { output::print(output::escape_json_controls(piece)); });
  output::print("\n");
}

}  // namespace quarn::json
