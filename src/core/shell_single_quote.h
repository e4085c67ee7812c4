#pragma once
// One POSIX shell word for any text, for command lines another machine's shell reads.
#include <string>
#include <string_view>

namespace orvel {

// 'text' with every single quote written as `apostrophe` ('\'' unless a caller's
// peers expect another spelling, such as '"'"'); the empty text becomes ''.
std::string shell_single_quote(std::string_view text, std::string_view apostrophe = "'\\''");

}  // namespace orvel
