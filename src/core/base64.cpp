#include "core/base64.h"

#include "core/base64url.h"

namespace orvel {

// The URL-safe form differs only in two letters of the alphabet and the padding.
std::string base64_encode(std::string_view bytes) {
    std::string out = base64url_encode(bytes);
    for (char& c : out) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

}  // namespace orvel
