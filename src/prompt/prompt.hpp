// Questions asked on the user's terminal. The answer is always read from the
// controlling terminal (/dev/tty), never from standard input, so a pipe or a file
// on standard input is never taken for the user's answer; the question is drawn
// on standard error (on the terminal itself when standard error is not one).
#pragma once

#include <string>

#include "errors.hpp"

namespace quarn::prompt {

// Asks "{prompt} [{default_answer}]: " and returns the line typed, without its
// line end and otherwise untrimmed; an empty line is the default answer.
// Throws quarn::Error when there is no terminal, the input ends, or the answer
// is not valid UTF-8.
std::string input(const std::string& prompt, const std::string& default_answer);

// Asks "{prompt}: " with echo off and asks again on an empty answer. The
// terminal's settings are restored before it returns, throws, or the process
// is ended by a signal while it waits. Throws as input() does.
std::string password(const std::string& prompt);

}  // namespace quarn::prompt
