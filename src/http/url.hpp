// The pieces of a request's URL: values pasted into a path as segments of
// their own, API paths from templates, form-urlencoded queries and the server
// URL as the base of everything else.
//
// Values pasted into a path must go through http::path (or http::segment),
// which percent-encodes each of them as one path segment.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn::http {

// One value as one path segment: every byte but A-Z a-z 0-9 - . _ ~ becomes
// %XX (upper-case hex), so "/", "?", "#", blanks and non-ASCII bytes cannot
// change the shape of the URL. "", "." and ".." cannot be made safe and throw
// quarn::Error "invalid value '{value}' in request path".
std::string segment(std::string_view value);

// The server URL without its trailing "/" characters: the base of API requests,
// web links and the health probe.
std::string_view without_trailing_slashes(std::string_view url) noexcept;

// Whether two texts are the same but for the case of ASCII letters (header
// names, schemes). Takes no memory, so libcurl's callbacks may use it.
bool iequals(std::string_view a, std::string_view b) noexcept;

// Whether the text holds a control character: C0, DEL, or C1 written in UTF-8
// (utf8::control_length).
bool holds_control(std::string_view text) noexcept;

// Why a URL cannot be sent:
// - kHoldsControl when it holds a control character (C0, DEL, or C1 written
//   in UTF-8), whatever its scheme: a library cuts the text at a NUL, or reads
//   what follows some other control as it likes, so the request, token and
//   all, would go to a host the URL does not name ("http://h:1" of
//   "http://h:1\0.example.org", without the API path);
// - kNoHost when no host follows its http or https scheme, however many "/"
//   stand there ("http:", "http:/x", "http://", "http:///x",
//   "https://user@:8080/"): its host is then empty, or missing where "//"
//   should begin it. A library would take the next path segment for the host,
//   and a server URL as typed would send its requests to a host named "api"
//   or after its own path.
// "" for any other URL, and for a text without a scheme (the transport's
// concern). Every server URL is checked here: at login, and for every request
// the transport sends, the runner's included.
inline constexpr std::string_view kHoldsControl = "the server URL holds a control character";
inline constexpr std::string_view kNoHost = "URL without a host";
std::string_view host_fault(std::string_view url) noexcept;

// The URL of an API path on a server: the server URL without its trailing
// "/" characters, "/api/v1", then the path unchanged.
std::string api_url(std::string_view server_url, std::string_view path);

// The URL Standard's application/x-www-form-urlencoded serializer: pairs
// joined by "&", name "=" value, a blank as "+", every byte but ASCII letters,
// digits and * - . _ as %XX (upper-case hex).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

namespace detail {
consteval std::size_t count_holes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '{' && s[i + 1] == '}') ++n;
  }
  return n;
}
template <std::size_t N>
struct PathTemplate {
  std::string_view text;
  template <class S>
  consteval PathTemplate(const S& s) : text(s) {  // NOLINT: implicit on purpose
    if (count_holes(text) != N) throw "path template: the number of {} differs from the values";
  }
};
std::string fill_path(std::string_view templ, const std::vector<std::string>& encoded);
template <class T>
std::string segment_of(const T& value) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
    return std::to_string(value);
  } else {
    return segment(std::string_view(value));
  }
}
}  // namespace detail

// An API path from a template whose every "{}" takes the next value, each
// encoded with segment(); the template's own text is kept as written. The
// number of "{}" is checked at compile time.
//   http::path("/{}/{}/labels/{}", org, repo, name)
// Integers are written in decimal.
template <class... Values>
std::string path(detail::PathTemplate<sizeof...(Values)> templ, const Values&... values) {
  return detail::fill_path(templ.text, {detail::segment_of(values)...});
}

}  // namespace quarn::http
