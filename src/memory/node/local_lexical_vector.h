#pragma once
// A small signed bag-of-words vector made by hashing a text's words, so facts
// can be compared with a turn without any embedding model.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

inline constexpr std::string_view local_lexical_vector_provider = "local_lexical_vector";
inline constexpr std::string_view local_lexical_vector_version = "orvel_core_04.local_lexical_vector.v1";
inline constexpr std::size_t local_lexical_vector_dimension = 64;
// The similarity from which a fact counts as a vector hit.
inline constexpr double lexical_vector_hit_threshold = 0.14;

using LexicalVector = std::vector<double>;

// Absent when the redacted text is empty, sensitive or has no term, or when
// every bucket cancels out; otherwise 64 components of Euclidean length 1.
std::optional<LexicalVector> build_local_lexical_vector(std::string_view text);
// Runs of ASCII letters and digits of at least two characters, at most 128.
std::vector<std::string> split_lexical_terms(std::string_view lowered_text);

struct LexicalEmbeddingEntry {
    std::string embedding_id;
    std::optional<LexicalVector> vector;  // absent when the stored text was no array of numbers
};
// Source node id (the fact's memory id) to its stored embedding.
using LexicalEmbeddingIndex = std::map<std::string, LexicalEmbeddingEntry, std::less<>>;

// A stored vector_json text as a vector: absent unless a JSON array of numbers.
std::optional<LexicalVector> parse_lexical_vector_json(std::string_view text);

struct LexicalSimilarity {
    std::optional<std::string> embedding_id;
    double similarity = 0.0;
};
// The fact keeps its embedding id when it has an entry and a request vector
// exists; the similarity is the cosine, 0 when a vector is missing or the
// lengths differ.
LexicalSimilarity lexical_similarity(const std::optional<LexicalVector>& request_vector,
                                     const LexicalEmbeddingIndex& index, std::string_view memory_id);

}  // namespace orvel
