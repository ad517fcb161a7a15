// The list a listing command shows when its reply names the list by one member
// only, with no other place to look.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"

namespace quarn::commands {

// The list under the reply's member `name`, decoded as records of type T. When
// the member is missing (or the reply is not an object) or does not decode, the
// list is empty and standard error gets the one warning of an unreadable list,
// so an empty table never hides a reply that could not be read.
template <class T>
std::vector<T> member_list_or_warn(const nlohmann::json& reply, std::string_view name) {
  if (const nlohmann::json* value = record::member(reply, name)) {
    return record::list_or_warn<T>(*value);
  }
  record::detail::warn_unreadable_list(
      record::DecodeError("missing field `" + std::string(name) + "`"));
  return {};
}

}  // namespace quarn::commands
