#include "commands/cli.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace quarn::cli {
namespace {

std::string dashed(std::string id) {
  for (char& c : id) {
    if (c == '_') c = '-';
  }
  return id;
}

}  // namespace

Arg Arg::with_default(std::string value) && {
  default_value = std::move(value);
  return std::move(*this);
}

Arg Arg::require() && {
  required = true;
  return std::move(*this);
}

Arg Arg::as_u32() && {
  type = ValueType::U32;
  return std::move(*this);
}

Arg Arg::as_u64() && {
  type = ValueType::U64;
  return std::move(*this);
}

Arg Arg::one_of(std::vector<std::string> values) && {
  type = ValueType::Choice;
  choices = std::move(values);
  return std::move(*this);
}

Arg Arg::with_short(char c) && {
  short_name = c;
  return std::move(*this);
}

Arg Arg::named(std::string long_option_name) && {
  long_name = std::move(long_option_name);
  return std::move(*this);
}

Arg positional(std::string id, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.kind = ArgKind::Positional;
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.required = true;
  return a;
}

Arg optional_positional(std::string id, std::string value_name, std::string help) {
  Arg a = positional(std::move(id), std::move(value_name), std::move(help));
  a.required = false;
  return a;
}

Arg option(std::string id, std::string value_name, std::string help) {
  Arg a;
  a.long_name = dashed(id);
  a.id = std::move(id);
  a.kind = ArgKind::Option;
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

Arg flag(std::string id, std::string help) {
  Arg a;
  a.long_name = dashed(id);
  a.id = std::move(id);
  a.kind = ArgKind::Flag;
  a.help = std::move(help);
  return a;
}

std::optional<std::string> Matches::text(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::string Matches::value(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end()) throw std::logic_error("argument '" + id + "' has no value");
  return it->second;
}

bool Matches::flag(const std::string& id) const {
  auto it = flags.find(id);
  return it != flags.end() && it->second;
}

std::optional<std::uint32_t> Matches::u32(const std::string& id) const {
  auto v = text(id);
  if (!v) return std::nullopt;
  auto n = parse_decimal(*v, std::numeric_limits<std::uint32_t>::max());
  if (!n) throw std::logic_error("argument '" + id + "' is not a u32");
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint64_t> Matches::u64(const std::string& id) const {
  auto v = text(id);
  if (!v) return std::nullopt;
  auto n = parse_decimal(*v, std::numeric_limits<std::uint64_t>::max());
  if (!n) throw std::logic_error("argument '" + id + "' is not a u64");
  return *n;
}

std::optional<std::uint64_t> parse_decimal(const std::string& text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace quarn::cli
