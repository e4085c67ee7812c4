#pragma once
// The operating system's random source. There is no fallback: when it cannot
// deliver, the process stops rather than hand out predictable bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvel {

void fill_random(std::span<std::uint8_t> out);

std::vector<std::uint8_t> random_bytes(std::size_t count);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> bytes;
    fill_random(bytes);
    return bytes;
}

}  // namespace orvel
