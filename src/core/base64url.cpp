#include "core/base64url.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "core/vector_path.h"

namespace orvel {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> decode_table = [] {
    std::array<int, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return table;
}();

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    const std::size_t full = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    const std::size_t length = full * 4 + (rest ? rest + 1 : 0);
    std::string out;
    // Written into the sized text at once: appending a character at a time checks
    // the capacity on every one.
    out.resize_and_overwrite(length, [&](char* to, std::size_t) {
        const std::uint8_t* from = bytes.data();
        for (std::size_t n = 0; n < full; ++n, from += 3, to += 4) {
            const std::uint32_t block = (from[0] << 16) | (from[1] << 8) | from[2];
            to[0] = alphabet[(block >> 18) & 63];
            to[1] = alphabet[(block >> 12) & 63];
            to[2] = alphabet[(block >> 6) & 63];
            to[3] = alphabet[block & 63];
        }
        if (rest) {
            const std::uint32_t block = (from[0] << 16) | (rest == 2 ? from[1] << 8 : 0);
            to[0] = alphabet[(block >> 18) & 63];
            to[1] = alphabet[(block >> 12) & 63];
            if (rest == 2) to[2] = alphabet[(block >> 6) & 63];
        }
        return length;
    });
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// The error for the first character that is not of the alphabet.
std::unexpected<std::string> refuse_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') return fail("base64url text must not carry \"=\" padding");
        if (decode_table[c] < 0) return fail(fmt::format("invalid base64url character at offset {}", i));
    }
    return fail("invalid base64url text");
}

}  // namespace

std::optional<std::size_t> base64url_decoded_size(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    const std::size_t rest = text.size() % 4;
    return text.size() / 4 * 3 + (rest ? rest - 1 : 0);
}

namespace {

#if defined(__x86_64__)
// Each character's two halves look up whether it is of the alphabet and what
// moves it onto its place there: a bit per row of the ASCII table a low half
// is not allowed in, and a row's offset ('_' shares its row with letters and
// is moved on by its own compare). A byte of 0x80 or above lands in a row
// where nothing is allowed.
#define ORVEL_BASE64URL_TABLES(set)                                                                              \
    const auto not_in_row = set(0x25, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x23, 0x3B, 0x3B,   \
                                0x3A, 0x3B, 0x33);                                                               \
    const auto row_bit = set(0x20, 0x20, 0x01, 0x02, 0x04, 0x08, 0x04, 0x10, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, \
                             0x20, 0x20);                                                                        \
    const auto row_offset = set(0, 0, 62 - '-', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0)

// Sixteen characters to twelve bytes at once; false when one is not of the
// alphabet. Built for SSSE3 (its byte shuffle does the look-ups), which the
// caller checks the processor for; the loop below serves the others.
__attribute__((target("ssse3"))) bool base64url_decode_sixteen(const unsigned char* from, std::uint8_t* to) {
    ORVEL_BASE64URL_TABLES(_mm_setr_epi8);
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i low = _mm_and_si128(text, _mm_set1_epi8(0x0F));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(text, 4), _mm_set1_epi8(0x0F));
    const __m128i refused = _mm_and_si128(_mm_shuffle_epi8(not_in_row, low), _mm_shuffle_epi8(row_bit, high));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(refused, _mm_setzero_si128())) != 0xFFFF) return false;
    const __m128i underscore = _mm_and_si128(_mm_cmpeq_epi8(text, _mm_set1_epi8('_')), _mm_set1_epi8(63 - '_' + 'A'));
    const __m128i sextets = _mm_add_epi8(_mm_add_epi8(text, _mm_shuffle_epi8(row_offset, high)), underscore);
    // Two sextets to twelve bits, then two of those to the block's 24 bits.
    const __m128i pairs = _mm_maddubs_epi16(sextets, _mm_set1_epi32(0x01400140));
    const __m128i blocks = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    // Each block's three bytes, most significant first, packed into twelve.
    const __m128i packed =
        _mm_shuffle_epi8(blocks, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), packed);
    const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 8)));
    std::memcpy(to + 8, &last, sizeof last);
    return true;
}

// The same for 32 characters to 24 bytes, where the processor has AVX2.
__attribute__((target("avx2"))) bool base64url_decode_thirty_two(const unsigned char* from, std::uint8_t* to) {
    const auto twice = [](auto... bytes) __attribute__((target("avx2"))) {
        return _mm256_setr_epi8(static_cast<char>(bytes)..., static_cast<char>(bytes)...);
    };
    ORVEL_BASE64URL_TABLES(twice);
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    const __m256i low = _mm256_and_si256(text, _mm256_set1_epi8(0x0F));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), _mm256_set1_epi8(0x0F));
    const __m256i refused =
        _mm256_and_si256(_mm256_shuffle_epi8(not_in_row, low), _mm256_shuffle_epi8(row_bit, high));
    if (!_mm256_testz_si256(refused, refused)) return false;
    const __m256i underscore =
        _mm256_and_si256(_mm256_cmpeq_epi8(text, _mm256_set1_epi8('_')), _mm256_set1_epi8(63 - '_' + 'A'));
    const __m256i sextets = _mm256_add_epi8(_mm256_add_epi8(text, _mm256_shuffle_epi8(row_offset, high)), underscore);
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i blocks = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    // Twelve bytes at the foot of each half, then the halves side by side.
    const __m256i packed = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(blocks, twice(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)),
        _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), _mm256_extracti128_si256(packed, 1));
    return true;
}
// The same for 64 characters to 48 bytes with AVX-512BW: the look-ups are
// those of the narrower reads, in each 16-byte lane. (A "maskz" form with
// every lane set is the plain intrinsic, whose header trips the compiler's
// uninitialised-value warning.)
__attribute__((target("avx512f,avx512bw"))) bool base64url_decode_sixty_four_bw(const unsigned char* from,
                                                                                std::uint8_t* to) {
    const auto four_times = [](auto... bytes) __attribute__((target("avx512f,avx512bw"))) {
        return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_setr_epi8(static_cast<char>(bytes)...));
    };
    ORVEL_BASE64URL_TABLES(four_times);
    const __m512i text = _mm512_loadu_si512(from);
    const __m512i low = _mm512_and_si512(text, _mm512_set1_epi8(0x0F));
    const __m512i high = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, text, 4), _mm512_set1_epi8(0x0F));
    const __m512i refused = _mm512_and_si512(_mm512_shuffle_epi8(not_in_row, low), _mm512_shuffle_epi8(row_bit, high));
    if (_mm512_test_epi8_mask(refused, refused) != 0) return false;
    const __m512i underscore = _mm512_maskz_mov_epi8(_mm512_cmpeq_epi8_mask(text, _mm512_set1_epi8('_')),
                                                     _mm512_set1_epi8(63 - '_' + 'A'));
    const __m512i sextets = _mm512_add_epi8(_mm512_add_epi8(text, _mm512_shuffle_epi8(row_offset, high)), underscore);
    const __m512i pairs = _mm512_maddubs_epi16(sextets, _mm512_set1_epi32(0x01400140));
    const __m512i blocks = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    // Twelve bytes at the foot of each lane, then the lanes' twelve side by side.
    const __m512i packed = _mm512_maskz_permutexvar_epi32(
        0xFFFF, _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15),
        _mm512_shuffle_epi8(blocks, four_times(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)));
    _mm512_mask_storeu_epi8(to, 0x0000FFFFFFFFFFFFull, packed);
    return true;
}
#undef ORVEL_BASE64URL_TABLES

// The same with AVX-512 VBMI, whose byte permutes look every character up in
// one 128-entry table: its sextet, or 0x80 where it is not of the alphabet (a
// byte of 0x80 or above keeps its own high bit), and pack the blocks' bytes at
// once.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) bool base64url_decode_sixty_four_vbmi(const unsigned char* from,
                                                                                            std::uint8_t* to) {
    alignas(64) static constexpr std::array<std::uint8_t, 128> table = [] {
        std::array<std::uint8_t, 128> made{};
        made.fill(0x80);
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            made[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
        return made;
    }();
    const __m512i text = _mm512_loadu_si512(from);
    const __m512i sextets =
        _mm512_permutex2var_epi8(_mm512_load_si512(table.data()), text, _mm512_load_si512(table.data() + 64));
    if (_mm512_movepi8_mask(_mm512_or_si512(sextets, text)) != 0) return false;
    const __m512i pairs = _mm512_maddubs_epi16(sextets, _mm512_set1_epi32(0x01400140));
    const __m512i blocks = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    alignas(64) static constexpr std::array<std::uint8_t, 64> order = [] {
        std::array<std::uint8_t, 64> made{};
        for (std::size_t block = 0; block < 16; ++block)
            for (std::size_t byte = 0; byte < 3; ++byte) made[block * 3 + byte] = static_cast<std::uint8_t>(block * 4 + 2 - byte);
        return made;
    }();
    const __m512i packed = _mm512_maskz_permutexvar_epi8(~0ull, _mm512_load_si512(order.data()), blocks);
    _mm512_mask_storeu_epi8(to, 0x0000FFFFFFFFFFFFull, packed);
    return true;
}
#endif

}  // namespace

Result<std::size_t> base64url_decode_into(std::string_view text, std::span<std::uint8_t> room) {
    const auto size = base64url_decoded_size(text);
    if (!size) return fail(fmt::format("invalid base64url length {}", text.size()));
    if (room.size() < *size) return fail("base64url output room is too small");
    const std::size_t full = text.size() / 4;
    const std::size_t rest = text.size() % 4;
    // Four characters to three bytes at a time: sealed values are decoded on
    // every row a store reads.
    const auto* from = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* to = room.data();
    std::size_t n = 0;
#if defined(__x86_64__)
    // Each way takes what the wider one before it left; the order of the enum.
    const auto path = vector_path();
    if (path == VectorPath::avx512vbmi)
        for (; n + 16 <= full; n += 16, from += 64, to += 48)
            if (!base64url_decode_sixty_four_vbmi(from, to)) return refuse_character(text);
    if (path == VectorPath::avx512bw)
        for (; n + 16 <= full; n += 16, from += 64, to += 48)
            if (!base64url_decode_sixty_four_bw(from, to)) return refuse_character(text);
    if (path <= VectorPath::avx2)
        for (; n + 8 <= full; n += 8, from += 32, to += 24)
            if (!base64url_decode_thirty_two(from, to)) return refuse_character(text);
    if (path <= VectorPath::ssse3)
        for (; n + 4 <= full; n += 4, from += 16, to += 12)
            if (!base64url_decode_sixteen(from, to)) return refuse_character(text);
#endif
    for (; n < full; ++n, from += 4, to += 3) {
        const int a = decode_table[from[0]], b = decode_table[from[1]], c = decode_table[from[2]],
                  d = decode_table[from[3]];
        if ((a | b | c | d) < 0) return refuse_character(text);
        const std::uint32_t block = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                    (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        to[0] = static_cast<std::uint8_t>(block >> 16);
        to[1] = static_cast<std::uint8_t>(block >> 8);
        to[2] = static_cast<std::uint8_t>(block);
    }
    if (rest) {
        const int a = decode_table[from[0]], b = decode_table[from[1]], c = rest == 3 ? decode_table[from[2]] : 0;
        if ((a | b | c) < 0) return refuse_character(text);
        const std::uint32_t block =
            (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) | (static_cast<std::uint32_t>(c) << 6);
        to[0] = static_cast<std::uint8_t>(block >> 16);
        if (rest == 3) to[1] = static_cast<std::uint8_t>(block >> 8);
        // Left-over bits must be zero, else two texts would decode to the same bytes.
        const std::uint32_t left_over = rest == 2 ? (block >> 12) & 0x0F : (block >> 6) & 0x03;
        if (left_over != 0) return fail("base64url text is not canonical: trailing bits are not zero");
    }
    return *size;
}

Base64urlRun base64url_decode_run(std::string_view text, std::span<std::uint8_t> room) {
    if (room.size() < text.size() / 4 * 3 + 2) return {0, fail("base64url output room is too small")};
    const std::size_t full = text.size() / 4;
    const auto* from = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* to = room.data();
    std::size_t n = 0;
    // Whole blocks of the run as base64url_decode_into reads them; a block the
    // run ends in is left to the narrower reads, down to the characters.
#if defined(__x86_64__)
    const auto path = vector_path();
    if (path == VectorPath::avx512vbmi)
        for (; n + 16 <= full && base64url_decode_sixty_four_vbmi(from, to); n += 16, from += 64, to += 48) {
        }
    if (path == VectorPath::avx512bw)
        for (; n + 16 <= full && base64url_decode_sixty_four_bw(from, to); n += 16, from += 64, to += 48) {
        }
    if (path <= VectorPath::avx2)
        for (; n + 8 <= full && base64url_decode_thirty_two(from, to); n += 8, from += 32, to += 24) {
        }
    if (path <= VectorPath::ssse3)
        for (; n + 4 <= full && base64url_decode_sixteen(from, to); n += 4, from += 16, to += 12) {
        }
#endif
    for (; n < full; ++n, from += 4, to += 3) {
        const int a = decode_table[from[0]], b = decode_table[from[1]], c = decode_table[from[2]],
                  d = decode_table[from[3]];
        if ((a | b | c | d) < 0) break;
        const std::uint32_t block = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                    (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        to[0] = static_cast<std::uint8_t>(block >> 16);
        to[1] = static_cast<std::uint8_t>(block >> 8);
        to[2] = static_cast<std::uint8_t>(block);
    }
    // Fewer than four characters of the run are left: they decode as a text's end does.
    std::size_t characters = n * 4;
    while (characters < text.size() && decode_table[static_cast<unsigned char>(text[characters])] >= 0) ++characters;
    Base64urlRun run{characters, n * 3};
    if (characters > n * 4) {
        const auto end = base64url_decode_into(text.substr(n * 4, characters - n * 4), room.subspan(n * 3));
        run.bytes = end ? Result<std::size_t>(n * 3 + *end) : std::unexpected(end.error());
    }
    return run;
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    const auto size = base64url_decoded_size(text);
    if (!size) return fail(fmt::format("invalid base64url length {}", text.size()));
    std::vector<std::uint8_t> out(*size);
    TRY(base64url_decode_into(text, out));
    return out;
}

}  // namespace orvel
