// A driver for a harness's LLVMFuzzerTestOneInput where libFuzzer is not at hand
// (g++ with ASan and UBSan): it runs every corpus input, then random mutations of
// them (byte edits, splices and the harness's tokens) until the time is up. No
// coverage guidance; an input that fails is written to <artifact prefix>crash.
// Flags as libFuzzer's: -max_total_time=S -max_len=N -artifact_prefix=P -seed=N.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// A copy of the input being run, kept global because the signal handler and the sanitizer callback
// take no argument that could carry it.
std::string current;
// Opened before the first run, so that saving a failing input needs no more than a write. It stays
// negative when the file cannot be opened; the runs then go on and nothing is saved.
int artifact = -1;

void write_current() {
    // One failure can come here twice, by the sanitizer's callback and then by the abort signal. A
    // second write would append the input to the file again.
    static bool once = false;
    if (artifact < 0 || once) return;
    once = true;
    [[maybe_unused]] auto written = ::write(artifact, current.data(), current.size());
}

void on_fatal_signal(int signal) {
    // Save first, then restore the default action and raise again: the process still ends by the
    // original signal, so whoever started it sees the failure.
    write_current();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

constexpr const char* kTokens[] = {"{", "}", "[", "]", "\"", ":", ",", "\\", "\\u0000", "\\ud800", "null", "true",
                                   "false", "0", "-1", "1e999", "1.5e-7", "\"token\"", "\"domain\"", "\"vault.metadata\"",
                                   "\"pin\"", "\"a\":", "\xc3\xa9", "\xff", "\xed\xa0\x80", " ", "\n", "{\"a\":{\"a\":["};

// Works on its own copy, so the corpus stays as loaded. The corpus must not be empty, since its
// size is used as a divisor.
std::string mutate(std::string input, std::mt19937_64& random, const std::vector<std::string>& corpus, std::size_t max_len) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the size, which lets insertions append. Overwriting and erasing
        // need an existing byte, so for them that position means no edit.
        const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
        switch (random() % 6) {
            case 0: if (!input.empty() && at < input.size()) input[at] = static_cast<char>(random()); break;
            // Erases 1 to 8 bytes but never past the end: at position 7 of 10 bytes, 1 to 3.
            case 1: if (at < input.size()) input.erase(at, 1 + random() % std::min<std::size_t>(8, input.size() - at)); break;
            case 2: input.insert(at, 1, static_cast<char>(random())); break;
            case 3: input.insert(at, kTokens[random() % std::size(kTokens)]); break;
            case 4: {
                const auto& other = corpus[random() % corpus.size()];
                if (other.empty()) break;
                const std::size_t from = random() % other.size();
                input.insert(at, other.substr(from, 1 + random() % (other.size() - from)));
                break;
            }
            default: {
                if (input.empty()) break;
                const std::size_t from = random() % input.size();
                const auto piece = input.substr(from, 1 + random() % std::min<std::size_t>(64, input.size() - from));
                // Repeating one short piece builds deep nesting or long runs, up to 64 * 200 =
                // 12800 bytes in one edit.
                const int copies = 1 + static_cast<int>(random() % 200);
                std::string repeated;
                for (int c = 0; c < copies; ++c) repeated += piece;
                input.insert(at, repeated);
            }
        }
    }
    // Cut once after all edits, so the input may be longer than the limit in between.
    if (input.size() > max_len) input.resize(max_len);
    return input;
}

// The copy must be stored before the harness is called, or a crash would save the previous input.
// A failing input ends the process here; the constant true just lets callers count runs.
bool run(const std::string& input) {
    current = input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Left at zero, the corpus is replayed and no mutation runs.
    double seconds = 0;
    std::size_t max_len = 4096;
    std::string prefix = "./";
    // Printed at the start, so that -seed can repeat the sequence of mutations for the same corpus
    // in the same order.
    std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("-max_total_time=")) seconds = std::stod(arg.substr(16));
        else if (arg.starts_with("-max_len=")) max_len = std::stoul(arg.substr(9));
        else if (arg.starts_with("-artifact_prefix=")) prefix = arg.substr(17);
        else if (arg.starts_with("-seed=")) seed = std::stoull(arg.substr(6));
        else if (arg.starts_with("-")) continue;
        else {
            const std::filesystem::path path = arg;
            std::vector<std::filesystem::path> files;
            if (std::filesystem::is_directory(path))
                for (const auto& entry : std::filesystem::directory_iterator(path)) files.push_back(entry.path());
            else files.push_back(path);
            for (const auto& file : files) {
                std::ifstream in(file, std::ios::binary);
                corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
    }
    // Gives the mutations one empty input to grow from when no path was named.
    if (corpus.empty()) corpus.emplace_back();
    const std::string artifact_path = prefix + "crash";
    artifact = ::open(artifact_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer can end the process after a report without raising a signal, which the
    // handlers below would miss.
    __sanitizer_set_death_callback(write_current);
#endif
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(signal, on_fatal_signal);

    std::printf("seed %llu, %zu corpus inputs\n", static_cast<unsigned long long>(seed), corpus.size());
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t runs = 0;
    // Runs whole whatever the time limit, but its time counts: with a limit of 10 s and a replay
    // of 4 s, 6 s remain for mutations.
    for (const auto& input : corpus) runs += run(input);
    std::mt19937_64 random(seed);
    const auto until = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until)
        for (int batch = 0; batch < 64; ++batch) runs += run(mutate(corpus[random() % corpus.size()], random, corpus, max_len));
    // Reached only when no input ended the process, so the still empty artifact is removed and its
    // presence afterwards marks a failure.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(artifact);
    ::unlink(artifact_path.c_str());
    std::printf("Done %llu runs in %.0f second(s)\n", static_cast<unsigned long long>(runs), took);
    return 0;
}
