// Writing a whole piece of text to a file descriptor.
#pragma once

#include <string_view>

namespace quarn::io {

// Hands the whole text to write(2), continuing after partial writes and
// interruptions (and waiting on a descriptor someone made non-blocking).
// Returns 0, or the errno of the failure.
int write_all(int fd, std::string_view text) noexcept;

}  // namespace quarn::io
