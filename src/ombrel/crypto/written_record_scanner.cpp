#include "ombrel/crypto/written_record_scanner.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/base64url.h"
#include "core/vector_path.h"

namespace orvel {

namespace {

bool is_plain(char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes is not plain: below 0x20, 0x7f or above, '"' or '\\'.
bool has_unplain_byte(std::uint64_t word) {
    const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
    const std::uint64_t high_or_delete = (word | (word + kOnes)) & kHighs;
    return (below_space | high_or_delete | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

#if defined(__x86_64__)
// Sixty-four bytes at a time, the last few through a masked load (which reads
// nothing past the text): where the first byte that is not plain is, or the size.
__attribute__((target("avx512f,avx512bw"))) std::size_t plain_prefix_sixty_four(std::string_view text) {
    const char* bytes = text.data();
    for (std::size_t at = 0;; at += 64) {
        const std::size_t left = text.size() - at;
        if (left == 0) return text.size();
        const __mmask64 live = left >= 64 ? ~0ull : ~0ull >> (64 - left);
        const __m512i block = _mm512_maskz_loadu_epi8(live, bytes + at);
        const __mmask64 unplain = (_mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('"')) |
                                   _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('\\')) |
                                   _mm512_cmplt_epu8_mask(block, _mm512_set1_epi8(0x20)) |
                                   _mm512_cmpge_epu8_mask(block, _mm512_set1_epi8(0x7f))) &
                                  live;
        if (unplain != 0) return at + static_cast<std::size_t>(__builtin_ctzll(unplain));
        if (left <= 64) return text.size();
    }
}

// Thirty-two bytes at a time from `at`: where the first byte that is not plain
// is, or the offset of the last whole block's end.
__attribute__((target("avx2"))) std::size_t plain_prefix_thirty_two(std::string_view text, std::size_t at) {
    for (; text.size() - at >= 32; at += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
        const __m256i unplain = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')),
                            _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\'))),
            _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), bytes),
                            _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(0x7f))));
        if (const int mask = _mm256_movemask_epi8(unplain); mask != 0)
            return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    return at;
}
#endif

// The offset of the first byte that is not plain, or the size.
std::size_t plain_prefix(std::string_view text) {
    std::size_t at = 0;
    [[maybe_unused]] const VectorPath path = vector_path();
#if defined(__x86_64__)
    // A sealed value's base64 text runs to thousands of bytes.
    if (path <= VectorPath::avx512bw) return plain_prefix_sixty_four(text);
    if (path <= VectorPath::avx2) {
        at = plain_prefix_thirty_two(text, at);
        if (text.size() - at >= 32) return at;
    }
#endif
#if defined(__SSE2__)
    // Sixteen bytes at a time over a long base64 text.
    for (; path <= VectorPath::ssse3 && text.size() - at >= 16; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        // Signed, so bytes of 0x80 and above count as below the space too.
        const __m128i unplain = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
            _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7f))));
        if (const int mask = _mm_movemask_epi8(unplain); mask != 0)
            return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    // Eight bytes at a time over the rest; the exact byte is found below.
    for (std::uint64_t word; text.size() - at >= sizeof word; at += sizeof word) {
        std::memcpy(&word, text.data() + at, sizeof word);
        if (has_unplain_byte(word)) break;
    }
    while (at < text.size() && is_plain(text[at])) ++at;
    return at;
}

// Whether the `size` bytes at `a` and `b` are the same: compared here eight at
// a time, as a call out to memcmp costs more than a key name's few bytes.
bool same_bytes(const char* a, const char* b, std::size_t size) {
    for (std::uint64_t x, y; size >= sizeof x; a += sizeof x, b += sizeof x, size -= sizeof x) {
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        if (x != y) return false;
    }
    for (; size > 0; ++a, ++b, --size)
        if (*a != *b) return false;
    return true;
}

}  // namespace

bool WrittenRecordScanner::key(std::string_view name) {
    const char opening = first_ ? '{' : ',';
    first_ = false;
    if (rest_.size() < name.size() + 4 || rest_[0] != opening || rest_[1] != '"') return false;
    if (!same_bytes(rest_.data() + 2, name.data(), name.size()) || rest_[2 + name.size()] != '"' ||
        rest_[3 + name.size()] != ':')
        return false;
    rest_.remove_prefix(name.size() + 4);
    return true;
}

bool WrittenRecordScanner::text(std::string_view& out) {
    if (rest_.empty() || rest_[0] != '"') return false;
    // The text ends at its first byte that is not plain, which must be the closing quote.
    const std::size_t end = 1 + plain_prefix(rest_.substr(1));
    if (end >= rest_.size() || rest_[end] != '"') return false;
    out = rest_.substr(1, end - 1);
    rest_.remove_prefix(end + 1);
    return true;
}

bool WrittenRecordScanner::base64url_text(std::string_view& out, std::span<std::uint8_t> room,
                                          std::optional<std::size_t>& decoded) {
    decoded.reset();
    if (rest_.empty() || rest_[0] != '"') return false;
    const std::string_view body = rest_.substr(1);
    // Every character of the alphabet is plain: a run of them that the closing
    // quote ends is the text text() finds, and its bytes come with it.
    if (room.size() >= body.size() / 4 * 3 + 2) {
        auto run = base64url_decode_run(body, room);
        if (run.characters < body.size() && body[run.characters] == '"') {
            out = body.substr(0, run.characters);
            if (run.bytes) decoded = *run.bytes;
            rest_.remove_prefix(run.characters + 2);
            return true;
        }
    }
    return text(out);
}

bool WrittenRecordScanner::text(std::string& out) {
    std::string_view view;
    if (!text(view)) return false;
    out.assign(view);
    return true;
}

bool WrittenRecordScanner::optional_text(std::optional<std::string_view>& out) {
    if (rest_.starts_with("null")) {
        rest_.remove_prefix(4);
        out.reset();
        return true;
    }
    std::string_view value;
    if (!text(value)) return false;
    out = value;
    return true;
}

bool WrittenRecordScanner::optional_text(std::optional<std::string>& out) {
    std::optional<std::string_view> view;
    if (!optional_text(view)) return false;
    out = view ? std::optional<std::string>(*view) : std::nullopt;
    return true;
}

bool WrittenRecordScanner::integer(std::int64_t& out) {
    std::size_t digits = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') ++digits;
    if (digits == 0 || digits > 18 || (digits > 1 && rest_[0] == '0')) return false;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (rest_[i] - '0');
    out = value;
    rest_.remove_prefix(digits);
    return true;
}

bool WrittenRecordScanner::end() { return rest_ == "}"; }

}  // namespace orvel
