#pragma once
// Re-runs this benchmark program in a fresh network namespace (as root, under
// `unshare -n` with only loopback up) before the benchmarks start, so programs it
// starts can reach nothing but the loopback peers. `marker` is set inside; without
// root or namespaces the program runs where it is and its benchmarks skip.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace orvel::bench {

inline void enter_network_namespace(const char* marker) {
    if (std::getenv(marker) || ::geteuid() != 0) return;
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) return;
    std::string self(4096, '\0');
    const auto length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) return;
    self.resize(static_cast<std::size_t>(length));
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
    const std::string script = "ip link set lo up && exec \"$0\" \"$@\"";
    std::vector<char*> argv{const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>("sh"),
                            const_cast<char*>("-c"), const_cast<char*>(script.c_str()), self.data()};
    for (std::size_t i = 1; i < arguments.size(); ++i) argv.push_back(arguments[i].data());
    argv.push_back(nullptr);
    ::setenv(marker, "1", 1);
    ::execvp("unshare", argv.data());
}

}  // namespace orvel::bench
