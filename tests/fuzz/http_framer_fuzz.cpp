// libFuzzer harness of the HTTP request framer (scripts/fuzz builds it with clang,
// ASan and UBSan); its corpus replays in the platform tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/http_framer_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!orvel::fuzzing::http_framer_input_is_consistent(std::string_view(reinterpret_cast<const char*>(data), size)))
        std::abort();
    return 0;
}
