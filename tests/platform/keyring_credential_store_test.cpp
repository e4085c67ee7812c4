// The Secret Service back end against a real keyring daemon. scripts/test runs the
// suites inside a private D-Bus session with gnome-keyring-daemon and sets
// ORVEL_TEST_REQUIRE_KEYRING=1, so an unreachable keyring fails there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/credential_store.h"
#include "platform/credential_store_contract.h"

namespace orvel::platform {
namespace {

bool is_keyring_required() {
    const char* value = std::getenv("ORVEL_TEST_REQUIRE_KEYRING");
    return value && *value && std::string(value) != "0";
}

// Unique per run so a developer's own entries are never touched.
std::string test_service(std::string_view name) {
    return "ORVEL_OS_TEST_" + std::string(name) + "_" + std::to_string(::getpid());
}

#define REQUIRE_KEYRING(store)                                                                       \
    do {                                                                                             \
        if (!is_keyring_required() && !std::getenv("DBUS_SESSION_BUS_ADDRESS"))                      \
            GTEST_SKIP() << "no D-Bus session; set ORVEL_TEST_REQUIRE_KEYRING=1 to require a keyring"; \
        auto opened = (store).open();                                                                \
        if (!opened && !is_keyring_required())                                                       \
            GTEST_SKIP() << "keyring unreachable: " << opened.error().message;                       \
        ASSERT_TRUE(opened.has_value()) << "keyring unreachable: " << opened.error().message;        \
    } while (false)

TEST(SecretServiceKeyring, StoresReadsOverwritesAndDeletes) {
    SecretServiceCredentialStore store;
    REQUIRE_KEYRING(store);
    testing::expect_credential_store_contract(store, test_service("CONTRACT"));
}

TEST(SecretServiceKeyring, SeparateStoreObjectsSeeTheSameEntry) {
    SecretServiceCredentialStore writer;
    REQUIRE_KEYRING(writer);
    const std::string service = test_service("SHARED");
    ASSERT_TRUE(writer.store(service, "slot:0", "payload").has_value());
    SecretServiceCredentialStore reader;
    EXPECT_EQ(reader.load(service, "slot:0").value_or("?"), "payload");
    EXPECT_TRUE(reader.load(service, "slot:1").error().is_missing());
    ASSERT_TRUE(reader.remove(service, "slot:0").has_value());
    EXPECT_TRUE(writer.load(service, "slot:0").error().is_missing());
}

}  // namespace
}  // namespace orvel::platform
