// orvel-upgrade-seed --workspace DIR [--memory N] [--quarn N] [--overwatch N] [--documents N]
// A workspace of chosen amounts for an upgrade measure (bench/upgrade_from_previous.sh):
// signed in and set up as the seasoned workspace is, holding N memory facts, N Quarn
// conversations, N Overwatch events and N documents, and nothing else. It uses only
// the seasoned generator's amounts, so the same file builds in an earlier tree and
// writes exactly what that build writes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "seasoned/seasoned_workspace.h"

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "orvel-upgrade-seed: %s\n"
                 "usage: orvel-upgrade-seed --workspace DIR [--memory N] [--quarn N] [--overwatch N] [--documents N]\n"
                 "Run it inside the Secret Service the app will open DIR with (scripts/private-keyring).\n",
                 why);
    return 2;
}

bool read_count(const char* text, int& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end || value < 0 || value > 10'000'000) return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    auto amounts = orvel::seasoned::SeasonedAmounts::empty();
    int memory = 5002, quarn = 100, overwatch = 5000, documents = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        int* count = argument == "--memory"      ? &memory
                     : argument == "--quarn"     ? &quarn
                     : argument == "--overwatch" ? &overwatch
                     : argument == "--documents" ? &documents
                                                 : nullptr;
        if (argument == "--workspace" && i + 1 < argc) {
            folder = argv[++i];
        } else if (count && i + 1 < argc) {
            if (!read_count(argv[++i], *count)) return usage((std::string(argument) + " needs a count").c_str());
        } else {
            return usage(("unknown argument " + std::string(argument)).c_str());
        }
    }
    if (folder.empty()) return usage("--workspace DIR is required");
    amounts.memory_facts = memory;
    amounts.overwatch_events = overwatch;
    amounts.overwatch_long_work = overwatch / 5;
    amounts.documents = documents;
    // Two long conversations (60 and 200 messages) and about two turns in each other one.
    amounts.quarn_conversations = quarn;
    if (quarn > 0) {
        amounts.quarn_long_messages = 60;
        amounts.quarn_longest_messages = 200;
        amounts.quarn_turns = 130 + 2 * quarn;
    }
    const auto report = orvel::seasoned::make_seasoned_workspace(
        folder, amounts, [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); });
    if (!report) {
        std::fprintf(stderr, "orvel-upgrade-seed: %s\n", report.error().c_str());
        return 1;
    }
    std::string lines;
    for (const auto& [name, value] : report->counts) lines += name + "\t" + std::to_string(value) + "\n";
    for (const auto& [name, id] : report->ids) lines += name + "\t" + id + "\n";
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (FILE* file = std::fopen((trimmed + ".tsv").c_str(), "w")) {
        std::fputs(lines.c_str(), file);
        std::fclose(file);
    }
    // The setup's workers hold the process open; what they would still write is not ours.
    std::_Exit(0);
}
