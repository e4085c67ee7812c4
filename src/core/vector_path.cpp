/*
 * Works out which instruction paths the processor runs, keeps the widest in an atomic, and hands
 * it to the byte loops. vector_path() searches only while nothing is stored; a test's choice goes
 * into the same atomic and so takes over from then on.
 */
#include "core/vector_path.h"

#include <atomic>

namespace orvel {

namespace {

#if defined(__x86_64__)
// Each path also requires the one below it, so avx512bw needs avx512f, avx512bw, avx2 and ssse3
// together.
bool supports(VectorPath path) {
    __builtin_cpu_init();
    switch (path) {
        case VectorPath::avx512vbmi:
            return supports(VectorPath::avx512bw) && __builtin_cpu_supports("avx512vbmi") != 0;
        case VectorPath::avx512bw:
            return supports(VectorPath::avx2) && __builtin_cpu_supports("avx512f") != 0 &&
                   __builtin_cpu_supports("avx512bw") != 0;
        case VectorPath::avx2: return supports(VectorPath::ssse3) && __builtin_cpu_supports("avx2") != 0;
        case VectorPath::ssse3: return __builtin_cpu_supports("ssse3") != 0;
        case VectorPath::scalar: return true;
    }
    return false;
}
#else
bool supports(VectorPath path) { return path == VectorPath::scalar; }
#endif

constexpr VectorPath kWidestFirst[] = {VectorPath::avx512vbmi, VectorPath::avx512bw, VectorPath::avx2,
                                       VectorPath::ssse3, VectorPath::scalar};

// Chosen at the first use, which may come before this file's own initialisers
// have run.
constexpr int kNotChosen = -1;
// constinit gives it -1 at compile time, so no later initialiser can wipe out an early choice.
constinit std::atomic<int> chosen{kNotChosen};

}  // namespace

bool processor_has(VectorPath path) {
    // Indexed by the enum's number, so the order here must follow VectorPath: avx512vbmi is 0,
    // scalar is 4.
    static const bool has[] = {supports(VectorPath::avx512vbmi), supports(VectorPath::avx512bw),
                               supports(VectorPath::avx2), supports(VectorPath::ssse3), true};
    return has[static_cast<int>(path)];
}

VectorPath widest_vector_path() {
    for (const auto path : kWidestFirst)
        if (processor_has(path)) return path;
    return VectorPath::scalar;
}

VectorPath vector_path() {
    if (const int path = chosen.load(std::memory_order_relaxed); path != kNotChosen)
        return static_cast<VectorPath>(path);
    const auto widest = widest_vector_path();
    // Relaxed order is enough, since the number itself is all that threads pass on here.
    chosen.store(static_cast<int>(widest), std::memory_order_relaxed);
    return widest;
}

bool use_vector_path_for_testing(VectorPath path) {
    if (!processor_has(path)) return false;
    chosen.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

}  // namespace orvel
