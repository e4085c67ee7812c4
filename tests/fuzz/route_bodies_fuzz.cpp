// Harness of the device routes' own body decoders: a libFuzzer entry point,
// driven by corpus_driver_main.cpp when built with g++ (scripts/fuzz); its corpus
// replays in the companion tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/route_bodies_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!orvel::fuzzing::route_bodies_input_is_consistent(std::string_view(reinterpret_cast<const char*>(data), size)))
        std::abort();
    return 0;
}
