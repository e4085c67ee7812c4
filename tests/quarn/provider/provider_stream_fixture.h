#pragma once
// Recorded provider streams, read whole from the fixtures folder.
#include <fstream>
#include <sstream>
#include <string>

#include "test_paths.h"

namespace orvel::quarn::testing {

inline std::string provider_stream_fixture(const std::string& name) {
    std::ifstream in(std::string(ORVEL_QUARN_PROVIDER_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace orvel::quarn::testing
