/*
 * Builds request URLs: it percent-encodes values as single path segments, serializes form pairs,
 * fills the "{}" holes of path templates and joins a server URL to an API path. host_fault checks
 * a server URL for control characters first, and then, for http and https schemes only, checks
 * that a non-empty host follows.
 */
#include "http/url.hpp"

#include <cctype>

#include "errors.hpp"
#include "utf8/utf8.hpp"

namespace quarn::http {

namespace {

// percent writes the high nibble, then the low one, so 0x2F becomes "%2F".
constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

bool scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// Unlike segment, this writes a blank as "+", keeps "*" and encodes "~".
void form_component(std::string& out, std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
}

}  // namespace

std::string segment(std::string_view value) {
  // Once encoded, these would stay as they are and empty the path or move it to another folder, so
  // they throw instead.
  if (value.empty() || value == "." || value == "..") {
    throw Error("invalid value '" + utf8::lossy(value) + "' in request path");
  }
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    form_component(out, name);
    out += '=';
    form_component(out, value);
  }
  return out;
}

// Each "{}" takes the next encoded value, and ++i skips its "}". For example, "/{}/x" with {"a"}
// gives "/a/x". at() throws std::out_of_range if the values run out.
std::string detail::fill_path(std::string_view templ, const std::vector<std::string>& encoded) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}') {
      out += encoded.at(next++);
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

std::string_view without_trailing_slashes(std::string_view url) noexcept {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool holds_control(std::string_view text) noexcept {
  // Asking at every offset finds a multi-byte C1 sequence wherever it starts.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (utf8::control_length(text, i) != 0) return true;
  }
  return false;
}

std::string_view host_fault(std::string_view url) noexcept {
  if (holds_control(url)) return kHoldsControl;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  std::size_t colon = 0;
  while (colon < url.size() && scheme_char(url[colon], colon == 0)) ++colon;
  // A text with no scheme, or whose scheme run ends on something other than ":", is left to the
  // transport.
  if (colon == 0 || colon == url.size() || url[colon] != ':') return {};
  const std::string_view scheme = url.substr(0, colon);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return {};

  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return kNoHost;
  rest.remove_prefix(2);
  // The authority ends where the path, the query or the fragment begins;
  // credentials before an "@" and a port after the last ":" outside an IPv6
  // literal's brackets are no host.
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A ":" counts as a port only if no "]" follows it, so "[::1]" stays whole while "[::1]:80"
  // loses ":80".
  if (const std::size_t port = host.rfind(':');
      port != std::string_view::npos && host.find(']', port) == std::string_view::npos) {
    host = host.substr(0, port);
  }
  return host.empty() ? kNoHost : std::string_view{};
}

std::string api_url(std::string_view server_url, std::string_view path) {
  std::string url(without_trailing_slashes(server_url));
  url += "/api/v1";
  url += path;
  return url;
}

}  // namespace quarn::http
