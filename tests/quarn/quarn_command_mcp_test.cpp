/*
 * Exercises saving, refreshing and deleting MCP servers straight through the commands, without a
 * turn. Two places are compared throughout: the database row, with the server's status, tools and
 * environment names, and the credential store, with the values under a name derived from owner,
 * server id and variable. Saving again under an existing id replaces the set of names, so tests
 * vary `env` and `preserve_env_keys` and look at which values survive. A refresh needs an enabled
 * server with its values present; it binds the tools, or unbinds them when a value is gone. The
 * fixture's credential store can inject failures; the last test puts the OS keyring in its place
 * before its first save.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "quarn/commands/quarn_command_frame.h"
#include "quarn/commands/quarn_mcp_commands.h"
#include "quarn/mcp/mcp_secrets.h"
#include "quarn/mcp_test_support.h"
#include "quarn/quarn_command_fixture.h"

namespace orvel {
namespace {

// A valid baseline that tests bend to their needs. It sets no server_id, so a save generates one
// from the name unless the test supplies its own.
QuarnMcpServerInput stdio_server(std::string name, std::map<std::string, std::string> env = {}) {
    QuarnMcpServerInput input;
    input.name = std::move(name);
    input.transport = "stdio";
    input.command = "node";
    input.env = std::move(env);
    return input;
}

class QuarnMcpCommands : public testing::QuarnCommandFixture {
protected:
    // Looks the value up in the credential store under the same derived name the commands use. Any
    // load error becomes nullopt, so here an absent entry and an unreadable one look alike.
    std::optional<std::string> secret(std::string_view server_id, std::string_view name) {
        auto value = secrets->load(quarn::kQuarnMcpEnvService,
                                   quarn::derive_quarn_mcp_env_secret_name(workspace.owner(), server_id, name));
        if (!value) return std::nullopt;
        return *value;
    }

    // The helper returns a value and so cannot use ASSERT. Aborting ends the whole test program
    // rather than dereferencing an empty result.
    QuarnMcpServer saved(const QuarnMcpServerInput& input) {
        auto server = quarn::save_quarn_mcp_server(context, input);
        EXPECT_TRUE(server) << server.error();
        if (!server) std::abort();
        return *server;
    }

    // Reads the persisted row, which lets a test see what a command left behind when the command
    // itself returned only an error.
    QuarnMcpServer stored(std::string_view id) {
        auto server = quarn::run_under_quarn_authority(
            context, [&](QuarnStore& store, const AccountAuthority&) { return read_quarn_mcp_server(store, id); });
        EXPECT_TRUE(server) << server.error();
        if (!server) std::abort();
        return *server;
    }

    std::string database_bytes() { return testing::database_file_bytes(workspace.database_path()); }
};

TEST_F(QuarnMcpCommands, SaveAppliesTheValidationRulesInOrder) {
    // The name limit is measured in bytes: 41 euro signs are 41 characters but 41 x 3 = 123 bytes,
    // so they are refused with the same text as 121 single-byte letters.
    const std::string euro = "\xE2\x82\xAC";
    std::string three_byte_name;
    for (int i = 0; i < 41; ++i) three_byte_name += euro;
    struct Case {
        std::string_view what;
        std::function<void(QuarnMcpServerInput&)> change;
        std::string error;
    };
    // Each case breaks a valid input. Where it breaks two rules, the expected text belongs to the
    // rule checked first: a blank name together with transport "HTTP" reports the name. Reordering
    // the checks would therefore fail here even if every rule were kept.
    const std::vector<Case> cases = {
        {"blank name before bad transport", [](auto& in) { in.name = "  "; in.transport = "HTTP"; },
         "MCP server name is required"},
        {"121 bytes", [](auto& in) { in.name = std::string(121, 'n'); }, "MCP server name exceeds 120 characters"},
        {"41 three-byte characters", [&](auto& in) { in.name = three_byte_name; },
         "MCP server name exceeds 120 characters"},
        {"transport compared exactly", [](auto& in) { in.transport = "HTTP"; }, "MCP transport must be stdio or http"},
        {"transport before args", [](auto& in) { in.transport = "HTTP"; in.args.assign(65, "a"); },
         "MCP transport must be stdio or http"},
        {"65 args", [](auto& in) { in.args.assign(65, "a"); }, "MCP server arguments exceed the 64-item limit"},
        {"NUL in an arg", [](auto& in) { in.args = {std::string("a\0b", 3)}; },
         "MCP server argument is too long or contains a null byte"},
        {"65 environment entries", [](auto& in) {
             // Preserved and new names share one limit: 33 + 32 = 65, one over 64. The 33 are
             // copies of a single name, so repeats count.
             in.preserve_env_keys.assign(33, "KEEP");
             for (int i = 0; i < 32; ++i) in.env["K" + std::to_string(i)] = "v";
         }, "MCP server environment exceeds the 64-entry limit"},
        {"bad name", [](auto& in) { in.env["BAD-NAME"] = "v"; },
         "MCP environment names may use only letters, numbers, and underscores"},
        {"16385-byte value", [](auto& in) { in.env["TOKEN"] = std::string(16385, 'v'); },
         "MCP environment value for TOKEN exceeds 16 KiB"},
        {"names and values entry by entry", [](auto& in) {
             // The map iterates in key order, so "AAA" comes before "B-B". Its long value is
             // reported ahead of the other's bad name, which shows that an entry's name and value
             // are both checked before the next entry.
             in.env["AAA"] = std::string(16385, 'v');
             in.env["B-B"] = "v";
         }, "MCP environment value for AAA exceeds 16 KiB"},
        {"preserved names before values", [](auto& in) {
             // The hyphen in a preserved name is reported although a value is too long as well, so
             // preserved names are checked before any value.
             in.preserve_env_keys = {"KEEP-ME"};
             in.env["AAA"] = std::string(16385, 'v');
         }, "MCP environment names may use only letters, numbers, and underscores"},
        {"no command", [](auto& in) { in.command = "  "; }, "stdio MCP servers require a command"},
        {"NUL in the command", [](auto& in) { in.command = std::string("no\0de", 5); }, "MCP server command is invalid"},
        {"stdio with a URL", [](auto& in) { in.url = "http://127.0.0.1:1/mcp"; },
         "stdio MCP servers cannot also define an HTTP URL"},
        {"http with args and a blank command", [](auto& in) {
             in.transport = "http";
             in.command = " ";
             in.args = {"x"};
             in.url = "http://127.0.0.1:1/mcp";
         }, "HTTP MCP servers use a URL and cannot define command, args, or env"},
        {"http with an env value only", [](auto& in) {
             // The baseline's "node" has to be cleared, or the command alone could cause the
             // refusal and the env entry would prove nothing.
             in.transport = "http";
             in.command.reset();
             in.env["TOKEN"] = "v";
             in.url = "http://127.0.0.1:1/mcp";
         }, "HTTP MCP servers use a URL and cannot define command, args, or env"},
        {"http with a preserved name only", [](auto& in) {
             // A preserved name counts as environment even though the input carries no value for
             // it.
             in.transport = "http";
             in.command.reset();
             in.preserve_env_keys = {"TOKEN"};
             in.url = "http://127.0.0.1:1/mcp";
         }, "HTTP MCP servers use a URL and cannot define command, args, or env"},
        {"http without URL", [](auto& in) { in.transport = "http"; in.command.reset(); },
         "HTTP MCP servers require a URL"},
        {"unparsable URL", [](auto& in) { in.transport = "http"; in.command.reset(); in.url = "::::"; },
         "HTTP MCP server URL is invalid"},
        {"URL with credentials", [](auto& in) {
             in.transport = "http";
             in.command.reset();
             in.url = "https://user:pw@example.com/mcp";
         }, "HTTP MCP URL must be http(s) without embedded credentials"},
        {"URL with a user name only", [](auto& in) {
             // A user name counts as embedded credentials even without a password.
             in.transport = "http";
             in.command.reset();
             in.url = "http://user@127.0.0.1:1/mcp";
         }, "HTTP MCP URL must be http(s) without embedded credentials"},
        {"ftp URL", [](auto& in) { in.transport = "http"; in.command.reset(); in.url = "ftp://127.0.0.1/mcp"; },
         "HTTP MCP URL must be http(s) without embedded credentials"},
        {"bad given id", [](auto& in) { in.server_id = "bad id!"; }, "MCP server id is invalid"},
    };
    for (const auto& c : cases) {
        // A fresh baseline for each case keeps one change from leaking into the next.
        auto input = stdio_server("My server");
        c.change(input);
        auto result = quarn::save_quarn_mcp_server(context, input);
        // The "<saved>" text turns an unexpected success into a readable mismatch and avoids
        // calling error() on a result that holds a value.
        EXPECT_EQ(result ? std::string("<saved>") : result.error(), c.error) << c.what;
    }
    // A refused save must leave no row behind, whichever rule refused it.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_mcp_servers"), 0);

    // Sits exactly on both limits: 32 preserved + 31 numbered + BIG = 64 entries, and BIG is 16384
    // bytes, which is 16 KiB. One more of either is refused above.
    auto limits = stdio_server("Limits");
    limits.preserve_env_keys.assign(32, "KEEP");
    for (int i = 0; i < 31; ++i) limits.env["K" + std::to_string(i)] = "v";
    limits.env["BIG"] = std::string(16384, 'v');
    EXPECT_TRUE(quarn::save_quarn_mcp_server(context, limits));

    // The generated id is lower case with an underscore for the space. Saving the same name again
    // without an id is refused, not treated as an update.
    EXPECT_EQ(saved(stdio_server("My Server")).server_id, "my_server");
    EXPECT_EQ(quarn::save_quarn_mcp_server(context, stdio_server("My Server")).error(),
              "An MCP server with this generated id already exists");
    // A name with no character usable in an id falls back to "server".
    EXPECT_EQ(saved(stdio_server("!!!")).server_id, "server");
    auto given = stdio_server("Given");
    // A given id is trimmed but otherwise kept: its capitals, hyphen and underscore survive,
    // unlike in an id made from a name.
    given.server_id = "  given-ID_1 ";
    EXPECT_EQ(saved(given).server_id, "given-ID_1");
}

TEST_F(QuarnMcpCommands, EnvironmentValuesLiveOnlyInTheCredentialStore) {
    auto first = saved(stdio_server("Srv", {{"TOKEN", "token-one"}, {"OLD", "old-one"}}));
    // Names come back sorted, so "OLD" precedes "TOKEN" although it was given second.
    EXPECT_EQ(first.env_keys, (std::vector<std::string>{"OLD", "TOKEN"}));
    EXPECT_EQ(secret("srv", "OLD"), "old-one");

    // A replaced value and a dropped name: the dropped name's value is removed.
    auto second_input = stdio_server("Srv", {{"TOKEN", "token-two"}});
    // The id makes this an update; without it the generated "srv" would collide with the first
    // save and be refused.
    second_input.server_id = "srv";
    EXPECT_EQ(saved(second_input).env_keys, (std::vector<std::string>{"TOKEN"}));
    EXPECT_EQ(secret("srv", "TOKEN"), "token-two");
    EXPECT_FALSE(secret("srv", "OLD"));

    // Preserved names keep their value and nothing is written.
    auto preserve = stdio_server("Srv");
    preserve.server_id = "srv";
    preserve.preserve_env_keys = {"TOKEN"};
    // From here on a credential write fails, so a save that rewrote the kept value would be
    // refused and stop the test in saved().
    secrets->inject_failure(platform::CredentialOperation::store,
                            {platform::CredentialErrorKind::write_failed, "no writes expected"});
    EXPECT_EQ(saved(preserve).env_keys, (std::vector<std::string>{"TOKEN"}));
    secrets->clear_failures();
    EXPECT_EQ(secret("srv", "TOKEN"), "token-two");

    const auto bytes = database_bytes();
    // Replaced and removed values are searched for as well as the current one, because none of
    // them may ever have been written to the database.
    for (const auto* value : {"token-one", "token-two", "old-one"})
        EXPECT_EQ(bytes.find(value), std::string::npos) << value;

    // A padded id still finds the names it had, so no value is left behind.
    auto padded = stdio_server("Srv");
    padded.server_id = "  srv ";
    // The input neither gives nor preserves a name, so the update empties the set and the value
    // stored for "TOKEN" must go too.
    EXPECT_TRUE(saved(padded).env_keys.empty());
    EXPECT_FALSE(secret("srv", "TOKEN"));
}

TEST_F(QuarnMcpCommands, FailedSecretWriteMarksTheServer) {
    secrets->inject_failure(platform::CredentialOperation::store,
                            {platform::CredentialErrorKind::store_unavailable, "keyring locked"});
    auto result = quarn::save_quarn_mcp_server(context, stdio_server("Srv", {{"TOKEN", "value"}}));
    ASSERT_FALSE(result);
    // The message names the variable but not the store's own "keyring locked" text.
    EXPECT_EQ(result.error(), "Unable to store MCP secret TOKEN in the OS secure store");
    // The row exists although the save reported failure. It is marked "error" with the text the
    // caller got, so the problem stays visible afterwards.
    const auto server = stored("srv");
    EXPECT_EQ(server.status, "error");
    EXPECT_EQ(server.last_error, "Unable to store MCP secret TOKEN in the OS secure store");
}

TEST_F(QuarnMcpCommands, RefreshBindsToolsAndAMissingSecretUnbindsThem) {
    auto input = stdio_server("Fake", {{"API_TOKEN", "tok-3f9a1c77e2"}});
    input.args = {testing::mcp_fixture_path("mcp_fake_server.mjs").string(), "ok"};
    // The script is usable and only the switch is off, so the refusal comes from the disabled
    // state and not from a failed connection.
    input.enabled = false;
    saved(input);
    // The padded id shows that a refresh trims its argument.
    auto refused = quarn::refresh_quarn_mcp_server(context, " fake ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Enable the MCP server before connecting");
    // A refused refresh is not a server error: the status stays "disabled".
    EXPECT_EQ(stored("fake").status, "disabled");

    input.server_id = "fake";
    input.enabled = true;
    // The second save sends only the name, so the refresh that follows has to work with the value
    // stored by the first save.
    input.env.clear();
    input.preserve_env_keys = {"API_TOKEN"};
    saved(input);
    auto ready = quarn::refresh_quarn_mcp_server(context, "fake");
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->status, "ready");
    ASSERT_EQ(ready->tools.size(), 1u);
    EXPECT_EQ(ready->tools[0].source, "mcp");
    // The fake puts its token into the tool description, so this would find the value if it were
    // not redacted before being returned.
    EXPECT_EQ(ready->tools[0].description.find("tok-3f9a1c77e2"), std::string::npos);
    EXPECT_EQ(database_bytes().find("tok-3f9a1c77e2"), std::string::npos);

    // Removed outside the program: the refresh fails, says so and unbinds the tools.
    ASSERT_TRUE(secrets->remove(quarn::kQuarnMcpEnvService,
                                quarn::derive_quarn_mcp_env_secret_name(workspace.owner(), "fake", "API_TOKEN")));
    auto failed = quarn::refresh_quarn_mcp_server(context, "fake");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "MCP secret API_TOKEN is unavailable in the OS secure store");
    const auto after = stored("fake");
    EXPECT_EQ(after.status, "error");
    EXPECT_EQ(after.last_error, "MCP secret API_TOKEN is unavailable in the OS secure store");
    // The earlier refresh had bound one tool. It must disappear from both the server record and
    // the registry, or a model could still be offered a tool that cannot run.
    EXPECT_TRUE(after.tools.empty());
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_registry WHERE source = 'mcp'"), 0);
}

TEST_F(QuarnMcpCommands, DeleteRemovesTheSecretsAndTheServer) {
    saved(stdio_server("Srv", {{"TOKEN", "t"}, {"OTHER", "o"}}));
    const auto entries_before = secrets->entry_count();
    ASSERT_TRUE(quarn::delete_quarn_mcp_server(context, " srv "));
    // Two variables make two entries, so the count falls by exactly two; anything else would mean
    // a leftover or an unrelated entry removed.
    EXPECT_EQ(secrets->entry_count(), entries_before - 2);
    EXPECT_FALSE(secret("srv", "TOKEN"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_mcp_servers"), 0);

    // Values already gone do not stop a delete.
    saved(stdio_server("Again", {{"TOKEN", "t"}}));
    ASSERT_TRUE(secrets->remove(quarn::kQuarnMcpEnvService,
                                quarn::derive_quarn_mcp_env_secret_name(workspace.owner(), "again", "TOKEN")));
    EXPECT_TRUE(quarn::delete_quarn_mcp_server(context, "again"));
    // Deleting a server that is already gone is an error, not a silent success, while the missing
    // credential just above was tolerated.
    EXPECT_TRUE(quarn::delete_quarn_mcp_server(context, "again").error().starts_with("Unable to load MCP server: "));
}

// The real Secret Service (gnome-keyring in CI): the values of a save are there
// under the derived names, reach the server, and go with the server's delete.
TEST_F(QuarnMcpCommands, TheOsKeyringHoldsTheValuesUntilTheServerIsDeleted) {
    auto keyring = std::make_shared<platform::SecretServiceCredentialStore>();
    // When this variable is set, an unreachable keyring fails the test; otherwise the test is
    // skipped. Only its presence counts, so an empty value requires the keyring as well.
    const bool required = std::getenv("ORVEL_TEST_REQUIRE_KEYRING") != nullptr;
    if (!required && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "no session bus; set ORVEL_TEST_REQUIRE_KEYRING to require the keyring";
    if (auto opened = keyring->open(); !opened) {
        if (required) FAIL() << "keyring unreachable: " << opened.error().message;
        GTEST_SKIP() << "keyring unreachable: " << opened.error().message;
    }
    // Replaced before the first save, so that save, refresh and delete all work on the real
    // keyring and none on the fixture's store.
    context.mcp_secret_store = keyring;
    // A server id of this process only, so parallel runs never share entries.
    const std::string id = "keyring-" + std::to_string(::getpid());
    const std::string value = "kr-secret-" + std::to_string(::getpid()) + "-5e0b";
    auto input = stdio_server("Keyring", {{"API_TOKEN", value}});
    input.server_id = id;
    input.args = {testing::mcp_fixture_path("mcp_fake_server.mjs").string(), "ok"};
    saved(input);
    const auto entry = quarn::derive_quarn_mcp_env_secret_name(workspace.owner(), id, "API_TOKEN");
    // Loads the entry directly, which shows that it lies in the keyring under the derived name and
    // not merely that a later refresh succeeds.
    auto stored_value = keyring->load(quarn::kQuarnMcpEnvService, entry);
    ASSERT_TRUE(stored_value) << stored_value.error().message;
    EXPECT_EQ(*stored_value, value);

    auto ready = quarn::refresh_quarn_mcp_server(context, id);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->status, "ready");
    ASSERT_EQ(ready->tools.size(), 1u);
    // The fake puts the value it was given into its tool's description.
    EXPECT_EQ(ready->tools[0].description, "Echoes its input (token [redacted])");
    EXPECT_EQ(database_bytes().find(value), std::string::npos);

    ASSERT_TRUE(quarn::delete_quarn_mcp_server(context, id));
    // A failed load is the expected result: the same entry that was read above must be gone once
    // its server is deleted.
    EXPECT_FALSE(keyring->load(quarn::kQuarnMcpEnvService, entry));
}

}  // namespace
}  // namespace orvel
