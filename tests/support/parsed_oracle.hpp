// Records and lookups over a value nlohmann has parsed: the oracle that the
// reading of a reply's text (json::Document, record::decode, record::member and
// the other lookups) is compared against in the tests and the fuzz targets.
// A parsed value keeps the last of a repeated member and its members in
// ascending byte order, as a reply read by the client does.
//
// Header-only: the fuzz targets, built without the tests, use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/text.hpp"
#include "record/record.hpp"

namespace quarn::test::parsed {

// A parsed value, seen through the record decoder's eyes.
class JsonView {
 public:
  explicit JsonView(const nlohmann::json& v) : v_(v) {}
  json::Kind kind() const {
    switch (v_.type()) {
      case nlohmann::json::value_t::boolean: return json::Kind::Boolean;
      case nlohmann::json::value_t::number_integer: return json::Kind::Signed;
      case nlohmann::json::value_t::number_unsigned: return json::Kind::Unsigned;
      case nlohmann::json::value_t::number_float: return json::Kind::Float;
      case nlohmann::json::value_t::string: return json::Kind::String;
      case nlohmann::json::value_t::array: return json::Kind::Array;
      case nlohmann::json::value_t::object: return json::Kind::Object;
      default: return json::Kind::Null;
    }
  }
  bool boolean() const { return v_.get<bool>(); }
  std::int64_t signed_value() const { return v_.get<std::int64_t>(); }
  std::uint64_t unsigned_value() const { return v_.get<std::uint64_t>(); }
  double float_value() const { return v_.get<double>(); }
  const std::string& string() const { return v_.get_ref<const std::string&>(); }
  // Calls f(index, element) for every element; returns their number.
  template <class F>
  std::size_t each_item(F&& f) const {
    std::size_t i = 0;
    for (const nlohmann::json& item : v_) f(i++, JsonView(item));
    return i;
  }
  // Calls f(key, value, 0) for every member `wanted(key)` accepts, in
  // ascending byte order of the keys.
  template <class F, class W>
  void each_member(F&& f, W&& wanted) const {
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      if (wanted(std::string_view(it.key()))) f(it.key(), JsonView(it.value()), 0);
    }
  }
  nlohmann::json to_json() const { return v_; }
  std::string found() const {
    const json::Kind k = kind();
    switch (k) {
      case json::Kind::Boolean: return json::found_text(k, boolean(), 0, 0, 0, {});
      case json::Kind::Signed: return json::found_text(k, false, signed_value(), 0, 0, {});
      case json::Kind::Unsigned: return json::found_text(k, false, 0, unsigned_value(), 0, {});
      case json::Kind::Float: return json::found_text(k, false, 0, 0, float_value(), {});
      case json::Kind::String: return json::found_text(k, false, 0, 0, 0, string());
      default: return json::found_text(k, false, 0, 0, 0, {});
    }
  }
  [[noreturn]] void fail(std::string message) const { throw json::DecodeError(std::move(message)); }
  [[noreturn]] void fail_at(std::string message, std::size_t) const {
    throw json::DecodeError(std::move(message));
  }
  // A failure of the whole array or object (its length, a missing member).
  [[noreturn]] void fail_end(std::string message) const {
    throw json::DecodeError(std::move(message));
  }

 private:
  const nlohmann::json& v_;
};

// Decodes the parsed value as record::decode decodes a reply's text. T is a
// record, a std::vector of them, or any member type a record may have.
template <class T>
T from_json(const nlohmann::json& value) {
  T out{};
  record::detail::Codec<T>::decode(JsonView(value), out);
  return out;
}

// The member of that name when the value is an object holding it (null
// included), else nullptr.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

// The value at a JSON Pointer such as "/data/number"; nullptr when it is not
// there or the pointer text is malformed.
inline const nlohmann::json* pointer(const nlohmann::json& value, std::string_view json_pointer) {
  try {
    return &value.at(nlohmann::json::json_pointer(std::string(json_pointer)));
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

// The first candidate present, else the whole value: one beginning with "/"
// is a JSON Pointer, any other a member name.
inline const nlohmann::json& pick(const nlohmann::json& reply,
                                  std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    const nlohmann::json* found = (!c.empty() && c.front() == '/') ? pointer(reply, c) : member(reply, c);
    if (found != nullptr) return *found;
  }
  return reply;
}

inline std::optional<std::string> as_string(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace quarn::test::parsed
