/*
 * Looks values up in a reply's text by scanning it with the json helpers rather than building a
 * tree. member walks an object's keys and keeps the last match. pointer splits a JSON Pointer into
 * tokens and steps through members and array elements with them. first_present and pick try
 * candidates in order, and the as_* reads turn a found value into a typed one or nothing. The two
 * warning helpers pass their message through output::safe before output::warn prints it.
 */
#include "record/record.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "output/output.hpp"

namespace quarn::record {

namespace detail {

void warn_unreadable_list(const DecodeError& e) {
  output::warn("Unreadable list in the server's reply: " + output::safe(e.text()));
}

void warn_unreadable_reply(std::string_view message) {
  output::warn("Could not read the server's reply: " + output::safe(message));
}

}  // namespace detail

namespace {

using json::Kind;
using json::TextView;

TextView view(const json::Value& v) { return json::ValueAccess::view(v); }

}  // namespace

// ---- Looking values up in a reply's text ----------------------------------------------

std::optional<json::Value> member(const json::Value& value, std::string_view name) {
  const TextView v = view(value);
  if (v.kind() != Kind::Object) return std::nullopt;
  // The last occurrence, as a parsed value keeps it; nothing else is kept.
  const std::string_view s = v.doc().text;
  // at() is the opening brace, so scanning starts just past it; a '}' as the first non-space
  // character means an empty object.
  std::size_t i = json::skip_ws(s, v.at() + 1);
  if (s[i] == '}') return std::nullopt;
  std::optional<json::Value> found;
  std::string key;
  // Each pass reads one key, notes its value's place when the key matches, then skips the value; a
  // later match overwrites found, so in {"a":1,"a":2} member(v, "a") gives the 2. The loop returns
  // at the first character after a value that is not a comma.
  while (true) {
    std::size_t key_end = 0;
    const std::size_t value_at = json::read_key(s, i, key, key_end);
    if (key == name) found = json::value_at(v.doc(), value_at);
    i = json::skip_ws(s, json::value_end(s, value_at));
    if (s[i] != ',') return found;
    i = json::skip_ws(s, i + 1);
  }
}

namespace {

// An array index as a JSON Pointer writes it: "0", or digits without a
// leading zero.
std::optional<std::size_t> pointer_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  std::size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checking before multiplying keeps n * 10 + 9 within size_t, so an index too large to hold
    // gives nothing instead of wrapping.
    if (n > (std::numeric_limits<std::size_t>::max() - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<json::Value> pointer(const json::Value& value, std::string_view json_pointer) {
  if (json_pointer.empty()) return value;
  if (json_pointer.front() != '/') return std::nullopt;
  json::Value at = value;
  std::size_t i = 1;
  while (true) {
    // A token runs to the next '/' or the pointer's end: "/a/0" gives "a", then "0"; "/" gives one
    // empty token, looked up as an empty member name.
    const std::size_t slash = std::min(json_pointer.find('/', i), json_pointer.size());
    const std::string_view raw = json_pointer.substr(i, slash - i);
    std::string token;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '~') {
        token += raw[k];
        continue;
      }
      // Escapes are undone left to right, so "~01" becomes "~1", not "/"; a '~' that ends the
      // token or is followed by anything but 0 or 1 makes the pointer malformed.
      if (k + 1 >= raw.size() || (raw[k + 1] != '0' && raw[k + 1] != '1')) return std::nullopt;
      token += raw[k + 1] == '0' ? '~' : '/';
      ++k;
    }
    const TextView v = view(at);
    if (v.kind() == Kind::Object) {
      std::optional<json::Value> next = member(at, token);
      if (!next) return std::nullopt;
      at = *next;
    } else if (v.kind() == Kind::Array) {
      const std::optional<std::size_t> index = pointer_index(token);
      if (!index) return std::nullopt;
      std::optional<json::Value> next;
      // each_item visits every element even after the wanted index has been found.
      v.each_item([&](std::size_t n, const TextView& item) {
        if (n == *index) next = item.value();
      });
      if (!next) return std::nullopt;
      at = *next;
    } else {
      return std::nullopt;
    }
    // Only after the last token does the walk return the value it reached.
    if (slash == json_pointer.size()) return at;
    i = slash + 1;
  }
}

std::optional<json::Value> first_present(const json::Value& reply,
                                         std::span<const std::string_view> candidates) {
  for (std::string_view c : candidates) {
    // Only a leading '/' makes a candidate a pointer; an empty candidate is read as a member name.
    std::optional<json::Value> found =
        (!c.empty() && c.front() == '/') ? pointer(reply, c) : member(reply, c);
    if (found) return found;
  }
  return std::nullopt;
}

json::Value pick(const json::Value& reply, std::span<const std::string_view> candidates) {
  // When no candidate is present, the whole reply stands in.
  return first_present(reply, candidates).value_or(reply);
}

std::optional<std::string> as_string(const std::optional<json::Value>& value) {
  if (!value) return std::nullopt;
  const TextView v = view(*value);
  if (v.kind() != Kind::String) return std::nullopt;
  return v.string();
}

std::optional<std::uint64_t> as_u64(const std::optional<json::Value>& value) {
  if (!value) return std::nullopt;
  const TextView v = view(*value);
  if (v.kind() == Kind::Unsigned) return v.unsigned_value();
  // A negative Signed value gives nothing rather than wrapping into a large unsigned one.
  if (v.kind() == Kind::Signed && v.signed_value() >= 0) {
    return static_cast<std::uint64_t>(v.signed_value());
  }
  return std::nullopt;
}

std::optional<double> as_double(const std::optional<json::Value>& value) {
  if (!value) return std::nullopt;
  const TextView v = view(*value);
  switch (v.kind()) {
    case Kind::Float: return v.float_value();
    case Kind::Signed: return static_cast<double>(v.signed_value());
    case Kind::Unsigned: return static_cast<double>(v.unsigned_value());
    default: return std::nullopt;
  }
}

List<json::Value> elements(const json::Value& value) {
  // Anything but an array gives an empty list without a warning; an array is decoded as a List,
  // which checks each element first.
  if (!value.is_array()) return {};
  return decode<List<json::Value>>(value);
}

}  // namespace quarn::record
