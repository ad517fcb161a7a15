// HTTP status codes as people read them: "404 Not Found".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::http {

// The standard reason phrase of a status code, or nullopt for a code that has none.
std::optional<std::string_view> reason_phrase(int code) noexcept;

// The code, a blank and its reason phrase ("404 Not Found"), or
// "<unknown status code>" in place of the phrase ("599 <unknown status code>").
std::string status_text(int code);

}  // namespace quarn::http
