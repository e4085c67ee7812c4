#include "core/sqlite_text_functions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvel::db {

namespace {

using Byte = unsigned char;

// One character on from z, as SQLite steps: a byte from 0xc0 on takes every
// continuation byte after it.
const Byte* skip_character(const Byte* z) {
    if (*z++ >= 0xc0)
        while ((*z & 0xc0) == 0x80) ++z;
    return z;
}

// The bytes before the first NUL of a text of `bytes` bytes, when all of them are ASCII.
bool ascii_until_nul(const Byte* z, int bytes, int& until) {
    const void* nul = std::memchr(z, 0, static_cast<std::size_t>(bytes));
    until = nul ? static_cast<int>(static_cast<const Byte*>(nul) - z) : bytes;
    int i = 0;
    for (; i + 8 <= until; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, z + i, sizeof word);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < until; ++i)
        if (z[i] >= 0x80) return false;
    return true;
}

void length_function(sqlite3_context* context, int, sqlite3_value** arguments) {
    switch (sqlite3_value_type(arguments[0])) {
        case SQLITE_BLOB:
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            sqlite3_result_int(context, sqlite3_value_bytes(arguments[0]));
            return;
        case SQLITE_TEXT: {
            const auto* z = sqlite3_value_text(arguments[0]);
            if (!z) return;
            int until = 0;
            if (ascii_until_nul(z, sqlite3_value_bytes(arguments[0]), until)) {
                sqlite3_result_int(context, until);
                return;
            }
            int characters = 0;
            while (*z) {
                z = skip_character(z);
                ++characters;
            }
            sqlite3_result_int(context, characters);
            return;
        }
        default:
            sqlite3_result_null(context);
    }
}

void substr_function(sqlite3_context* context, int count, sqlite3_value** arguments) {
    if (sqlite3_value_type(arguments[1]) == SQLITE_NULL || (count == 3 && sqlite3_value_type(arguments[2]) == SQLITE_NULL))
        return;
    const int type = sqlite3_value_type(arguments[0]);
    // SQLite reads the offsets as 32-bit integers.
    std::int64_t start = sqlite3_value_int(arguments[1]);
    const Byte* z = nullptr;
    std::int64_t length = 0;
    bool ascii = false;
    int until = 0;
    if (type == SQLITE_BLOB) {
        length = sqlite3_value_bytes(arguments[0]);
        z = static_cast<const Byte*>(sqlite3_value_blob(arguments[0]));
        if (!z) return;
    } else {
        z = sqlite3_value_text(arguments[0]);
        if (!z) return;
        ascii = ascii_until_nul(z, sqlite3_value_bytes(arguments[0]), until);
        if (start < 0) {
            if (ascii) length = until;
            else
                for (const Byte* at = z; *at; ++length) at = skip_character(at);
        }
    }
    std::int64_t taken = 0;
    bool negative_count = false;
    if (count == 3) {
        taken = sqlite3_value_int(arguments[2]);
        if (taken < 0) {
            taken = -taken;
            negative_count = true;
        }
    } else {
        taken = sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1);
    }
    if (start < 0) {
        start += length;
        if (start < 0) {
            taken += start;
            if (taken < 0) taken = 0;
            start = 0;
        }
    } else if (start > 0) {
        --start;
    } else if (taken > 0) {
        --taken;
    }
    if (negative_count) {
        start -= taken;
        if (start < 0) {
            taken += start;
            start = 0;
        }
    }
    if (type != SQLITE_BLOB) {
        const Byte* from = z;
        const Byte* to = nullptr;
        if (ascii) {
            from = z + std::min<std::int64_t>(start, until);
            to = from + std::min<std::int64_t>(taken, z + until - from);
        } else {
            for (; *from && start; --start) from = skip_character(from);
            for (to = from; *to && taken; --taken) to = skip_character(to);
        }
        sqlite3_result_text64(context, reinterpret_cast<const char*>(from), static_cast<sqlite3_uint64>(to - from),
                              SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
        if (start + taken > length) {
            taken = length - start;
            if (taken < 0) taken = 0;
        }
        sqlite3_result_blob64(context, z + start, static_cast<sqlite3_uint64>(taken), SQLITE_TRANSIENT);
    }
}

}  // namespace

Status use_ascii_text_functions(sqlite3* handle) {
    // Deterministic and innocuous as the built-ins are: partial indexes and views may use them.
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    const struct {
        const char* name;
        int arguments;
        void (*function)(sqlite3_context*, int, sqlite3_value**);
    } replaced[] = {{"length", 1, length_function},
                    {"substr", 2, substr_function},
                    {"substr", 3, substr_function},
                    {"substring", 2, substr_function},
                    {"substring", 3, substr_function}};
    for (const auto& each : replaced)
        if (sqlite3_create_function_v2(handle, each.name, each.arguments, flags, nullptr, each.function, nullptr,
                                       nullptr, nullptr) != SQLITE_OK)
            return fail(sqlite3_errmsg(handle));
    return {};
}

Status use_ascii_text_functions(Connection& connection) { return use_ascii_text_functions(connection.handle()); }

}  // namespace orvel::db
