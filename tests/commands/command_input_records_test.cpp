// The one-argument input records of the command table, read by field tables on
// the core reader: the texts a caller sees, and the typed record a body gets
// alike from the object and the array form.
#include <string>

#include <gtest/gtest.h>

#include "commands/command_input_records.h"
#include "commands/command_table.h"
#include "fake_command_shell.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

// Decodes one argument as the dispatcher does, without the row's state parameters.
std::string decode_text(std::string_view command, std::string_view key, std::string_view arguments) {
    // The lookup uses the standard table, so each case is judged against the row a real call would
    // get and not a hand-made parameter list.
    const auto* row = CommandTable::standard().find(command);
    // The two marker texts here and at the end stand in for a null row or a missing parameter.
    // Neither can equal an expected text, so a misspelt command or key shows up as a readable
    // mismatch instead of a crash.
    if (!row) return "<no row>";
    for (const auto& spec : row->parameters) {
        // Both conditions matter: state parameters are passed over because no registry exists
        // here, and a row may hold more than one argument. Only the first argument with this key
        // is decoded.
        if (spec.source != ParameterSource::argument || spec.key != key) continue;
        auto parsed = CommandArguments::parse(CommandPayload::json(std::string(arguments)));
        auto decoded = decode_argument(command, spec, parsed);
        // The decoded value is dropped, so "<decoded>" proves only that the input was accepted.
        // What the record holds is checked in the second test.
        return decoded ? "<decoded>" : decoded.error();
    }
    return "<no argument>";
}

// Each case goes straight to the argument decoder, so no body runs. Besides the nine inputs, the
// cases also cover save_machine, save_agent and list_node_agent_keys. Unknown object keys are not
// treated alike: sign_in_account accepts an extra `remember`, while the readers of `request`,
// `mutation` and the node-key listing refuse `x` or `scope`.
TEST(CommandArgumentRecords, TheNineInputsReadWithTheCoreReadersTexts) {
    struct Case {
        const char* command;
        const char* key;
        // The whole arguments object as raw JSON, so the record under test sits one level down,
        // under the same name as `key`.
        const char* args;
        const char* reason;  // after "invalid args `<key>` for command `<command>`: ", or "<decoded>"
    };
    // The wording tells which check refused the input. For a record of two fields, [] gives
    // "invalid length 0" with the wanted count, three good elements give "expected fewer
    // elements", and an object lacking a key names the field. For a number, 1.5 is an invalid
    // type, but 9223372036854775808 is an invalid value: it is an integer, one above the largest
    // i64.
    const Case cases[] = {
        {"sign_in_account", "input", R"({"input":[]})",
         "invalid length 0, expected struct AccountInput with 2 elements"},
        {"sign_in_account", "input", R"({"input":"x"})", R"(invalid type: string "x", expected struct AccountInput)"},
        {"sign_in_account", "input", R"({"input":["h",5]})", "invalid type: integer `5`, expected a string"},
        // Elements are read before a surplus is judged.
        {"sign_in_account", "input", R"({"input":["h",5,"x"]})", "invalid type: integer `5`, expected a string"},
        {"sign_in_account", "input", R"({"input":["h","p","x"]})",
         "invalid length 3, expected fewer elements in array"},
        {"sign_in_account", "input", R"({"input":{"handle":"h"}})", "missing field `password`"},
        {"sign_in_account", "input", R"({"input":{"handle":"h","password":"p","remember":true}})", "<decoded>"},
        {"update_background_companion_settings", "input", R"({"input":[true,false]})",
         "invalid length 2, expected struct UpdateBackgroundCompanionSettingsInput with 3 elements"},
        {"update_background_companion_settings", "input",
         R"({"input":{"closeToTray":"yes","launchAtLogin":true,"notificationsEnabled":true}})",
         R"(invalid type: string "yes", expected a boolean)"},
        {"cancel_xai_device_authorization", "input", R"({"input":[]})",
         "invalid length 0, expected struct XaiDeviceAuthorizationCancelInput with 1 element"},
        {"cancel_xai_device_authorization", "input", R"({"input":["a","b"]})",
         "invalid length 2, expected fewer elements in array"},
        {"cancel_xai_device_authorization", "input", R"({"input":null})",
         "invalid type: null, expected struct XaiDeviceAuthorizationCancelInput"},
        {"force_repair_ombrel_pairing", "input", R"({"input":["d"]})",
         "invalid length 1, expected struct ForceRepairOmbrelPairingInput with 2 elements"},
        {"force_repair_ombrel_pairing", "input", R"({"input":["d","RESET"]})", "<decoded>"},
        {"reset_ombrel_continuity_stream_baseline", "input", R"({"input":{"streamId":"s"}})",
         "missing field `confirm`"},
        {"reset_ombrel_continuity_stream_baseline", "input", R"({"input":["s",{}]})",
         "invalid type: map, expected a string"},
        {"set_schedule_state", "input", R"({"input":["s","on"]})", R"(invalid type: string "on", expected a boolean)"},
        {"set_schedule_state", "input", R"({"input":["s",true]})", "<decoded>"},
        {"remove_user_profile", "input", R"({"input":[1,"REMOVE"]})", "invalid type: integer `1`, expected a string"},
        {"import_runtime_memory_candidates", "request", R"({"request":{"candidateIds":"a"}})",
         R"(invalid type: string "a", expected a sequence)"},
        {"import_runtime_memory_candidates", "request", R"({"request":{}})", "missing field `candidateIds`"},
        {"import_runtime_memory_candidates", "request", R"({"request":{"candidateIds":[],"x":1}})",
         "unknown field `x`, expected one of `candidateIds`"},
        {"import_runtime_memory_candidates", "request", R"({"request":[["c1"]]})", "<decoded>"},
        // Through the Quarn document's own reader, which refuses an unknown key.
        {"write_quarn_document", "mutation", R"({"mutation":{"markdown":"m","expectedRevision":1,"x":1}})",
         "unknown field `x`, expected `markdown` or `expectedRevision`"},
        {"write_quarn_document", "mutation", R"({"mutation":["m",1.5]})",
         "invalid type: floating point `1.5`, expected i64"},
        {"write_quarn_document", "mutation", R"({"mutation":["m",9223372036854775808]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"write_quarn_document", "mutation", R"({"mutation":["m"]})",
         "invalid length 1, expected struct QuarnDocumentMutation with 2 elements"},
        // The agents' save commands read their input before the body is reached.
        {"save_machine", "input", R"({"input":[null,"Box","worker","linux",null,null,null]})",
         "invalid length 7, expected struct MachineInput with 8 elements"},
        {"save_agent", "input", R"({"input":{"name":"Scout","runtime":"codex","role":"builder","risk":"low"}})",
         "<decoded>"},
        // The node-key listing is refused by the vault's reader already at dispatch.
        {"list_node_agent_keys", "input", R"({"input":["account.1","7","r"]})",
         R"(invalid type: string "7", expected i64)"},
        {"list_node_agent_keys", "input", R"({"input":{"expectedAccountRef":"a","expectedAuthorityRevision":1,)"
                                          R"("requestId":"r","scope":"x"}})",
         "unknown field `scope`, expected one of `expectedAccountRef`, `expectedAuthorityRevision`, `requestId`"},
    };
    for (const auto& c : cases) {
        // The string_view is needed because `reason` is a char pointer, and == on two pointers
        // would compare addresses, not text. Any other reason is wrapped in the common prefix,
        // which the next test spells out in full.
        const std::string expected = std::string_view(c.reason) == "<decoded>"
                                         ? "<decoded>"
                                         : invalid_args_text(c.command, c.key, c.reason);
        EXPECT_EQ(decode_text(c.command, c.key, c.args), expected) << c.command << " " << c.args;
    }
}

// These calls go through the dispatcher, unlike the cases above. The standard table serves the
// refusals, with the harness's state registry left as constructed; a one-row table with its own
// body then shows what a body receives.
TEST(CommandArgumentRecords, ArgumentsReadBeforeTheStatesAndTheBodyGetsTheTypedRecord) {
    // The dispatcher reads `input` first: a bad one is refused before any state is looked for.
    CommandHarness harness;
    EXPECT_EQ(rejection_text(harness.call("sign_in_account", R"({"input":[]})")),
              "invalid args `input` for command `sign_in_account`: invalid length 0, expected struct AccountInput "
              "with 2 elements");
    EXPECT_EQ(rejection_text(harness.call("sign_in_account", R"({"input":"x"})")),
              "invalid args `input` for command `sign_in_account`: invalid type: string \"x\", expected struct "
              "AccountInput");

    // Both forms reach a body as the same typed record.
    const auto reader = record_reader("AccountInput", &AccountInput_deserialize_value);
    // The position in this list is the index the body uses: `input` is 0 and `note` is 1. Both
    // share one reader, so they differ only in that `note` may be absent or null.
    CommandTable table({CommandRow{"sample", CommandRouting::synchronous,
                                   {arg("input", kind::read_by(reader)), arg("note", kind::optional(kind::read_by(reader)))},
                                   [](const CommandContext&, DecodedParameters& parameters) -> Result<CommandValue> {
                                       const auto& input = parameters.record<AccountInput>(0);
                                       // False both when `note` is left out and when it is null,
                                       // as the two calls below show; true once a record was read.
                                       const bool noted = parameters.has_record(1);
                                       // Three values in braces make a JSON array here, since
                                       // nlohmann::json builds an object only when every element
                                       // is a pair that starts with a string.
                                       return CommandValue(nlohmann::json{input.handle, input.password, noted});
                                   }}});
    CommandHarness sample(table);
    // The keys are given in reverse on purpose: the object form goes by name and the array form by
    // position, so both must end with "h" as the handle.
    const auto object = sample.call("sample", R"({"input":{"password":"p","handle":"h"}})");
    const auto array = sample.call("sample", R"({"input":["h","p"],"note":null})");
    EXPECT_FALSE(object.is_error) << object.json;
    EXPECT_EQ(object.json, R"(["h","p",false])");
    EXPECT_EQ(array.json, object.json);
    EXPECT_EQ(sample.call("sample", R"({"input":["h","p"],"note":["n","q"]})").json, R"(["h","p",true])");
    // Optional does not mean lenient: a `note` that is present must read in full. [1] is both too
    // short and of the wrong type, and the text names the integer because the element is read
    // before the length is judged.
    EXPECT_EQ(rejection_text(sample.call("sample", R"({"input":["h","p"],"note":[1]})")),
              "invalid args `note` for command `sample`: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace orvel
