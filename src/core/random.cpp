/*
 * Fills buffers through getrandom, and aborts the process on any failure but an interrupting
 * signal.
 */
#include "core/random.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace orvel {

void fill_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fputs("fatal: the operating system's random source failed\n", stderr);
            std::abort();
        }
        // A call may deliver less than asked: 100 bytes of 300 move filled to 100, and the next
        // asks for 200.
        filled += static_cast<std::size_t>(got);
    }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    fill_random(bytes);
    return bytes;
}

}  // namespace orvel
