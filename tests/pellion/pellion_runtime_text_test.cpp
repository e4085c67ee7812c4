/*
 * Checks the text helpers around a runtime: redaction of credentials, clipping, number masking,
 * durations, file tails, file reads confined to a root, and the Codex notices that may be ignored.
 * The pure rules are mostly tables of input and expected output, while the file rules run on real
 * files, links and a pipe in temporary folders. The tests share no state and can run in any order.
 */
#include "pellion/pellion_runtime_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeTextRedaction, Table) {
    struct Case {
        std::string input;
        std::size_t limit;
        std::string expected;
    };
    // Redaction comes before the cut, so token=abcdef with limit 5 gives the first five characters
    // of the marker, not of the value. The limit counts characters, not bytes: two of three
    // accented letters stay at limit 2. Null characters go before the trimming, so nulls around
    // white space leave nothing. An sk- key is recognised from 16 characters after the prefix; the
    // row with 15 stays as it is.
    const Case cases[] = {
        {"Authorization: Bearer abc123", 100, "Authorization: [REDACTED]"},
        {"authorization: BEARER\tabc", 100, "authorization: [REDACTED]"},
        // Any Unicode white space separates, as in the trimming.
        {"Authorization: Bearer\u00a0abc", 100, "Authorization: [REDACTED]"},
        {"Bearer\vabc", 100, "[REDACTED]"},
        {"password\u3000: p next", 100, "[REDACTED] next"},
        {"token =\u2028abc", 100, "[REDACTED]"},
        {"Bearer abc\u00a0next", 100, "[REDACTED]\u00a0next"},
        {"api_key=abc next", 100, "[REDACTED] next"},
        {"API_KEY : abc", 100, "[REDACTED]"},
        {"apikey:x api-key= y", 100, "[REDACTED] [REDACTED]"},
        {"token = x", 100, "[REDACTED]"},
        {"SECRET:s PASSWORD=p", 100, "[REDACTED] [REDACTED]"},
        {"sk-abcdefghijklmno", 100, "sk-abcdefghijklmno"},
        {"sk-abcdefghijklmnop", 100, "[REDACTED]"},
        {"key SK-ABCD_EFGH-IJKL1234 end", 100, "key [REDACTED] end"},
        {"tokens are words", 100, "tokens are words"},
        {"the token was rotated", 100, "the token was rotated"},
        {std::string("\0 \n\0", 4), 100, ""},
        {std::string("a\0b", 3), 100, "ab"},
        {"  hello world  ", 5, "hello"},
        {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
        {"token=abcdef", 5, "[REDA"},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_pellion_runtime_text(c.input, c.limit), c.expected) << c.input;
}

TEST(RuntimeTextRedaction, JsonValuesKeepTheirKeys) {
    auto value = nlohmann::json::parse(R"({"password":"plain","x":"password: v","n":[1,"Bearer t",{"token":"a"}],"b":true})");
    redact_pellion_json_value(value);
    // Each string is judged by its own text and not by its key: "plain" under "password" stays,
    // while "password: v" under "x" is replaced. Arrays and nested objects are walked too; numbers
    // and booleans stay as they are.
    EXPECT_EQ(value, nlohmann::json::parse(R"({"password":"plain","x":"[REDACTED]","n":[1,"[REDACTED]",{"token":"a"}],"b":true})"));
    auto long_text = nlohmann::json(std::string(25000, 'a'));
    redact_pellion_json_value(long_text);
    // A string value is cut to 20000 characters, here from 25000.
    EXPECT_EQ(long_text.get<std::string>().size(), 20000u);
}

TEST(SharedTextRules, ClipMaskAndDuration) {
    const std::string multi(1600 * 2, '\0');
    std::string accents;
    // 1600 accented letters take 3200 bytes, so getting them back unchanged at limit 1600 shows
    // that characters are counted.
    for (int i = 0; i < 1600; ++i) accents += "\u00e9";
    EXPECT_EQ(clip_pellion_governed_context(accents, 1600), accents);
    // One character over the limit: the first 1600 stay, and the note comes on top of them, so the
    // result is longer than the limit.
    EXPECT_EQ(clip_pellion_governed_context(accents + "x", 1600),
              accents + "\n[Additional governed context omitted by ORVEL]");

    EXPECT_EQ(mask_pellion_number_runs("40.5 GiB free, 12 left"), "# GiB free, # left");
    // Two readings that differ only in their numbers mask to the same text, even when the numbers
    // have different lengths.
    EXPECT_EQ(mask_pellion_number_runs("40.5 GiB free, 12 left"), mask_pellion_number_runs("3.0 GiB free, 7 left"));
    // A run starts at a digit and swallows the digits and dots after it, so "1.2.3." becomes one
    // mark. A dot in front of the first digit is not part of the run.
    EXPECT_EQ(mask_pellion_number_runs("v1.2.3."), "v#");
    EXPECT_EQ(mask_pellion_number_runs(".5 x"), ".# x");

    // Fractions of a second are dropped, not rounded: 59999 ms is still 59s. From 60000 ms on,
    // minutes appear and the seconds stay even when they are 0.
    const std::pair<std::uint64_t, std::string_view> durations[] = {
        {0, "0s"}, {12300, "12s"}, {59999, "59s"}, {60000, "1m 0s"}, {75000, "1m 15s"}, {120000, "2m 0s"}};
    for (const auto& [ms, text] : durations) EXPECT_EQ(format_pellion_job_duration(ms), text) << ms;
}

TEST(SharedTextRules, FileTailKeepsTheLastFortyWholeLines) {
    testing::TempFolder folder{"pellion-tail"};
    const auto hundred = folder.path() / "hundred.log";
    {
        std::ofstream out(hundred);
        for (int i = 1; i <= 100; ++i) out << "line " << i << "\n";
    }
    const auto tail = read_file_tail(hundred);
    // Of 100 lines the last 40 stay, which are 61 to 100.
    EXPECT_TRUE(tail.starts_with("line 61\n")) << tail.substr(0, 20);
    EXPECT_TRUE(tail.ends_with("line 100")) << "the final line feed starts no empty line";

    const auto big = folder.path() / "big.log";
    {
        std::ofstream out(big, std::ios::binary);
        out << "\xff\xfe";
        // 30720 lines of 10 bytes make 300 KiB, more than the 256 KiB window, so the two bad bytes
        // at the start of the file are never part of the tail. The bad byte in the last line is,
        // and it comes back as the replacement character.
        for (int i = 0; i < 300 * 1024 / 10; ++i) out << "abcdefghi\n";
        out << "bad \xff end";
    }
    const auto big_tail = read_file_tail(big);
    EXPECT_TRUE(big_tail.ends_with("bad \xEF\xBF\xBD end"));
    // 40 lines are joined by 39 line feeds.
    EXPECT_EQ(std::count(big_tail.begin(), big_tail.end(), '\n'), 39);
    EXPECT_TRUE(big_tail.starts_with("abcdefghi\n"));

    const auto cut = folder.path() / "cut.log";
    {
        std::ofstream out(cut, std::ios::binary);
        // The window starts inside the run of x, so its first line is only a piece of one and
        // goes, leaving the line after it.
        out << std::string(300 * 1024, 'x') << "\nlast";
    }
    EXPECT_EQ(read_file_tail(cut), "last") << "the partial first line of the window is dropped";
    // A missing file gives empty text, the same as a file with nothing in it.
    EXPECT_EQ(read_file_tail(folder.path() / "missing.log"), "");

    const auto one_line = folder.path() / "one-line.log";
    {
        std::ofstream out(one_line, std::ios::binary);
        out << std::string(300 * 1024, 'y');
    }
    EXPECT_EQ(read_file_tail(one_line), std::string(256 * 1024, 'y')) << "a window without a line feed is kept";

    const auto crlf = folder.path() / "crlf.log";
    {
        std::ofstream out(crlf, std::ios::binary);
        // "second" ends in two carriage returns and keeps one, the empty line stays, and the last
        // carriage return stays because no line feed follows it.
        out << "first\r\nsecond\r\r\n\r\nlast\r";
    }
    EXPECT_EQ(read_file_tail(crlf), "first\nsecond\r\n\nlast\r") << "one carriage return before a line feed goes";
}

TEST(RuntimeRootFile, ReadsOnlyRegularTextFilesReallyInsideTheRoot) {
    testing::TempFolder outside{"pellion-outside"};
    testing::TempFolder root{"pellion-root"};
    std::ofstream(outside.path() / "secret.txt") << "outside";
    std::ofstream(root.path() / "a.txt") << "inside";
    fs::create_directories(root.path() / "sub");
    std::ofstream(root.path() / "sub" / "b.txt") << "deeper";
    std::ofstream(root.path() / "bad.txt", std::ios::binary) << "\xff";
    {
        std::ofstream big(root.path() / "big.txt", std::ios::binary);
        // One byte over the 2 MiB limit; exact.txt below sits right on it and must still be read.
        big << std::string(2 * 1024 * 1024 + 1, 'a');
    }
    {
        std::ofstream exact(root.path() / "exact.txt", std::ios::binary);
        exact << std::string(2 * 1024 * 1024, 'a');
    }
    // Links are judged by where they really lead: the first two leave the root and are refused,
    // while alias.txt stays inside and is read.
    fs::create_symlink(outside.path() / "secret.txt", root.path() / "escape.txt");
    fs::create_symlink(outside.path(), root.path() / "linked-dir");
    fs::create_symlink(root.path() / "a.txt", root.path() / "alias.txt");

    struct Case {
        std::string path;
        std::optional<std::string> expected;
    };
    // An absolute path is accepted when it lies inside the root. Refusals of every kind, from a
    // folder to text that is not UTF-8, give the same empty optional.
    const Case cases[] = {
        {"a.txt", "inside"},
        {"sub/b.txt", "deeper"},
        {(root.path() / "a.txt").string(), "inside"},
        {"alias.txt", "inside"},
        {"escape.txt", std::nullopt},
        {"linked-dir/secret.txt", std::nullopt},
        {"../" + outside.path().filename().string() + "/secret.txt", std::nullopt},
        {(outside.path() / "secret.txt").string(), std::nullopt},
        {"sub", std::nullopt},
        {"missing.txt", std::nullopt},
        {"bad.txt", std::nullopt},
        {"big.txt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_runtime_root_file_text(root.path(), c.path), c.expected) << c.path;
    EXPECT_EQ(read_runtime_root_file_text(root.path(), "exact.txt")->size(), 2u * 1024 * 1024);
}

// A runtime that names a pipe gets no text, at once: opened waiting for a writer,
// it held the event reader until one came.
TEST(RuntimeRootFile, APipeIsRefusedWithoutWaitingForAWriter) {
    testing::TempFolder root{"pellion-root"};
    const auto pipe = root.path() / "events.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<bool> answered{false};
    std::atomic<bool> rescued{false};
    // Waits up to 200 times 50 ms, about 10 s, for the read to return before it steps in.
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (answered) return;
        // Lets a reader stuck in its open go, so the test fails instead of hanging.
        rescued = true;
        // With O_NONBLOCK this open fails at once when nobody has the pipe open for reading, so
        // the watchdog cannot get stuck itself.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    });
    const auto text = read_runtime_root_file_text(root.path(), "events.fifo");
    // Set before the join, so the watchdog leaves its wait within about 50 ms instead of sitting
    // out the full 10 s.
    answered = true;
    watchdog.join();
    EXPECT_EQ(text, std::nullopt);
    EXPECT_FALSE(rescued) << "the read waited for a writer of the pipe";
}

// A notice is recognised by how it begins: leading spaces do not matter, and more text may follow
// it.
TEST(CodexNotices, OnlyTheTwoKnownNoticesAreIgnorable) {
    EXPECT_TRUE(is_ignorable_codex_error("`--dangerously-bypass-hook-trust` is enabled. More"));
    EXPECT_TRUE(is_ignorable_codex_error("  Skill descriptions were shortened to fit the budget"));
    EXPECT_FALSE(is_ignorable_codex_error("Model metadata for `x` not found."));
    EXPECT_FALSE(is_ignorable_codex_error("skill descriptions were shortened to fit the"));
}

}  // namespace
}  // namespace orvel
