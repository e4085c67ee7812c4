#pragma once
// The mark a reply that stopped before its end carries wherever it is kept or sent
// on to a model as an earlier reply, so nothing later takes it for a whole one.
#include <string>
#include <string_view>

namespace orvel {

inline constexpr std::string_view cut_off_reply_mark = "[This reply was cut off before its end.]";

// The text followed by a blank line and the mark.
inline std::string marked_as_cut_off(std::string_view text) {
    std::string marked(text);
    marked += "\n\n";
    marked += cut_off_reply_mark;
    return marked;
}

}  // namespace orvel
