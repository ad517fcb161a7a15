#include "record/record.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "output/output.hpp"

namespace quarn::record {

namespace detail {

void warn_unreadable_list(const DecodeError& e) {
  output::warn("Unreadable list in the server's reply: " + output::safe(e.what()));
}

void warn_unreadable_reply(std::string_view message) {
  output::warn("Could not read the server's reply: " + output::safe(message));
}

// ---- Parsed values -----------------------------------------------------------------

Kind JsonView::kind() const {
  switch (v_.type()) {
    case nlohmann::json::value_t::boolean: return Kind::Boolean;
    case nlohmann::json::value_t::number_integer: return Kind::Signed;
    case nlohmann::json::value_t::number_unsigned: return Kind::Unsigned;
    case nlohmann::json::value_t::number_float: return Kind::Float;
    case nlohmann::json::value_t::string: return Kind::String;
    case nlohmann::json::value_t::array: return Kind::Array;
    case nlohmann::json::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}

std::string JsonView::found() const {
  switch (kind()) {
    case Kind::Boolean: return json::found_text(Kind::Boolean, boolean(), 0, 0, 0, {});
    case Kind::Signed: return json::found_text(Kind::Signed, false, signed_value(), 0, 0, {});
    case Kind::Unsigned: return json::found_text(Kind::Unsigned, false, 0, unsigned_value(), 0, {});
    case Kind::Float: return json::found_text(Kind::Float, false, 0, 0, float_value(), {});
    case Kind::String: return json::found_text(Kind::String, false, 0, 0, 0, string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::Null: break;
  }
  return "null";
}

}  // namespace detail

// ---- Picking values out of a reply -------------------------------------------------

const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* pointer(const nlohmann::json& value, std::string_view json_pointer) {
  try {
    return &value.at(nlohmann::json::json_pointer(std::string(json_pointer)));
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

const nlohmann::json* first_present(const nlohmann::json& reply, std::span<const std::string_view> candidates) {
  for (std::string_view c : candidates) {
    const nlohmann::json* found = (!c.empty() && c.front() == '/') ? pointer(reply, c) : member(reply, c);
    if (found != nullptr) return found;
  }
  return nullptr;
}

const nlohmann::json& pick(const nlohmann::json& reply, std::span<const std::string_view> candidates) {
  const nlohmann::json* found = first_present(reply, candidates);
  return found != nullptr ? *found : reply;
}

std::optional<std::string> as_string(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> as_u64(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> as_bool(const nlohmann::json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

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
  std::size_t i = json::skip_ws(s, v.at() + 1);
  if (s[i] == '}') return std::nullopt;
  std::optional<json::Value> found;
  std::string key;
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
    const std::size_t slash = std::min(json_pointer.find('/', i), json_pointer.size());
    const std::string_view raw = json_pointer.substr(i, slash - i);
    std::string token;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '~') {
        token += raw[k];
        continue;
      }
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
      v.each_item([&](std::size_t n, const TextView& item) {
        if (n == *index) next = item.value();
      });
      if (!next) return std::nullopt;
      at = *next;
    } else {
      return std::nullopt;
    }
    if (slash == json_pointer.size()) return at;
    i = slash + 1;
  }
}

std::optional<json::Value> first_present(const json::Value& reply,
                                         std::span<const std::string_view> candidates) {
  for (std::string_view c : candidates) {
    std::optional<json::Value> found =
        (!c.empty() && c.front() == '/') ? pointer(reply, c) : member(reply, c);
    if (found) return found;
  }
  return std::nullopt;
}

json::Value pick(const json::Value& reply, std::span<const std::string_view> candidates) {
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
  if (v.kind() == Kind::Signed && v.signed_value() >= 0) {
    return static_cast<std::uint64_t>(v.signed_value());
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const std::optional<json::Value>& value) {
  if (!value) return std::nullopt;
  const TextView v = view(*value);
  if (v.kind() == Kind::Signed) return v.signed_value();
  if (v.kind() == Kind::Unsigned &&
      v.unsigned_value() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.unsigned_value());
  }
  return std::nullopt;
}

std::optional<bool> as_bool(const std::optional<json::Value>& value) {
  if (!value) return std::nullopt;
  const TextView v = view(*value);
  if (v.kind() != Kind::Boolean) return std::nullopt;
  return v.boolean();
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
  if (!value.is_array()) return {};
  return decode<List<json::Value>>(value);
}

}  // namespace quarn::record
