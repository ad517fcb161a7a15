#include "record/record.hpp"

#include <charconv>
#include <cstdio>

#include "output/output.hpp"
#include "utf8/utf8.hpp"

namespace quarn::record {

using nlohmann::json;

namespace detail {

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

void warn_unreadable_list(const DecodeError& e) {
  output::warn("Unreadable list in the server's reply: " + output::safe(e.what()));
}

void warn_unreadable_reply(std::string_view message) {
  output::warn("Could not read the server's reply: " + output::safe(message));
}

// ---- Parsed values -----------------------------------------------------------------

Kind JsonView::kind() const {
  switch (v_.type()) {
    case json::value_t::boolean: return Kind::Boolean;
    case json::value_t::number_integer: return Kind::Signed;
    case json::value_t::number_unsigned: return Kind::Unsigned;
    case json::value_t::number_float: return Kind::Float;
    case json::value_t::string: return Kind::String;
    case json::value_t::array: return Kind::Array;
    case json::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}

std::string JsonView::found() const {
  switch (kind()) {
    case Kind::Boolean: return found_text(Kind::Boolean, boolean(), 0, 0, 0, {});
    case Kind::Signed: return found_text(Kind::Signed, false, signed_value(), 0, 0, {});
    case Kind::Unsigned: return found_text(Kind::Unsigned, false, 0, unsigned_value(), 0, {});
    case Kind::Float: return found_text(Kind::Float, false, 0, 0, float_value(), {});
    case Kind::String: return found_text(Kind::String, false, 0, 0, 0, string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::Null: break;
  }
  return "null";
}

}  // namespace detail

// ---- Picking values out of a reply -------------------------------------------------

const json* member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

const json* pointer(const json& value, std::string_view json_pointer) {
  try {
    return &value.at(json::json_pointer(std::string(json_pointer)));
  } catch (const json::exception&) {
    return nullptr;
  }
}

const json* first_present(const json& reply, std::span<const std::string_view> candidates) {
  for (std::string_view c : candidates) {
    const json* found = (!c.empty() && c.front() == '/') ? pointer(reply, c) : member(reply, c);
    if (found != nullptr) return found;
  }
  return nullptr;
}

const json& pick(const json& reply, std::span<const std::string_view> candidates) {
  const json* found = first_present(reply, candidates);
  return found != nullptr ? *found : reply;
}

std::optional<std::string> as_string(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> as_u64(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const json* value) {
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

std::optional<bool> as_bool(const json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace quarn::record
