#include "core/shell_single_quote.h"

namespace orvel {

std::string shell_single_quote(std::string_view text, std::string_view apostrophe) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += apostrophe;
        else quoted += c;
    }
    return quoted + "'";
}

}  // namespace orvel
