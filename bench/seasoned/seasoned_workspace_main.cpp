// orvel-seasoned-workspace --workspace DIR [--empty] [--synced] [--scale F]
// Makes a workspace as a user has it after some months (or, with --empty, one
// signed in and set up the same with nothing stored) and prints what it made
// and the ids a benchmark needs, one "name<TAB>value" line each, on standard
// output and in "DIR.tsv".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "seasoned/seasoned_workspace.h"

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "orvel-seasoned-workspace: %s\n"
                 "usage: orvel-seasoned-workspace --workspace DIR [--empty] [--synced] [--scale F]\n"
                 "Run it inside the Secret Service the app will open DIR with (scripts/private-keyring).\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    bool empty = false, synced = false;
    double scale = 1.0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--workspace" && i + 1 < argc) {
            folder = argv[++i];
        } else if (argument == "--empty") {
            empty = true;
        } else if (argument == "--synced") {
            synced = true;
        } else if (argument == "--scale" && i + 1 < argc) {
            char* end = nullptr;
            scale = std::strtod(argv[++i], &end);
            if (!end || *end || !(scale > 0)) return usage("--scale needs a positive number");
        } else if (argument == "--help" || argument == "-h") {
            usage("makes a seasoned workspace");
            return 0;
        } else {
            return usage(("unknown argument " + std::string(argument)).c_str());
        }
    }
    if (folder.empty()) return usage("--workspace DIR is required");
    auto amounts = empty ? orvel::seasoned::SeasonedAmounts::empty() : orvel::seasoned::SeasonedAmounts{}.scaled(scale);
    amounts.synced = synced;
    const auto report = orvel::seasoned::make_seasoned_workspace(
        folder, amounts, [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); });
    if (!report) {
        std::fprintf(stderr, "orvel-seasoned-workspace: %s\n", report.error().c_str());
        // As below: the setup's workers would hold a normal exit open.
        std::fflush(stderr);
        std::_Exit(1);
    }
    // The same lines on standard output and in "<folder>.tsv" beside the workspace.
    std::string lines;
    for (const auto& [name, count] : report->counts) lines += name + "\t" + std::to_string(count) + "\n";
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
