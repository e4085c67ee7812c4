/*
 * Turns text into a hashed word vector and compares such vectors by cosine. Text is redacted and
 * checked for sensitivity before it is lower-cased, split into terms and counted into signed
 * buckets. The same steps must serve stored and request vectors: a change to the splitting, the
 * hash or the dimension makes vectors already stored incomparable with new ones.
 */
#include "memory/node/local_lexical_vector.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "core/json.h"
#include "core/text.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_text_redaction.h"

namespace orvel {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Bytes outside ASCII act as separators, as punctuation does: "a tea-pot" gives "tea" and "pot",
// while the single letter is dropped. Case is kept, so the caller has to lower it first.
std::vector<std::string> split_lexical_terms(std::string_view lowered_text) {
    constexpr std::size_t max_terms = 128;
    std::vector<std::string> terms;
    std::size_t at = 0;
    while (at < lowered_text.size() && terms.size() < max_terms) {
        while (at < lowered_text.size() && !is_ascii_alnum(lowered_text[at])) ++at;
        const auto start = at;
        while (at < lowered_text.size() && is_ascii_alnum(lowered_text[at])) ++at;
        if (at - start >= 2) terms.emplace_back(lowered_text.substr(start, at - start));
    }
    return terms;
}

std::optional<LexicalVector> build_local_lexical_vector(std::string_view text) {
    const auto redacted = redact_memory_text(text, 420);
    if (redacted.empty() || classify_sensitive_memory_text(redacted)) return std::nullopt;
    const auto terms = split_lexical_terms(lower_ascii(redacted));
    if (terms.empty()) return std::nullopt;
    LexicalVector vector(local_lexical_vector_dimension, 0.0);
    // Repeated terms add up in the same bucket with the same sign, so a word used twice weighs 2
    // or -2 before scaling.
    for (const auto& term : terms) {
        const auto digest = sha256(term);
        // The first four digest bytes as a big-endian number modulo 64 is the
        // low six bits of the fourth byte; the fifth byte's parity is the sign.
        const std::size_t bucket = digest[3] % local_lexical_vector_dimension;
        vector[bucket] += (digest[4] % 2 == 0) ? 1.0 : -1.0;
    }
    double squares = 0.0;
    for (const double component : vector) squares += component * component;
    // Opposite signs in a shared bucket can cancel to nothing, and dividing by a zero length would
    // give NaN.
    if (squares == 0.0) return std::nullopt;
    const double length = std::sqrt(squares);
    // With two filled buckets of 3 and 4 the length is 5, and they become 0.6 and 0.8.
    for (double& component : vector) component /= length;
    return vector;
}

// Neither the length nor the scale is checked here. An empty array gives an empty vector, which
// lexical_similarity scores as 0.
std::optional<LexicalVector> parse_lexical_vector_json(std::string_view text) {
    const auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    LexicalVector vector;
    vector.reserve(parsed->size());
    for (const auto& element : *parsed) {
        if (!element.is_number()) return std::nullopt;
        vector.push_back(element.get<double>());
    }
    return vector;
}

LexicalSimilarity lexical_similarity(const std::optional<LexicalVector>& request_vector,
                                     const LexicalEmbeddingIndex& index, std::string_view memory_id) {
    const auto found = index.find(memory_id);
    if (found == index.end() || !request_vector) return {};
    LexicalSimilarity out{found->second.embedding_id, 0.0};
    const auto& stored = found->second.vector;
    // The embedding id is already set in the result, so an unusable stored vector still names its
    // entry but scores 0.
    if (!stored || stored->size() != request_vector->size() || stored->empty()) return out;
    double dot = 0.0, request_squares = 0.0, stored_squares = 0.0;
    for (std::size_t index_in_vector = 0; index_in_vector < stored->size(); ++index_in_vector) {
        dot += (*request_vector)[index_in_vector] * (*stored)[index_in_vector];
        request_squares += (*request_vector)[index_in_vector] * (*request_vector)[index_in_vector];
        stored_squares += (*stored)[index_in_vector] * (*stored)[index_in_vector];
    }
    if (request_squares == 0.0 || stored_squares == 0.0) return out;
    // Divides by both lengths because a parsed vector need not have length 1. For (3, 4) and (6,
    // 8) the dot product is 50 and the lengths are 5 and 10, which gives 1.
    out.similarity = dot / (std::sqrt(request_squares) * std::sqrt(stored_squares));
    return out;
}

}  // namespace orvel
