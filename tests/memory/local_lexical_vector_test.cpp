/*
 * Checks how text becomes a unit vector of 64 components by hashing its terms, how stored vectors
 * are parsed, and how a request is scored against an index of them. Terms go through SHA-256,
 * which makes the results repeatable and lets tests work out the expected bucket and sign
 * themselves. The file also replaces the global operator new and delete for the whole test
 * program, so that one test can count the allocations made during a parse.
 */
#include "memory/node/local_lexical_vector.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "core/sha256.h"

#if !defined(__SANITIZE_ADDRESS__)
// Allocations made on a thread while it counts them: a refused document must not
// have been built first. The sanitizer builds keep their own allocator.
namespace {
// One pair per thread, so other threads cannot disturb a count. Both start from constants, which
// means that reading them inside operator new runs no initialiser that might itself allocate.
thread_local bool counting_allocations = false;
thread_local std::size_t counted_allocations = 0;
// malloc(0) may return null, which the callers would take for exhausted memory, so an empty
// request asks for one byte.
void* counted_allocation(std::size_t size) noexcept {
    if (counting_allocations) ++counted_allocations;
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace
void* operator new(std::size_t size) {
    if (void* memory = counted_allocation(size)) return memory;
    throw std::bad_alloc();
}
// Goes through the single-object form, so an array allocation is counted once and throws the same
// way.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
// Memory from the operators above comes from malloc, so each matching delete has to be replaced as
// well and end in free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#endif

namespace orvel {
namespace {

double length_of(const LexicalVector& vector) {
    double squares = 0;
    for (const double component : vector) squares += component * component;
    return std::sqrt(squares);
}

TEST(LocalLexicalVector, TermsAreAsciiRunsOfTwoOrMore) {
    EXPECT_TRUE(split_lexical_terms("a b c").empty());
    // The accented letter is not ASCII and ends the run, which leaves "caf". Digits count as part
    // of a term, so "x1" is long enough.
    EXPECT_EQ(split_lexical_terms("caf\u00e9 au lait, x1"), (std::vector<std::string>{"caf", "au", "lait", "x1"}));
    std::string many;
    for (int i = 0; i < 200; ++i) many += "w" + std::to_string(i) + " ";
    // All 200 words are distinct and long enough to be terms, so 128 is the cap at work and not a
    // filter.
    EXPECT_EQ(split_lexical_terms(many).size(), 128u);
}

TEST(LocalLexicalVector, SameTermsSameVector) {
    const auto first = build_local_lexical_vector("Hello, World!");
    const auto second = build_local_lexical_vector("hello world");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(first->size(), 64u);
    EXPECT_NEAR(length_of(*first), 1.0, 1e-12);
    // Scaling to unit length removes the weight of a repeated word when it is the only one.
    EXPECT_EQ(*build_local_lexical_vector("tea tea"), *build_local_lexical_vector("tea"));
}

TEST(LocalLexicalVector, BucketAndSignFromTheDigest) {
    const auto vector = build_local_lexical_vector("tea");
    ASSERT_TRUE(vector);
    const auto digest = sha256("tea");
    // The first four digest bytes are read as a big-endian number. As 64 divides 256, only the
    // last of them decides the bucket: a fourth byte of 200 gives bucket 8.
    const std::uint32_t leading = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                                  (std::uint32_t{digest[2]} << 8) | digest[3];
    const double sign = digest[4] % 2 == 0 ? 1.0 : -1.0;
    // With a single term the whole length sits in one component, so it is exactly 1 or -1 and
    // needs no tolerance.
    EXPECT_EQ((*vector)[leading % 64], sign);
}

TEST(LocalLexicalVector, AbsentVectors) {
    EXPECT_FALSE(build_local_lexical_vector(""));
    EXPECT_FALSE(build_local_lexical_vector("a b c"));
    // This text and the next have plenty of terms; it is what they tell, a credential and a health
    // matter, that leaves them without a vector.
    EXPECT_FALSE(build_local_lexical_vector("my password is swordfish and other words"));
    EXPECT_FALSE(build_local_lexical_vector("she was diagnosed last spring"));
    // Two terms in one bucket with opposite signs cancel out.
    std::optional<std::string> partner;
    const auto first_digest = sha256("aa");
    // About one candidate in 128 fits, one of 64 buckets and one of two signs, so the bound is
    // ample, and the digests make the search end at the same term on each run.
    for (int i = 0; i < 100000 && !partner; ++i) {
        const auto term = "t" + std::to_string(i);
        const auto digest = sha256(term);
        if (digest[3] % 64 == first_digest[3] % 64 && digest[4] % 2 != first_digest[4] % 2) partner = term;
    }
    ASSERT_TRUE(partner);
    // The sum is all zeros, and a vector without length cannot be scaled to 1, so there is none.
    EXPECT_FALSE(build_local_lexical_vector("aa " + *partner));
}

TEST(LocalLexicalVector, OnlyTheFirst420CharactersCount) {
    const std::string head = std::string(420, 'x') + " ";
    // The redaction cut keeps 419 characters and an ellipsis either way.
    EXPECT_EQ(*build_local_lexical_vector(head + "alpha beta"), *build_local_lexical_vector(head + "gamma delta"));
}

TEST(LocalLexicalVector, CosineSimilarityAgainstTheIndex) {
    const auto request = build_local_lexical_vector("green tea please");
    // One usable entry, one with 63 components instead of 64, and one whose stored text does not
    // parse and so holds no vector.
    LexicalEmbeddingIndex index;
    index["profile_fact:tea"] = {"emb.tea", build_local_lexical_vector("green tea")};
    index["profile_fact:short"] = {"emb.short", LexicalVector(63, 0.1)};
    index["profile_fact:broken"] = {"emb.broken", parse_lexical_vector_json("not json")};

    const auto tea = lexical_similarity(request, index, "profile_fact:tea");
    EXPECT_EQ(tea.embedding_id, "emb.tea");
    // Two of the request's three words are shared. If the words fall into different buckets the
    // cosine is 2/√6, about 0.82.
    EXPECT_GT(tea.similarity, 0.5);
    EXPECT_LE(tea.similarity, 1.0);
    const auto short_vector = lexical_similarity(request, index, "profile_fact:short");
    // An entry that exists but cannot be compared still reports its id, with similarity 0. No id
    // at all means that the request has no vector or the index has no such record.
    EXPECT_EQ(short_vector.embedding_id, "emb.short");
    EXPECT_EQ(short_vector.similarity, 0.0);
    EXPECT_EQ(lexical_similarity(request, index, "profile_fact:broken").embedding_id, "emb.broken");
    EXPECT_FALSE(lexical_similarity(std::nullopt, index, "profile_fact:tea").embedding_id);
    EXPECT_FALSE(lexical_similarity(request, index, "profile_fact:none").embedding_id);
}

TEST(LocalLexicalVector, StoredVectorText) {
    // Parsing takes the numbers as they stand: it neither scales them nor asks for 64 of them.
    EXPECT_EQ(parse_lexical_vector_json("[1, 0.5, -2]"), (LexicalVector{1.0, 0.5, -2.0}));
    EXPECT_FALSE(parse_lexical_vector_json("[1, \"a\"]"));
    EXPECT_FALSE(parse_lexical_vector_json("{}"));
    // Read by the strict reader: nesting past its depth is no vector.
    EXPECT_FALSE(parse_lexical_vector_json(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_EQ(parse_lexical_vector_json(" [0.25] "), (LexicalVector{0.25}));
    // Nor is what only a lenient reader takes: a byte order mark, or bytes after a NUL.
    EXPECT_FALSE(parse_lexical_vector_json("\xEF\xBB\xBF[0.25]"));
    EXPECT_FALSE(parse_lexical_vector_json(std::string("[0.25]") + std::string(1, '\0') + "]"));
}

// A stored text nested past the reader's depth is refused where the depth is
// passed, not built level by level into a value first.
TEST(LocalLexicalVector, DeepStoredTextIsRefusedBeforeItIsBuilt) {
#if defined(__SANITIZE_ADDRESS__)
    // The counting operators are compiled out in this build, so there is no counter to read.
    GTEST_SKIP() << "allocations are not counted under the address sanitizer";
#else
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The input is built before counting starts, and counting stops before the expectations run,
    // so only the parser's own allocations are in the number.
    counted_allocations = 0;
    counting_allocations = true;
    const auto parsed = parse_lexical_vector_json(deep);
    counting_allocations = false;
    EXPECT_FALSE(parsed);
    // Each level built would take at least one allocation.
    EXPECT_LT(counted_allocations, 10000u);
#endif
}

}  // namespace
}  // namespace orvel
