/*
 * Turns a request into lower-case search terms and tests receipts against them by substring, so
 * the term "art" also matches "start". One matching term is enough.
 */
#include "workspace/receipt_matching.h"

#include "core/text.h"

#include <algorithm>

namespace orvel {

namespace {

bool is_term_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::vector<std::string> receipt_search_terms(std::string_view text, std::vector<std::string> terms) {
    std::size_t start = 0;
    // Runs one step past the end so that a word reaching the end is cut as well. For "a to-do",
    // "a" is dropped at i = 1 for its length of 1, and "to-do" is taken at i = 7 with start = 2.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && is_term_character(text[i])) continue;
        if (i - start >= 2) {
            std::string term(text.substr(start, i - start));
            std::transform(term.begin(), term.end(), term.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
            if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
        }
        start = i + 1;
    }
    return terms;
}

bool receipt_matches_search_terms(const std::vector<std::string>& terms, const Receipt& receipt) {
    if (terms.empty()) return true;
    const std::string text =
        unicode_lowercase(receipt.action + " " + receipt.target + " " + receipt.result + " " + receipt.proof);
    return std::any_of(terms.begin(), terms.end(),
                       [&](const std::string& term) { return text.find(term) != std::string::npos; });
}

}  // namespace orvel
