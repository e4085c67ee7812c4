#pragma once
// The least work the start's proof of every sealed value has to do on a
// workspace database: read every sealed value from a connection of its own,
// and open with AES-256-GCM as many ciphertexts, each as long as its value's
// own (sealed beforehand under a key in memory, one cipher context for them
// all). No decoding, no associated data, no JSON.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base64url.h"
#include "core/crypto.h"
#include "ombrel/crypto/protected_column_list.h"
#include "ombrel/crypto/protected_envelope.h"
#include "quarn/migrations/quarn_schema_sql.h"

namespace orvel {

// Every sealed column the start proves, a table's columns together (the proof
// reads them in one pass): "table", "column, column".
inline std::vector<std::pair<std::string, std::string>> sealed_columns() {
    std::vector<std::pair<std::string, std::string>> columns;
    const auto add = [&columns](std::string_view table, std::string_view column) {
        if (!columns.empty() && columns.back().first == table) columns.back().second += fmt::format(", {}", column);
        else columns.emplace_back(std::string(table), std::string(column));
    };
    for (const auto& column : kProtectedContinuityColumns) add(column.table, column.column);
    for (const auto& table : kQuarnProtectedTables) add(table.table, table.sealed_column);
    return columns;
}

// The boxes are sealed once, when it is made; seconds() times the reads and the opens.
class ProofFloor {
public:
    explicit ProofFloor(std::filesystem::path database) : database_(std::move(database)) {
        RAND_bytes(key_.data(), static_cast<int>(key_.size()));
        context_ = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(context_, EVP_aes_256_gcm(), nullptr, key_.data(), nullptr);
        sqlite3* db = nullptr;
        sqlite3_open_v2(database_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        ProtectedEnvelopeRoom room;
        for (const auto& [table, columns] : sealed_columns())
            read_column(db, table, columns, [&](std::string_view value) {
                boxes_.push_back(box_as_long_as(ciphertext_size(value, room)));
            });
        sqlite3_close(db);
    }
    ~ProofFloor() { EVP_CIPHER_CTX_free(context_); }

    // The sealed values the start proves, each once.
    std::size_t values() const { return boxes_.size(); }

    double seconds() {
        const auto begin = std::chrono::steady_clock::now();
        sqlite3* db = nullptr;
        sqlite3_open_v2(database_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_exec(db, "PRAGMA cache_size = -512", nullptr, nullptr, nullptr);
        std::size_t read = 0;
        for (const auto& [table, columns] : sealed_columns())
            read_column(db, table, columns, [&](std::string_view value) { read += value.size(); });
        sqlite3_close(db);
        std::size_t opened = 0;
        std::vector<unsigned char> plaintext;
        for (const auto& box : boxes_) {
            plaintext.resize(box.ciphertext_and_tag.size());
            const int length = static_cast<int>(box.ciphertext_and_tag.size() - aes256gcm::tag_size);
            int written = 0, final_length = 0;
            if (EVP_DecryptInit_ex(context_, nullptr, nullptr, nullptr, box.nonce.data()) == 1 &&
                EVP_DecryptUpdate(context_, plaintext.data(), &written, box.ciphertext_and_tag.data(), length) == 1 &&
                EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(aes256gcm::tag_size),
                                    const_cast<std::uint8_t*>(box.ciphertext_and_tag.data()) + length) == 1 &&
                EVP_DecryptFinal_ex(context_, plaintext.data() + written, &final_length) == 1)
                ++opened;
        }
        sink_ = read;
        if (opened != boxes_.size()) std::abort();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }

private:
    template <typename Each>
    static void read_column(sqlite3* db, const std::string& table, const std::string& columns, Each each) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = fmt::format("SELECT owner_account_ref, {} FROM {}", columns, table);
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return;  // not in this store
        const int count = sqlite3_column_count(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            sink_ = reinterpret_cast<std::uintptr_t>(sqlite3_column_text(statement, 0));
            for (int index = 1; index < count; ++index)
                if (const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index)))
                    each(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index))));
        }
        sqlite3_finalize(statement);
    }

    // A Quarn value holds a continuity value inside its own envelope.
    static std::size_t ciphertext_size(std::string_view value, ProtectedEnvelopeRoom& room) {
        if (const auto inner = value.find(kProtectedEnvelopeV3Prefix); inner != 0 && inner != std::string_view::npos)
            value = value.substr(inner, value.find('"', inner) - inner);
        const auto envelope = read_protected_envelope_view(value, room);
        if (!envelope) return aes256gcm::tag_size;
        return base64url_decoded_size(envelope->ciphertext).value_or(aes256gcm::tag_size);
    }

    aes256gcm::SealedBox box_as_long_as(std::size_t size) const {
        std::vector<std::uint8_t> plaintext(size - std::min(size, aes256gcm::tag_size), 'x');
        return aes256gcm::seal_with_random_nonce(key_, plaintext).value();
    }

    std::filesystem::path database_;
    static inline volatile std::uintptr_t sink_ = 0;
    aes256gcm::Key key_{};
    EVP_CIPHER_CTX* context_ = nullptr;
    std::vector<aes256gcm::SealedBox> boxes_;
};

}  // namespace orvel
