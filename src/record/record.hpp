// Reply records: plain structs read out of the server's JSON replies.
//
// A record declares its fields once, as a schema of (JSON name, member pointer)
// pairs; the member's type decides what the member accepts:
//
//   struct Branch {
//     std::optional<std::string> name;
//     std::optional<std::string> target;
//
//     static constexpr auto schema() {
//       return record::schema("Branch",
//                             record::field("name", &Branch::name),
//                             record::field("target", &Branch::target).also_named("sha"));
//     }
//   };
//
//   const json::Document reply = client.get(path);
//   Branch b = record::decode<Branch>(reply);                    // one record
//   auto all = record::decode<std::vector<Branch>>(reply);       // a list
//   auto shown = record::list_or_warn<Branch>(reply);            // a listing
//   auto named = record::list_or_warn<Branch>(reply, "branches"); // one member's listing
//
// Reading rules, shared by every record:
// - A JSON object is read by member name (exact bytes); members with other names
//   are skipped unseen. A missing member and null both leave an optional field
//   absent. Members are taken in the object's order (ascending byte order for a
//   reply as the client reads it, the text's order for from_text), so the first
//   bad one fails.
// - A JSON array is read by position, one element per field in declaration
//   order; fewer elements than the schema's array minimum (by default every
//   field) fail with "invalid length {n}, expected struct {Name} with {N}
//   elements", more than the fields with "invalid length {n}, expected fewer
//   elements in array". Elements are decoded before the length is judged.
// - Anything else fails with "invalid type: {found}, expected struct {Name}".
// - Member types: std::string, bool, the integer types (range-checked: "invalid
//   value: integer `{n}`, expected u32"), double (any number), std::vector<K>,
//   std::map<std::string, K>, nlohmann::json (any value, kept as it is), another
//   record, and std::optional of any of these (null = absent). A plain
//   (non-optional) field is required ("missing field `{name}`") unless declared
//   .defaulted(), which keeps the struct's own initial value when the member is
//   missing; null is never accepted for a plain field (nlohmann::json aside).
// - A field reached under two names (.also_named) fails with "duplicate field
//   `{name}`" when both are present; from_text also fails on any declared member
//   that stands twice in the reply text.
// - A field declared .lenient() takes a value that does not decode as absent:
//   an optional field stays empty, a plain one keeps its initial value. For a
//   list or map field this holds per element too: an element that does not
//   decode is empty when the element type is optional, else left out.
// - A schema declared .objects_only() has no array form: an array fails with
//   "invalid type: sequence, expected struct {Name}".
// Every failure throws DecodeError, whose text() is the exact message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/reply_limits.hpp"
#include "errors.hpp"
#include "json/text.hpp"

namespace quarn::record {

// A reply value that does not decode as the record asked for (or text that is
// no JSON). The text is the whole message, such as "invalid type: integer `3`,
// expected a string".
using json::DecodeError;

// ---- Declaring records -------------------------------------------------------------

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  std::string_view alias{};
  bool has_default = false;
  bool is_lenient = false;

  // Accepts a second member name for the same field; both present is a duplicate.
  constexpr Field also_named(std::string_view second) const {
    Field f = *this;
    f.alias = second;
    return f;
  }
  // For a plain (non-optional) field: a missing member keeps the initial value.
  constexpr Field defaulted() const {
    Field f = *this;
    f.has_default = true;
    return f;
  }
  // A value that does not decode counts as absent (so does a list's or map's
  // element that does not); a missing member is then no failure either.
  constexpr Field lenient() const {
    Field f = *this;
    f.is_lenient = true;
    f.has_default = true;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return Field<R, M>{name, member};
}

template <class R, class... F>
struct Schema {
  std::string_view name;
  std::tuple<F...> fields;
  std::size_t array_min = sizeof...(F);
  bool array_exact = false;
  bool object_form_only = false;

  // The array form may stop after its first n elements; later fields stay
  // absent (or keep their defaults).
  constexpr Schema array_minimum(std::size_t n) const {
    Schema s = *this;
    s.array_min = n;
    return s;
  }

  // An array of any other length than the field count fails with "invalid
  // length {n}, expected struct {Name} with {N} elements", too long ones included.
  constexpr Schema exact_array_length() const {
    Schema s = *this;
    s.array_exact = true;
    return s;
  }

  // The record is read from a JSON object only.
  constexpr Schema objects_only() const {
    Schema s = *this;
    s.object_form_only = true;
    return s;
  }
};

template <class R, class... M>
constexpr Schema<R, Field<R, M>...> schema(std::string_view name, Field<R, M>... fields) {
  return Schema<R, Field<R, M>...>{name, std::tuple<Field<R, M>...>(fields...)};
}

// A struct with `static constexpr auto schema()`.
template <class T>
concept Record = requires { T::schema(); };

// ---- Decoding ----------------------------------------------------------------------

// Decodes straight from JSON text: a declared member that stands twice fails
// the record. Syntax errors and decode errors both throw DecodeError; in this
// form every message ends with " at line {l} column {c}".
template <class T>
T from_text(std::string_view text);

// A 2xx reply's body (Client::get_text) decoded straight from its
// text, as from_text; a body that does not decode is the client's failure,
// ApiError::Http "HTTP error: error decoding response body: {message}".
template <class T>
T from_reply_text(std::string_view body);

// The 2xx reply of a request whose work is done once the server accepted it (a
// create): its text decoded as T (by default kept as its text, a json::Document read
// as from_text reads), or, when it was not read whole or does not decode,
// nothing after one warning on standard error, "Could not read the server's
// reply: {message}". Failing instead would make the user repeat a request that
// already succeeded.
template <class T = json::Document>
std::optional<T> reply_or_warn(const http::ChangeReply& reply);

// ---- Records read from a reply's text (json::Document, json::Value) ------------------

namespace detail {
template <class T>
struct Codec;
}  // namespace detail

// The records of an array in a reply that is known to decode whole as a list
// of T: each record is built when it is visited and let go at the next one,
// so going through a list costs the memory of one record, however long the
// list. Such a list reads the reply's text: it, and a record holding one,
// must not outlive its json::Document. A list made from records already built (a
// test's) holds them.
template <class T>
class List {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator() = default;
    const T& operator*() const { return built_ != nullptr ? (*built_)[at_] : current_; }
    const T* operator->() const { return &**this; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    friend class List;
    static constexpr std::size_t kEnd = std::string_view::npos;  // as next_element says
    iterator(const json::TextDoc* doc, std::size_t at) : doc_(doc), at_(at) { read(); }
    iterator(const std::vector<T>* built, std::size_t at) : built_(built), at_(at) {}
    void read();
    void advance();

    const json::TextDoc* doc_ = nullptr;
    const std::vector<T>* built_ = nullptr;
    std::size_t at_ = kEnd;  // where the record's text starts; its index in built_
    std::size_t end_ = 0;
    T current_{};
  };

  List() = default;
  List(std::vector<T> records)  // NOLINT: a list of built records stands for the list
      : size_(records.size()), built_(std::make_shared<const std::vector<T>>(std::move(records))) {}
  iterator begin() const;
  iterator end() const { return iterator(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const List& a, const List& b) {
    if (a.size() != b.size()) return false;
    auto j = b.begin();
    for (const T& record : a) {
      if (!(record == *j)) return false;
      ++j;
    }
    return true;
  }

 private:
  friend struct detail::Codec<List<T>>;
  List(json::Value array, std::size_t size) : array_(array), size_(size) {}
  json::Value array_;
  std::size_t size_ = 0;
  std::shared_ptr<const std::vector<T>> built_;
};

namespace detail {
// Whether a decoded T holds places in its reply's text (Value, List), and so
// can only be read from a json::Document that outlives it.
template <class T>
struct HoldsPlaces : std::false_type {};
template <>
struct HoldsPlaces<json::Value> : std::true_type {};
template <class T>
struct HoldsPlaces<List<T>> : std::true_type {};
template <class T>
struct HoldsPlaces<std::optional<T>> : HoldsPlaces<T> {};
template <class T>
struct HoldsPlaces<std::vector<T>> : HoldsPlaces<T> {};
template <class K, class T>
struct HoldsPlaces<std::map<K, T>> : HoldsPlaces<T> {};
template <class R, class M>
constexpr bool field_holds_places(const Field<R, M>&) {
  return HoldsPlaces<M>::value;
}
template <Record R>
struct HoldsPlaces<R>
    : std::bool_constant<std::apply(
          [](const auto&... f) { return (field_holds_places(f) || ... || false); }, R::schema().fields)> {};
}  // namespace detail

// Decodes a value of a reply: as a parsed value would decode (a member given
// twice is its last occurrence) for a reply as the client reads it, as
// from_text decodes for a reply read in text order.
template <class T>
T decode(const json::Value& value);

// The list of a listing command: the decoded list, or, when the value does not
// decode, an empty list after one warning on standard error,
// "Unreadable list in the server's reply: {message}". The list is checked
// whole, then read a record at a time (List).
template <class T>
List<T> list_or_warn(const json::Value& value);
// The same for a reply that holds its list under one member only, with no other
// place to look: a missing member (or a reply that is not an object) is as
// unreadable as a list that does not decode, and warns with "missing field
// `{member}`", so an empty table never hides a reply that could not be read.
template <class T>
List<T> list_or_warn(const json::Value& reply, std::string_view member_name);
// A list read from a reply that is let go at once would be left pointing at nothing.
template <class T>
void list_or_warn(json::Document&& reply) = delete;
template <class T>
void list_or_warn(json::Document&& reply, std::string_view member_name) = delete;

// Looking up and typed reads, as for a parsed value (a member given twice is
// its last occurrence).
// The member of that name when the value is an object holding it (null
// included), else nothing.
std::optional<json::Value> member(const json::Value& value, std::string_view name);
// The value at a JSON Pointer such as "/data/number"; nothing when it is not
// there or the pointer text is malformed.
std::optional<json::Value> pointer(const json::Value& value, std::string_view json_pointer);
// The first candidate present in the reply: one beginning with "/" is a JSON
// Pointer, any other a member name. Nothing when none is present.
std::optional<json::Value> first_present(const json::Value& reply,
                                         std::span<const std::string_view> candidates);
inline std::optional<json::Value> first_present(const json::Value& reply,
                                                std::initializer_list<std::string_view> candidates) {
  return first_present(reply, std::span<const std::string_view>(candidates.begin(), candidates.size()));
}
// Picks by presence: the first candidate present (even when null or of the
// wrong kind), else the whole reply. pick(reply, {"labels", "data"}) is "own
// member, then data, then the whole reply".
json::Value pick(const json::Value& reply, std::span<const std::string_view> candidates);
inline json::Value pick(const json::Value& reply, std::initializer_list<std::string_view> candidates) {
  return pick(reply, std::span<const std::string_view>(candidates.begin(), candidates.size()));
}
// Typed reads of a looked-up value: nothing when there is none or it is of
// another kind (or out of range).
std::optional<std::string> as_string(const std::optional<json::Value>& value);
std::optional<std::uint64_t> as_u64(const std::optional<json::Value>& value);  // a non-negative integer
std::optional<double> as_double(const std::optional<json::Value>& value);  // any number
// The elements of an array; none for anything else.
List<json::Value> elements(const json::Value& value);
void elements(json::Document&& reply) = delete;

// A value shown by a name: a text is the name; an object's member "name" is,
// when it is a text; anything else (but null) has no name.
struct NamedText {
  std::optional<std::string> text;
  friend bool operator==(const NamedText&, const NamedText&) = default;
};

// Counts an array's elements without keeping them: a member that only matters
// by how many it holds. Anything but an array fails as a sequence would.
struct Length {
  std::size_t count = 0;
  friend bool operator==(const Length&, const Length&) = default;
};

// ============================================================================
// Implementation
// ============================================================================

namespace detail {

using json::Kind;
using json::TextView;

void warn_unreadable_list(const DecodeError& e);
void warn_unreadable_reply(std::string_view message);

template <class V>
[[noreturn]] void invalid_type(const V& v, std::string_view expected) {
  v.fail("invalid type: " + v.found() + ", expected " + std::string(expected));
}

template <class T>
struct Codec;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  template <class V>
  static void decode(const V& v, std::string& out) {
    if (v.kind() != Kind::String) invalid_type(v, expected());
    out = v.string();
  }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  template <class V>
  static void decode(const V& v, bool& out) {
    if (v.kind() != Kind::Boolean) invalid_type(v, expected());
    out = v.boolean();
  }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static std::string expected() {
    return (std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
  }
  template <class V>
  static void decode(const V& v, I& out) {
    using L = std::numeric_limits<I>;
    if (v.kind() == Kind::Signed) {
      std::int64_t n = v.signed_value();
      bool fits = std::is_signed_v<I>
                      ? n >= static_cast<std::int64_t>(L::min()) &&
                            n <= static_cast<std::int64_t>(L::max())
                      : n >= 0 && static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(L::max());
      if (!fits) v.fail("invalid value: integer `" + std::to_string(n) + "`, expected " + expected());
      out = static_cast<I>(n);
    } else if (v.kind() == Kind::Unsigned) {
      std::uint64_t n = v.unsigned_value();
      if (n > static_cast<std::uint64_t>(L::max()))
        v.fail("invalid value: integer `" + std::to_string(n) + "`, expected " + expected());
      out = static_cast<I>(n);
    } else {
      invalid_type(v, expected());
    }
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  template <class V>
  static void decode(const V& v, double& out) {
    switch (v.kind()) {
      case Kind::Float: out = v.float_value(); break;
      case Kind::Signed: out = static_cast<double>(v.signed_value()); break;
      case Kind::Unsigned: out = static_cast<double>(v.unsigned_value()); break;
      default: invalid_type(v, expected());
    }
  }
};

template <>
struct Codec<nlohmann::json> {
  static std::string expected() { return "any valid JSON value"; }
  template <class V>
  static void decode(const V& v, nlohmann::json& out) {
    out = v.to_json();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  template <class V>
  static void decode(const V& v, std::optional<T>& out) {
    if (v.kind() == Kind::Null) {
      out.reset();
      return;
    }
    T value{};
    Codec<T>::decode(v, value);
    out = std::move(value);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  template <class V>
  static void decode(const V& v, std::vector<T>& out) {
    if (v.kind() != Kind::Array) invalid_type(v, expected());
    // Grown as elements decode, never sized by the text: a long list whose
    // first element fails costs nothing.
    std::vector<T> list;
    v.each_item([&](std::size_t, const V& item) {
      T element{};
      Codec<T>::decode(item, element);
      list.push_back(std::move(element));
    });
    out = std::move(list);
  }
};

template <>
struct Codec<Length> {
  static std::string expected() { return "a sequence"; }
  template <class V>
  static void decode(const V& v, Length& out) {
    if (v.kind() != Kind::Array) invalid_type(v, expected());
    out.count = v.each_item([](std::size_t, const V&) {});
  }
};

template <class T>
struct Codec<List<T>> {
  static std::string expected() { return "a sequence"; }
  template <class V>
  static void decode(const V& v, List<T>& out) {
    if constexpr (std::is_same_v<V, TextView>) {
      if (v.kind() != Kind::Array) invalid_type(v, expected());
      // Every record is decoded once here, so that a visit cannot fail.
      const std::size_t n = v.each_item([](std::size_t, const V& item) {
        T element{};
        Codec<T>::decode(item, element);
      });
      out = List<T>(v.value(), n);
    } else {
      std::vector<T> records;
      Codec<std::vector<T>>::decode(v, records);
      out = List<T>(std::move(records));
    }
  }
};

template <>
struct Codec<NamedText> {
  static std::string expected() { return "any valid JSON value"; }
  template <class V>
  static void decode(const V& v, NamedText& out) {
    out.text.reset();
    if (v.kind() == Kind::String) {
      out.text = v.string();
    } else if (v.kind() == Kind::Object) {
      v.each_member(
          [&](const std::string&, const V& name, std::size_t) {
            if (name.kind() == Kind::String) {
              out.text = name.string();
            } else {
              out.text.reset();
            }
          },
          [](std::string_view key) { return key == "name"; });
    }
  }
};

// A place in a reply's text, for what is read later by looking it up.
template <>
struct Codec<json::Value> {
  static std::string expected() { return "any valid JSON value"; }
  template <class V>
  static void decode(const V& v, json::Value& out) {
    static_assert(std::is_same_v<V, TextView>, "a Value is read from a reply's text");
    out = v.value();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  template <class V>
  static void decode(const V& v, std::map<std::string, T>& out) {
    if (v.kind() != Kind::Object) invalid_type(v, expected());
    std::map<std::string, T> map;
    v.each_member(
        [&](const std::string& key, const V& value, std::size_t) {
          T element{};
          Codec<T>::decode(value, element);
          map.insert_or_assign(key, std::move(element));
        },
        [](std::string_view) { return true; });
    out = std::move(map);
  }
};

// Decoding of a .lenient() field: what does not decode counts as absent.
template <class T>
struct Lenient {
  template <class V>
  static bool decode(const V& v, T& out) {
    T value{};
    try {
      Codec<T>::decode(v, value);
    } catch (const DecodeError&) {
      return false;
    }
    out = std::move(value);
    return true;
  }
};

template <class T>
struct Lenient<std::optional<T>> {
  template <class V>
  static bool decode(const V& v, std::optional<T>& out) {
    T value{};
    if (v.kind() == Kind::Null || !Lenient<T>::decode(v, value)) {
      out.reset();
      return false;
    }
    out = std::move(value);
    return true;
  }
};

// An element is read as its own lenient value; one that does not decode is
// left out, unless the element type is optional (then it is kept empty).
template <class T>
struct LenientElement {
  template <class V>
  static bool decode(const V& v, T& out) {
    return Lenient<T>::decode(v, out) || IsOptional<T>::value;
  }
};

template <class T>
struct Lenient<std::vector<T>> {
  template <class V>
  static bool decode(const V& v, std::vector<T>& out) {
    if (v.kind() != Kind::Array) return false;
    std::vector<T> list;
    v.each_item([&](std::size_t, const V& item) {
      T element{};
      if (LenientElement<T>::decode(item, element)) list.push_back(std::move(element));
    });
    out = std::move(list);
    return true;
  }
};

template <class T>
struct Lenient<std::map<std::string, T>> {
  template <class V>
  static bool decode(const V& v, std::map<std::string, T>& out) {
    if (v.kind() != Kind::Object) return false;
    std::map<std::string, T> map;
    v.each_member(
        [&](const std::string& key, const V& value, std::size_t) {
          T element{};
          if (LenientElement<T>::decode(value, element)) {
            map.insert_or_assign(key, std::move(element));
          } else {
            map.erase(key);  // a later repeat that does not decode hides the earlier one
          }
        },
        [](std::string_view) { return true; });
    out = std::move(map);
    return true;
  }
};

template <Record R>
struct Codec<R> {
  static constexpr auto schema = R::schema();
  static constexpr std::size_t count = std::tuple_size_v<decltype(schema.fields)>;

  static std::string expected() { return "struct " + std::string(schema.name); }

  template <class V>
  static void decode(const V& v, R& out) {
    R record{};
    if (v.kind() == Kind::Object) {
      read_object(v, record);
    } else if (v.kind() == Kind::Array && !schema.object_form_only) {
      read_array(v, record);
    } else {
      invalid_type(v, expected());
    }
    out = std::move(record);
  }

 private:
  // A plain field given null fails like any other wrong kind (nlohmann::json
  // aside, which keeps the null).
  template <class V, class M>
  static void read_field(const V& v, const Field<R, M>& f, R& record) {
    if (f.is_lenient) {
      Lenient<M>::decode(v, record.*(f.member));
    } else {
      Codec<M>::decode(v, record.*(f.member));
    }
  }

  template <class V>
  static void read_object(const V& v, R& record) {
    std::array<bool, count> seen{};
    v.each_member(
        [&](const std::string& key, const V& value, std::size_t key_offset) {
          [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((match<I>(key, value, key_offset, seen, record)) || ...);
          }(std::make_index_sequence<count>{});
        },
        [](std::string_view key) { return declares(key); });
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (check_missing<I>(v, seen, record), ...);
    }(std::make_index_sequence<count>{});
  }

  // Whether a member of that name is read.
  static bool declares(std::string_view key) {
    return std::apply(
        [key](const auto&... f) {
          return ((key == f.name || (!f.alias.empty() && key == f.alias)) || ...);
        },
        schema.fields);
  }

  template <std::size_t I, class V>
  static bool match(const std::string& key, const V& value, std::size_t key_offset,
                    std::array<bool, count>& seen, R& record) {
    const auto& f = std::get<I>(schema.fields);
    if (key != f.name && (f.alias.empty() || key != f.alias)) return false;
    if (seen[I]) value.fail_at("duplicate field `" + std::string(f.name) + "`", key_offset);
    seen[I] = true;
    read_field(value, f, record);
    return true;
  }

  template <std::size_t I, class V>
  static void check_missing(const V& v, const std::array<bool, count>& seen, R& record) {
    const auto& f = std::get<I>(schema.fields);
    using M = std::remove_reference_t<decltype(record.*(f.member))>;
    if (seen[I]) return;
    if constexpr (IsOptional<M>::value) {
      (record.*(f.member)).reset();
    } else {
      if (!f.has_default) v.fail_end("missing field `" + std::string(f.name) + "`");
    }
  }

  static std::string array_expected() {
    return "struct " + std::string(schema.name) + " with " + std::to_string(count) +
           (count == 1 ? " element" : " elements");
  }

  template <class V>
  static void read_array(const V& v, R& record) {
    const std::size_t n = v.each_item([&](std::size_t index, const V& item) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(((index == I) && (read_field(item, std::get<I>(schema.fields), record), true)) || ...);
      }(std::make_index_sequence<count>{});
    });
    // Reported once, for the first missing element.
    if (n < schema.array_min)
      v.fail_end("invalid length " + std::to_string(n) + ", expected " + array_expected());
    if (n > count)
      v.fail_end("invalid length " + std::to_string(n) + ", expected " +
                 (schema.array_exact ? array_expected() : std::string("fewer elements in array")));
  }
};

}  // namespace detail

template <class T>
T from_text(std::string_view text) {
  static_assert(!detail::HoldsPlaces<T>::value, "read it from a json::Document, which keeps its text");
  json::check_text(text);
  const json::TextDoc doc{text, true};
  T out{};
  detail::Codec<T>::decode(json::TextView(doc, json::skip_ws(text, 0)), out);
  return out;
}

template <class T>
T decode(const json::Value& value) {
  T out{};
  detail::Codec<T>::decode(json::ValueAccess::view(value), out);
  return out;
}

template <class T>
typename List<T>::iterator List<T>::begin() const {
  if (size_ == 0) return end();
  if (built_) return iterator(built_.get(), 0);
  const json::TextView array = json::ValueAccess::view(array_);
  return iterator(&array.doc(), json::skip_ws(array.doc().text, array.at() + 1));
}

template <class T>
void List<T>::iterator::read() {
  const json::TextView view(*doc_, at_);
  T record{};
  detail::Codec<T>::decode(view, record);
  current_ = std::move(record);
  end_ = view.end();
}

template <class T>
void List<T>::iterator::advance() {
  if (built_ != nullptr) {
    if (++at_ == built_->size()) at_ = kEnd;
    return;
  }
  std::size_t close = 0;
  at_ = json::next_element(doc_->text, end_, close);
  if (at_ == kEnd) {
    current_ = T{};
    return;
  }
  read();
}

template <class T>
List<T> list_or_warn(const json::Value& value) {
  try {
    return decode<List<T>>(value);
  } catch (const DecodeError& e) {
    detail::warn_unreadable_list(e);
    return {};
  }
}

template <class T>
List<T> list_or_warn(const json::Value& reply, std::string_view member_name) {
  if (const std::optional<json::Value> value = record::member(reply, member_name)) {
    return list_or_warn<T>(*value);
  }
  detail::warn_unreadable_list(DecodeError("missing field `" + std::string(member_name) + "`"));
  return {};
}

template <class T>
T from_reply_text(std::string_view body) {
  try {
    return from_text<T>(body);
  } catch (const DecodeError& e) {
    throw ApiError::http("error decoding response body: " + e.text());
  }
}

template <class T>
std::optional<T> reply_or_warn(const http::ChangeReply& reply) {
  if (!reply.unreadable.empty()) {
    detail::warn_unreadable_reply(reply.unreadable);
    return std::nullopt;
  }
  try {
    if constexpr (std::is_same_v<T, json::Document>) {
      return json::Document::from_text(reply.text);
    } else {
      return from_text<T>(reply.text);
    }
  } catch (const DecodeError& e) {
    detail::warn_unreadable_reply(e.text());
    return std::nullopt;
  }
}

}  // namespace quarn::record
