/*
 * Covers what a user sees or hears before a staged tool call runs. The preview builder turns a
 * tool and its arguments into JSON: a file diff, a shell command, a network consent or a generic
 * tool request. Execution rebuilds that preview and goes ahead only if it equals the staged one,
 * so previews must be deterministic and reflect the current file. The spoken layer reads a built
 * preview, turns it into words and decides whether those words cover the whole effect. Most tests
 * feed real previews into that layer, so the two are checked together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>

#include "fixtures/temp_folder.h"
#include "platform/process.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_tool_registry.h"
#include "quarn/tools/quarn_approval_preview.h"
#include "quarn/tools/quarn_spoken_approval.h"
#include "quarn/tools/quarn_tool_arguments.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// These 25 bytes count towards the diff's size limit, so the boundary cases below subtract them.
const std::string kHeader = "--- current\n+++ proposed\n";
const std::string kMarker(quarn_truncation_marker);

// Looks a tool up in the real catalog, so risk, capability and display name are the registered
// ones. An unknown id gives a default-constructed tool and no error, so a misspelt id shows up
// only in later assertions.
QuarnRegistryTool catalog_tool(std::string_view id) {
    for (auto& tool : build_quarn_builtin_tool_catalog())
        if (tool.tool_id == id) return tool;
    return {};
}

class QuarnToolPreviewTest : public ::testing::Test {
protected:
    void SetUp() override { context = *resolve_quarn_workspace_root(folder.path()); }
    void write_file(const std::string& name, std::string_view bytes) {
        std::ofstream(context.root / name, std::ios::binary) << bytes;
    }
    std::string read_file(const std::string& name) {
        std::ifstream in(context.root / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Builds the preview in the fixture's workspace without running the tool.
    Result<nlohmann::json> preview(std::string_view tool, const nlohmann::json& arguments) {
        return build_quarn_tool_approval_preview(context, catalog_tool(tool), arguments);
    }
    // Paths are absolute and inside the workspace root; the same arguments object serves for the
    // preview, its hash and the execution.
    nlohmann::json write_arguments(const std::string& name, std::string content) {
        return {{"path", (context.root / name).string()}, {"content", std::move(content)}};
    }

    testing::TempFolder folder{"quarn-preview"};
    QuarnToolContext context;
};

TEST(QuarnToolPreviewDiff, ShowsEveryLineRemovedThenAddedWithinItsBound) {
    struct Case {
        std::string current;
        std::string proposed;
        std::string body;  // after the header
    };
    // CRLF ends a line just as LF does and is dropped from the diff, but a lone CR stays part of
    // the line. "a\n\n" is two lines, the second empty. A missing final newline leaves no trace:
    // "old" and "new\n" are shown in the same way.
    const Case cases[] = {
        {"a\nb\n", "", "-a\n-b\n"}, {"", "x\r\ny", "+x\n+y\n"},       {"", "a\n\n", "+a\n+\n"},
        {"", "a\r", "+a\r\n"},      {"old", "new\n", "-old\n+new\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_quarn_file_diff(c.current, c.proposed), kHeader + c.body) << c.proposed;

    const std::string long_line(40000, 'l');
    // The limit covers header, sign and text together: 25 + 1 + 32742 letters make 32768 bytes.
    // The marker comes on top of that, and the added line "tail" is no longer reached.
    EXPECT_EQ(build_quarn_file_diff(long_line, "tail"), (kHeader + "-" + long_line).substr(0, 32768) + kMarker);

    // A last line that brings the diff to exactly 32768 bytes is kept whole, and marked.
    const std::string exact(32768 - kHeader.size() - 2, 'e');
    EXPECT_EQ(build_quarn_file_diff("", exact), kHeader + "+" + exact + "\n" + kMarker);
    // One byte less, 32767 in all, stays under the limit and gets no marker.
    const std::string short_by_one(32767 - kHeader.size() - 2, 'e');
    EXPECT_EQ(build_quarn_file_diff("", short_by_one), kHeader + "+" + short_by_one + "\n");

    // The cut steps back to the start of a character it would split.
    const std::string wide = std::string(32768 - kHeader.size() - 2, 'w') + "\xE2\x82\xAC";
    // Header, sign and the letters take 32767 bytes, so a cut at 32768 would keep one byte of the
    // three-byte euro sign. The whole character is dropped instead, and the diff stays valid
    // UTF-8.
    EXPECT_EQ(build_quarn_file_diff(wide, ""), kHeader + "-" + std::string(32768 - kHeader.size() - 2, 'w') + kMarker);
}

TEST_F(QuarnToolPreviewTest, FileDiffDescribesCreateAndReplace) {
    auto created = preview("fs.write", write_arguments("new.txt", "one\ntwo\n"));
    ASSERT_TRUE(created) << created.error();
    // Compares the whole object, so a new or missing field fails too. The hash is taken over the
    // arguments as given, and the 8 bytes are the two words plus their newlines.
    EXPECT_EQ(*created,
              (nlohmann::json{{"kind", "file_diff"},
                              {"toolId", "fs.write"},
                              {"risk", "high"},
                              {"path", (context.root / "new.txt").string()},
                              {"operation", "create"},
                              {"argumentHash", sha256_hex_of_json_value(write_arguments("new.txt", "one\ntwo\n"))},
                              {"beforeTruncated", false},
                              {"beforeBytes", 0},
                              {"afterBytes", 8},
                              {"diff", kHeader + "+one\n+two\n"}}));

    // 300000 bytes is more than the preview reads of an existing file.
    std::string many_lines;
    while (many_lines.size() < 300000) many_lines += "line\n";
    many_lines.resize(300000);
    write_file("big.txt", many_lines);
    auto big = preview("fs.write", write_arguments("big.txt", "replacement\n"));
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ((*big)["operation"], "replace");
    EXPECT_EQ((*big)["beforeTruncated"], true);
    // This is the number of bytes read, capped at 262144, and not the size of the file on disk.
    // beforeTruncated tells the two cases apart.
    EXPECT_EQ((*big)["beforeBytes"], 262144);
    const std::string diff = (*big)["diff"];
    // Removed lines come first and alone overrun the 32768-byte diff, so it ends with the marker
    // before the replacement line is shown.
    EXPECT_TRUE(diff.ends_with(kMarker));
    EXPECT_EQ(diff.find("\n+"), kHeader.find("\n+"));  // only the header's "+++" line

    // The bytes FF FE are not valid UTF-8. The refusal concerns the file already there, even
    // though the proposed content is plain text.
    write_file("binary.bin", "ab\xFF\xFE");
    EXPECT_EQ(preview("fs.write", write_arguments("binary.bin", "x")).error(),
              "fs.write refused a non-UTF-8 or binary file");
    // 524288 bytes is the largest content accepted; one more is refused while the argument is
    // read.
    EXPECT_TRUE(preview("fs.write", write_arguments("max.txt", std::string(524288, 'm'))));
    EXPECT_EQ(preview("fs.write", write_arguments("max.txt", std::string(524289, 'm'))).error(),
              "Tool argument content exceeds 524288 bytes");
}

TEST_F(QuarnToolPreviewTest, AFileChangedAfterStagingChangesThePreviewAndTheWriteDoesNotRun) {
    write_file("plan.md", "draft\n");
    const auto tool = catalog_tool("fs.write");
    const auto arguments = write_arguments("plan.md", "final\n");
    auto staged = preview("fs.write", arguments);
    ASSERT_TRUE(staged) << staged.error();
    // Building twice with nothing changed must give equal previews, or every approval would be
    // refused as outdated.
    EXPECT_EQ(*preview("fs.write", arguments), *staged);

    write_file("plan.md", "edited by the user\n");
    auto rebuilt = preview("fs.write", arguments);
    ASSERT_TRUE(rebuilt);
    // The arguments are the same, so the difference comes from the file: its old content is part
    // of the diff.
    EXPECT_NE(*rebuilt, *staged);
    // Execution gets the outdated preview, sees that it no longer matches and returns the error
    // before writing. The user's edit survives.
    EXPECT_EQ(execute_approved_builtin_quarn_tool(context, tool, arguments, *staged).error(),
              "The staged tool preview changed before approval; review a fresh preview instead");
    EXPECT_EQ(read_file("plan.md"), "edited by the user\n");

    // Deleting the file turns the operation from replace into create, so the preview built while
    // it existed is refused as well, and no file appears.
    fs::remove(context.root / "plan.md");
    EXPECT_EQ((*preview("fs.write", arguments))["operation"], "create");
    EXPECT_FALSE(execute_approved_builtin_quarn_tool(context, tool, arguments, *rebuilt));
    EXPECT_FALSE(fs::exists(context.root / "plan.md"));

    // Only a preview built from the current state lets the write through.
    auto fresh = preview("fs.write", arguments);
    auto applied = execute_approved_builtin_quarn_tool(context, tool, arguments, *fresh);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(read_file("plan.md"), "final\n");
}

TEST_F(QuarnToolPreviewTest, ShellPreviewBindsTheExactCommandDirectoryAndEffectiveTimeout) {
    // The command is trimmed, so what is displayed is "ls -la". No timeout was asked for, so the
    // default of 10000 ms is shown.
    auto shell = preview("shell.exec", {{"command", "  ls -la  "}, {"cwd", context.root.string()}});
    ASSERT_TRUE(shell) << shell.error();
    EXPECT_EQ((*shell)["kind"], "shell_command");
    EXPECT_EQ((*shell)["risk"], "critical");
    EXPECT_EQ((*shell)["command"], "ls -la");
    EXPECT_EQ((*shell)["cwd"], context.root.string());
    EXPECT_EQ((*shell)["timeoutMs"], 10000);
    EXPECT_EQ((*shell)["wildcardApproval"], false);
    EXPECT_EQ((*shell)["environment"], "minimal inherited executable path only");
    EXPECT_EQ((*shell)["message"], "Approval applies only to this exact command, cwd, and argument hash.");

    struct Case {
        nlohmann::json requested;
        int budget_seconds;
        int effective;
    };
    // The request is first limited to 100 through 30000 ms, with 10000 for a string or a negative
    // number, and the context's time budget then caps it. So 30000 under a 1-second budget becomes
    // 1000, while 50 under the same budget still becomes 100. The preview shows this effective
    // value, not the requested one.
    const Case cases[] = {{50, 120, 100},   {60000, 120, 30000}, {"5000", 120, 10000}, {-5, 120, 10000},
                          {30000, 1, 1000}, {50, 1, 100},        {4000, 120, 4000}};
    for (const auto& c : cases) {
        // Works on a copy, so one row's budget does not leak into the next or into the fixture.
        QuarnToolContext budgeted = context;
        budgeted.time_limit = std::chrono::seconds(c.budget_seconds);
        auto built = build_quarn_tool_approval_preview(
            budgeted, catalog_tool("shell.exec"),
            {{"command", "true"}, {"cwd", context.root.string()}, {"timeoutMs", c.requested}});
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ((*built)["timeoutMs"], c.effective) << c.requested << " / " << c.budget_seconds;
    }
    // The working directory has no default; a call that leaves it out is refused, and so is one
    // that points at a file.
    EXPECT_EQ(preview("shell.exec", {{"command", "true"}}).error(), "Tool arguments require a non-empty cwd");
    write_file("f", "x");
    EXPECT_EQ(preview("shell.exec", {{"command", "true"}, {"cwd", (context.root / "f").string()}}).error(),
              "shell.exec cwd must be a workspace directory");
    // The explicit length keeps the null byte; built from the literal alone, the string would end
    // after "a".
    EXPECT_EQ(preview("shell.exec", {{"command", std::string("a\0b", 3)}, {"cwd", context.root.string()}}).error(),
              "shell.exec command contains a null byte");
}

TEST_F(QuarnToolPreviewTest, NetworkConsentAndOtherToolsPreviews) {
    QuarnToolContext budgeted = context;
    // The 5-second budget is below the tool's default of 8000 ms, so the consent shows 5000.
    budgeted.time_limit = std::chrono::seconds(5);
    const nlohmann::json fetch = {{"url", "https://Example.com/a?b=1"}, {"method", "post"}, {"body", "xyz"}};
    auto consent = build_quarn_tool_approval_preview(budgeted, catalog_tool("http.fetch"), fetch);
    ASSERT_TRUE(consent) << consent.error();
    // Method, URL and host appear in their normalised form, as they will be sent, while the hash
    // is over the raw arguments. No contentType key appears, because none was given.
    EXPECT_EQ(*consent, (nlohmann::json{{"kind", "network_consent"},
                                        {"toolId", "http.fetch"},
                                        {"risk", "medium"},
                                        {"argumentHash", sha256_hex_of_json_value(fetch)},
                                        {"method", "POST"},
                                        {"url", "https://example.com/a?b=1"},
                                        {"host", "example.com"},
                                        {"bodyBytes", 3},
                                        {"timeoutMs", 5000},
                                        {"maxBytes", 131072},
                                        {"credentialForwarding", false},
                                        {"redirects", false},
                                        {"body", "xyz"}}));
    // What is sent is shown: the body redacted and bounded like a tool's arguments.
    const std::string key = "sk-" + std::string(40, 'Q');
    // Makes 4003 bytes of ordinary words, enough to pass the shown-text limit even after the key
    // has been redacted. It ends in "end" and not in a space, so trimming removes nothing and the
    // byte count below stays exact.
    std::string words;
    for (int i = 0; i < 1000; ++i) words += "abc ";
    words += "end";
    auto secret_body = preview("http.fetch", {{"url", "https://example.com/"}, {"method", "POST"},
                                              {"body", "token=Bearer " + key + "&" + words}});
    ASSERT_TRUE(secret_body) << secret_body.error();
    const std::string shown_body = (*secret_body)["body"];
    EXPECT_EQ(shown_body.find(key), std::string::npos);
    EXPECT_TRUE(shown_body.ends_with(kMarker)) << shown_body;
    // Counts the body that will be sent, before redaction and cutting: 13 for "token=Bearer ", 43
    // for the key, 1 for the ampersand and 4003 for the words, 4060 in all.
    EXPECT_EQ((*secret_body)["bodyBytes"], 13 + key.size() + 1 + words.size());
    EXPECT_EQ(preview("http.fetch", {{"url", "file:///etc/passwd"}}).error(),
              "http.fetch allows only http:// and https:// URLs; file:// is refused");

    for (const char* id : {"fs.read", "fs.list", "memory.read"}) {
        // A number is no valid path, yet the preview is built: this generic kind shows and hashes
        // the arguments without parsing them for the tool.
        const nlohmann::json anything = {{"path", 7}};
        auto request = preview(id, anything);
        ASSERT_TRUE(request) << id;
        const auto tool = catalog_tool(id);
        EXPECT_EQ(*request, (nlohmann::json{{"kind", "tool_request"},
                                            {"tool", id},
                                            {"displayName", tool.display_name},
                                            {"risk", tool.risk},
                                            {"capability", tool.capability},
                                            {"argumentHash", sha256_hex_of_json_value(anything)},
                                            {"arguments", anything.dump()},
                                            {"message",
                                             "This registered tool requires explicit approval before "
                                             "execution."}}));
        EXPECT_EQ(*request, build_registered_tool_approval_preview(tool, anything));
    }
}

// What the voice prompt reads of each stored preview, and whether that is all the call does.
TEST(QuarnSpokenApprovalPreview, ReadsAloudAtMost120CharactersAndCoversOnlyAWholeCommandOrABodylessRequest) {
    // Without a sign in its first 120 characters, the expected text is simply the start of the
    // command.
    const std::string long_command = "echo " + std::string(150, 'a') + " padding tail";
    const std::string accented = std::string(119, 'e') + "\xc3\xa9\xc3\xa9";  // 121 characters, 123 bytes
    const nlohmann::json get = {{"kind", "network_consent"}, {"method", "GET"}, {"url", "https://example.com/a"},
                                {"bodyBytes", 0},           {"credentialForwarding", false},
                                {"redirects", false}};
    // Differs from the plain GET only in this header, so the header alone must account for the
    // lost coverage.
    nlohmann::json with_header = get;
    with_header["contentType"] = "text/plain";
    struct Case {
        const char* name;
        nlohmann::json preview;
        std::string text;
        bool covers;
    };
    // Text and coverage are separate answers: a row may be read aloud and still not be covered.
    // Exactly 120 characters is covered, 121 is not. Folding spaces or turning a control character
    // into a space changes what is heard, so it ends coverage. Only shell_command and
    // network_consent can be covered; the same "ls" under tool_request is spoken but not approved.
    const Case cases[] = {
        {"short command", {{"kind", "shell_command"}, {"command", "ls -la"}}, "ls dash la", true},
        {"command of exactly 120", {{"kind", "shell_command"}, {"command", std::string(120, 'x')}},
         std::string(120, 'x'), true},
        {"command past 120", {{"kind", "shell_command"}, {"command", long_command}}, long_command.substr(0, 120),
         false},
        {"cut by character, not byte", {{"kind", "shell_command"}, {"command", accented}},
         std::string(119, 'e') + "\xc3\xa9", false},
        {"a character no voice says alike", {{"kind", "shell_command"}, {"command", "rm caf\xc3\xa9"}},
         "rm caf\xc3\xa9", false},
        {"a control character", {{"kind", "shell_command"}, {"command", "rm a\x01" "b"}}, "rm a b", false},
        {"command with folded spacing", {{"kind", "shell_command"}, {"command", "ls   -la\n /tmp"}},
         "ls dash la slash tmp", false},
        {"file write: its content is never read", {{"kind", "file_diff"}, {"path", "notes/today.md"}, {"diff", "+x"}},
         "notes slash today dot md", false},
        {"request without a body", get, "GET https colon slash slash example dot com slash a", true},
        {"request with a header", with_header, "GET https colon slash slash example dot com slash a", false},
        {"request with a body",
         {{"kind", "network_consent"}, {"method", "POST"}, {"url", "https://example.com/a"}, {"bodyBytes", 9}},
         "POST https colon slash slash example dot com slash a", false},
        {"command named by another kind", {{"kind", "tool_request"}, {"command", "ls"}}, "ls", false},
        {"registered tool", {{"kind", "tool_request"}, {"tool", "memory.read"}}, "", false},
        {"not an object", nlohmann::json::array(), "", false},
    };
    for (const auto& c : cases) {
        const auto spoken = quarn_spoken_approval_preview(c.preview);
        EXPECT_EQ(spoken.text, c.text) << c.name;
        EXPECT_EQ(spoken.covers_effect, c.covers) << c.name;
        // The check must agree with the coverage flag in every row, and it gives one fixed refusal
        // whatever the cause.
        const auto checked = check_quarn_spoken_approval(c.preview);
        EXPECT_EQ(checked.has_value(), c.covers) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error(), kQuarnSpokenApprovalRefused) << c.name;
        }
    }
}

// Every sign of a command is said as a word, so what the voice reads is the command; and
// no command whose shell syntax makes it run more than its words is approved by voice.
TEST_F(QuarnToolPreviewTest, ASpokenApprovalCoversNoShellSyntaxAndSaysEverySign) {
    struct Case {
        const char* command;
        const char* said;
        bool covers;
    };
    // The uncovered rows hold signs that the shell acts on: redirection, chaining, expansion,
    // globs, quoting, comments, negation and grouping. The covered rows use signs that stay plain
    // text in those commands, such as dash, dot, slash and equals. A doubled sign is said twice,
    // so ">>" becomes "greater than greater than". Quotes end coverage even where they only group
    // words.
    const Case cases[] = {
        {"ls >proj/notes.md", "ls greater than proj slash notes dot md", false},
        {"ls >> log.txt", "ls greater than greater than log dot txt", false},
        {"sort < a.txt", "sort less than a dot txt", false},
        {"ls 2>&1", "ls 2 greater than ampersand 1", false},
        {"echo ok; rm -rf notes", "echo ok semicolon rm dash rf notes", false},
        {"cat a | sh", "cat a pipe sh", false},
        {"true && rm a", "true ampersand ampersand rm a", false},
        {"false || rm a", "false pipe pipe rm a", false},
        {"sleep 9 &", "sleep 9 ampersand", false},
        {"echo $(id)", "echo dollar open parenthesis id close parenthesis", false},
        {"echo `id`", "echo backtick id backtick", false},
        {"echo $HOME", "echo dollar HOME", false},
        {"rm *", "rm star", false},
        {"rm a?", "rm a question mark", false},
        {"rm [ab]", "rm open bracket ab close bracket", false},
        {"rm {a,b}", "rm open brace a comma b close brace", false},
        {"cat ~/secret", "cat tilde slash secret", false},
        {"echo 'rm a'", "echo single quote rm a single quote", false},
        {"echo \"a b\"", "echo double quote a b double quote", false},
        {"rm a\\ b", "rm a backslash b", false},
        {"ls # rm a", "ls hash rm a", false},
        {"! rm a", "exclamation mark rm a", false},
        {"(rm a)", "open parenthesis rm a close parenthesis", false},
        {"rm -r .", "rm dash r dot", true},
        {"git commit -m wip", "git commit dash m wip", true},
        {"cp a_b.txt c/d-e.txt", "cp a underscore b dot txt c slash d dash e dot txt", true},
        {"env A=1 make", "env A equals 1 make", true},
        {"chmod u+x run.sh", "chmod u plus x run dot sh", true},
        {"ls -l ^a @b %c :d", "ls dash l caret a at b percent c colon d", true},
    };
    for (const auto& c : cases) {
        // Goes through the real builder, so trimming and redaction act on the command just as they
        // would for a staged call.
        auto built = preview("shell.exec", {{"command", c.command}, {"cwd", context.root.string()}});
        ASSERT_TRUE(built) << c.command << ": " << built.error();
        const auto spoken = quarn_spoken_approval_preview(*built);
        EXPECT_EQ(spoken.text, c.said) << c.command;
        EXPECT_EQ(spoken.covers_effect, c.covers) << c.command;
        EXPECT_EQ(check_quarn_spoken_approval(*built).has_value(), c.covers) << c.command;
    }
    // Runs over printable ASCII without the space and skips letters and digits, which leaves 32
    // signs. A sign without a spoken word would fail here even if the table above does not list
    // it.
    for (char sign = 0x21; sign < 0x7f; ++sign) {
        if ((sign >= '0' && sign <= '9') || (sign >= 'a' && sign <= 'z') || (sign >= 'A' && sign <= 'Z')) continue;
        const std::string command = std::string("ls a") + sign + "b";
        auto built = preview("shell.exec", {{"command", command}, {"cwd", context.root.string()}});
        // The preview does not parse shell syntax, so an unbalanced quote or bracket still gives
        // one.
        ASSERT_TRUE(built) << command;
        const auto spoken = quarn_spoken_approval_preview(*built);
        // Only letters, digits and spaces reach the voice: each sign is its word.
        EXPECT_TRUE(std::all_of(spoken.text.begin(), spoken.text.end(),
                                [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == ' '; }))
            << command << " -> " << spoken.text;
        // The word needs a space on both sides; otherwise it would run into the letters next to
        // it.
        EXPECT_TRUE(spoken.text.starts_with("ls a ") && spoken.text.ends_with(" b")) << command << " -> " << spoken.text;
    }
}

// What the system-local voice says, as espeak-ng's phonemes; nothing when it is not here.
std::optional<std::string> local_voice_phonemes(const std::string& text) {
    platform::ProcessSpec spec;
    // The text is passed as an argument of its own. -q suppresses the audio and -x prints the
    // phoneme mnemonics, so pronunciation can be compared as text.
    spec.argv = {"espeak-ng", "-q", "-x", text};
    spec.timeout = std::chrono::seconds(20);
    auto ran = platform::run_process(spec);
    // A failed start, a timeout and a non-zero exit all look the same to the caller: no phonemes.
    if (!ran || !ran->succeeded()) return std::nullopt;
    return ran->standard_output;
}

// The local voice drops most signs ("rm -r ." is heard as "rm r"); said as words, each one
// is heard: the text read aloud for "ls a<sign>b" never sounds like "ls a b".
TEST_F(QuarnToolPreviewTest, TheLocalVoiceSaysEverySignOfACommand) {
    // This first call is both the baseline and the probe for the program: if it yields nothing,
    // the test is skipped.
    const auto unsigned_text = local_voice_phonemes("ls a b");
    if (!unsigned_text) GTEST_SKIP() << "espeak-ng is not installed";
    for (char sign = 0x21; sign < 0x7f; ++sign) {
        if (std::isalnum(static_cast<unsigned char>(sign))) continue;
        const std::string command = std::string("ls a") + sign + "b";
        auto built = preview("shell.exec", {{"command", command}, {"cwd", context.root.string()}});
        ASSERT_TRUE(built) << command;
        const auto heard = local_voice_phonemes(quarn_spoken_approval_preview(*built).text);
        // The voice has already worked once, so a failure from here on is a real one and no reason
        // to skip.
        ASSERT_TRUE(heard) << command;
        EXPECT_NE(*heard, *unsigned_text) << command << " is heard as " << *heard;
    }
}

// One decision for every tool the registry can stage: each kind is built by the real
// preview builder from arguments that would read aloud well, and only a whole shell
// command or a request without body or header is covered by a spoken approval.
TEST_F(QuarnToolPreviewTest, EveryApprovableToolIsDecidedByTheOneSpokenRule) {
    // The file exists, so the fs.write preview is a replacement with both old and new lines.
    write_file("a.txt", "old\n");
    // One object carries the keys for every tool in the loop. Tools ignore the keys they do not
    // use, so each preview can be built from the same arguments.
    const nlohmann::json arguments = {{"path", (context.root / "a.txt").string()},
                                      {"content", "new\n"},
                                      {"command", "ls"},
                                      {"cwd", context.root.string()},
                                      {"url", "https://example.com/"},
                                      {"query", "ls"}};
    auto tools = build_quarn_builtin_tool_catalog();
    // The catalog holds only built-in tools, so two copies of its first entry are given other ids
    // and sources to bring such tools into the loop.
    QuarnRegistryTool mcp = tools.front();
    mcp.tool_id = "mcp.files.remove";
    mcp.source = "mcp";
    QuarnRegistryTool skill = tools.front();
    skill.tool_id = "skill.cleanup";
    skill.source = "skill";
    tools.push_back(mcp);
    tools.push_back(skill);
    // Collects the covered tools in catalog order. A tool added to the catalog whose preview turns
    // out to be covered makes the final comparison fail, so widening spoken approval takes a
    // deliberate change here.
    std::vector<std::string> covered;
    for (const auto& tool : tools) {
        auto built = build_quarn_tool_approval_preview(context, tool, arguments);
        ASSERT_TRUE(built) << tool.tool_id << ": " << built.error();
        if (quarn_spoken_approval_preview(*built).covers_effect) covered.push_back(tool.tool_id);
        EXPECT_EQ(check_quarn_spoken_approval(*built).has_value(),
                  quarn_spoken_approval_preview(*built).covers_effect)
            << tool.tool_id;
        if ((*built)["kind"] == "tool_request") {
            // The generic preview carries the full arguments here, because they hold no secret and
            // are short.
            EXPECT_EQ((*built)["arguments"], arguments.dump()) << tool.tool_id;
        }
    }
    EXPECT_EQ(covered, (std::vector<std::string>{"http.fetch", "shell.exec"}));

    // The same request with a header sent: the header is shown and not said, so not covered.
    for (const char* content_type : {"text/plain", ""}) {
        nlohmann::json with_header = arguments;
        with_header["contentType"] = content_type;
        auto built = preview("http.fetch", with_header);
        ASSERT_TRUE(built) << built.error();
        // An empty content type is still a header that will be sent, so the preview keeps the key
        // and spoken approval is refused just as for "text/plain".
        EXPECT_EQ((*built)["contentType"], content_type);
        EXPECT_FALSE(quarn_spoken_approval_preview(*built).covers_effect) << content_type;
        EXPECT_EQ(check_quarn_spoken_approval(*built).error(), kQuarnSpokenApprovalRefused);
    }
}

// A registered tool's preview shows the arguments it will be called with: secrets
// redacted, a long text cut at its bound and marked.
TEST(QuarnToolRequestPreview, ShowsTheArgumentsRedactedAndBounded) {
    const auto tool = catalog_tool("memory.read");
    const nlohmann::json plain = {{"query", "notes"}, {"maxResults", 3}};
    // The text is the compact JSON dump with its keys sorted, so maxResults comes first although
    // it was given second.
    EXPECT_EQ(build_registered_tool_approval_preview(tool, plain)["arguments"], R"({"maxResults":3,"query":"notes"})");

    const std::string key = "sk-" + std::string(40, 'Q');
    // Puts the key in two places: behind a Bearer prefix and as the bare value of apiKey. Neither
    // copy may survive.
    const nlohmann::json secret = {{"token", "Bearer " + key}, {"apiKey", key}};
    const std::string shown = build_registered_tool_approval_preview(tool, secret)["arguments"];
    EXPECT_EQ(shown.find(key), std::string::npos) << shown;
    EXPECT_NE(shown.find("[redacted]"), std::string::npos) << shown;

    // The dump is exactly at the limit and comes back whole and unmarked. The file diff differs
    // here: it is marked as soon as it reaches its limit.
    const nlohmann::json exact = {{"q", std::string(kQuarnPreviewShownTextLimit - 8, 'x')}};  // {"q":"…"} is 8 more
    EXPECT_EQ(build_registered_tool_approval_preview(tool, exact)["arguments"], exact.dump());
    // Here the dump is 8 bytes over the limit, so it loses its last 8 bytes and gains the marker.
    const nlohmann::json longer = {{"q", std::string(kQuarnPreviewShownTextLimit, 'x')}};
    EXPECT_EQ(build_registered_tool_approval_preview(tool, longer)["arguments"],
              longer.dump().substr(0, kQuarnPreviewShownTextLimit) + kMarker);
    // Far beyond the limit the result has the same form: the first part of the dump up to the
    // limit, then the marker.
    const nlohmann::json huge = {{"q", std::string(100000, 'x')}};
    EXPECT_EQ(build_registered_tool_approval_preview(tool, huge)["arguments"],
              huge.dump().substr(0, kQuarnPreviewShownTextLimit) + kMarker);
}

}  // namespace
}  // namespace orvel
