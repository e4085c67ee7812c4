/*
 * Takes one service name through a fixed walk: clear, miss, store, overwrite, store empty text,
 * remove, and refuse bad names and bad text. The steps share the store's state and depend on their
 * order; the last check, for example, expects the entry to be missing only because it was removed
 * earlier.
 */
#pragma once
// What every credential-store back end must do, run against the memory store and
// against the real keyring. `service` should be unique to the run.
#include <gtest/gtest.h>

#include <string>

#include "platform/credential_store.h"

namespace orvel::platform::testing {

// ASSERT macros return from the enclosing function, so this one has to return void, and a fatal
// failure ends the walk but not the calling test.
inline void expect_credential_store_contract(CredentialStore& store, const std::string& service) {
    const std::string user = "account:test:session";
    // Extends the first name, so a back end that matched by prefix would mix the two entries up.
    const std::string other_user = "account:test:session:p2";
    ASSERT_TRUE(store.remove(service, user).has_value());
    ASSERT_TRUE(store.remove(service, other_user).has_value());

    auto missing = store.load(service, user);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, CredentialErrorKind::missing);
    EXPECT_TRUE(missing.error().is_missing());
    // The same absence is an error from load but a success holding an empty optional here.
    auto absent = store.load_if_present(service, user);
    ASSERT_TRUE(absent.has_value()) << absent.error().message;
    EXPECT_FALSE(absent->has_value());

    const std::string first = R"({"accessToken":"a1","note":"grüße ✓"})";
    auto stored = store.store(service, user, first);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    auto loaded = store.load(service, user);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, first);

    // Overwriting replaces the text; another user of the same service is a separate entry.
    ASSERT_TRUE(store.store(service, user, "second").has_value());
    ASSERT_TRUE(store.store(service, other_user, "other").has_value());
    EXPECT_EQ(store.load(service, user).value_or("?"), "second");
    // The first value_or covers a failed call and the second an absent entry; either ends up as
    // "?".
    EXPECT_EQ(store.load_if_present(service, other_user).value_or(std::nullopt).value_or("?"), "other");

    // An empty text is a present entry, not a missing one.
    ASSERT_TRUE(store.store(service, user, "").has_value());
    auto empty = store.load_if_present(service, user);
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(empty->has_value());
    EXPECT_EQ(**empty, "");

    auto removed = store.remove(service, user);
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_TRUE(store.load(service, user).error().is_missing());
    EXPECT_EQ(store.load(service, other_user).value_or("?"), "other");
    // Deleting a missing entry succeeds.
    auto removed_again = store.remove(service, user);
    EXPECT_TRUE(removed_again.has_value()) << removed_again.error().message;
    ASSERT_TRUE(store.remove(service, other_user).has_value());

    struct Refused {
        std::string service, user;
        CredentialErrorKind kind;
    };
    const Refused refused[] = {
        {service, "", CredentialErrorKind::entry_invalid},
        {"", user, CredentialErrorKind::entry_invalid},
        {service, std::string("a\0b", 3), CredentialErrorKind::entry_invalid},
        {service, "\xff\xfe", CredentialErrorKind::entry_invalid},
    };
    for (const auto& c : refused) {
        auto load = store.load(c.service, c.user);
        ASSERT_FALSE(load.has_value());
        EXPECT_EQ(load.error().kind, c.kind);
        EXPECT_EQ(store.store(c.service, c.user, "x").error().kind, c.kind);
        EXPECT_EQ(store.remove(c.service, c.user).error().kind, c.kind);
    }
    // Entries hold UTF-8 text.
    auto binary = store.store(service, user, "\xc3\x28");
    ASSERT_FALSE(binary.has_value());
    EXPECT_EQ(binary.error().kind, CredentialErrorKind::write_failed);
    EXPECT_TRUE(store.load(service, user).error().is_missing());
}

}  // namespace orvel::platform::testing
