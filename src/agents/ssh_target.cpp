#include "agents/ssh_target.h"

#include "core/text.h"
#include "core/utf8.h"

namespace orvel {

Result<std::string> validate_ssh_target(std::string_view target) {
    std::string_view cleaned = trim_unicode_whitespace(target);
    // A pasted "ssh user@host" (or "ssh ssh user@host") keeps only the target.
    while (cleaned.starts_with("ssh ")) cleaned = trim_unicode_whitespace(cleaned.substr(4));
    if (cleaned.empty()) return fail("SSH target is blank.");
    if (cleaned.front() == '-')
        return fail("SSH target cannot start with an option. Use a host alias from your SSH config.");
    bool control = false;
    for (std::size_t at = 0; at < cleaned.size();) {
        const auto decoded = utf8::decode_at(cleaned, at);
        if (decoded.valid && is_unicode_white_space(decoded.scalar))
            return fail("SSH target must be a single host or user@host value. Put ports and options in your SSH config.");
        if (decoded.valid && (decoded.scalar < 0x20 || (decoded.scalar >= 0x7F && decoded.scalar <= 0x9F))) control = true;
        at += decoded.length;
    }
    if (control) return fail("SSH target contains an invalid control character.");
    return std::string(cleaned);
}

}  // namespace orvel
