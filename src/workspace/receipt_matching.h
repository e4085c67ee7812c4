#pragma once
// Which receipts a memory context package mentions for a request.
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"  // unicode_lowercase
#include "workspace/receipts.h"

namespace orvel {

// The search terms of a request: its words, cut at every character that is not
// an ASCII letter, digit, "-" or "_", lower-cased, at least two characters, each
// once (first occurrence first).
std::vector<std::string> receipt_search_terms(std::string_view text, std::vector<std::string> terms = {});

// True when no terms are given, or when one term occurs byte for byte in the
// Unicode-lower-cased text of action, target, result and proof joined by blanks
// (id and timestamp are not searched). The terms are used as given.
bool receipt_matches_search_terms(const std::vector<std::string>& terms, const Receipt& receipt);

}  // namespace orvel
