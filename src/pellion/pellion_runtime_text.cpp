/*
 * Prepares text from coding runtimes for the host: it redacts, clips, masks and decodes strings,
 * and reads files within fixed size bounds. The two file readers share one bounded read loop and
 * then treat an oversized result differently: the tail reader keeps the end, the session-folder
 * reader refuses the file. Both report failure as an empty result instead of an error, so a caller
 * cannot tell why nothing came back. The redaction pattern is the one piece of state kept between
 * calls.
 */
#include "pellion/pellion_runtime_text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/text.h"
#include "core/utf8.h"

namespace orvel {

namespace {

constexpr std::size_t runtime_file_limit = 2 * 1024 * 1024;
constexpr std::size_t tail_window = 256 * 1024;
constexpr std::size_t tail_lines = 40;

// White space is Unicode's, as in the trimming: RE2's own \s knows only five ASCII
// characters, so a credential set off by a no-break space would slip through.
const RE2& redaction_pattern() {
    // Built on the first call and reused afterwards, as compiling the pattern is costly. The
    // leading (?i) covers all the alternatives. The key words need no word boundary and the value
    // runs to the next white space, so "my_token=abc,x y" becomes "my_[REDACTED] y".
    static const RE2 pattern([] {
        const std::string space = R"([\t\n\v\f\r \x{85}\p{Z}])";
        const std::string word = R"([^\t\n\v\f\r \x{85}\p{Z}]+)";
        return "(?i)sk-[a-z0-9_-]{16,}|bearer" + space + "+" + word + "|(?:api[_-]?key|token|secret|password)" +
               space + "*[:=]" + space + "*" + word;
    }());
    return pattern;
}

// Reads at most `limit` + 1 bytes from an open descriptor.
std::optional<std::string> read_bounded(int fd, std::size_t limit) {
    std::string content;
    char buffer[1 << 16];
    // A result longer than `limit` is how the caller learns that there was more. The last read can
    // overshoot: with a limit of 262144, four full 65536-byte reads do not yet exceed it, so a
    // fifth runs and up to 327680 bytes come back.
    while (content.size() <= limit) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            // What was read before the error is discarded, so a caller does not mistake a part for
            // the whole.
            return std::nullopt;
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

}  // namespace

// Compares component by component, so "/a/bc" is not within "/a/b" although the string is a
// prefix. Nothing is resolved here: ".." and links count as plain names, which is why both
// arguments must be canonical.
bool pellion_path_lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto path_at = path.begin();
    for (auto root_at = root.begin(); root_at != root.end(); ++root_at, ++path_at) {
        if (root_at->empty()) continue;  // a trailing separator of the root
        if (path_at == path.end() || *path_at != *root_at) return false;
    }
    return true;
}

// The order matters. NULs go first because one inside a key word would hide it from the pattern,
// and the cut comes last because cutting first could leave the start of a secret too short to
// match. The limit therefore counts the redacted text, marks included.
std::string redact_pellion_runtime_text(std::string_view text, std::size_t limit) {
    std::string without_nul;
    without_nul.reserve(text.size());
    for (const char c : text)
        if (c != '\0') without_nul += c;
    std::string redacted(trim_unicode_whitespace(without_nul));
    RE2::GlobalReplace(&redacted, redaction_pattern(), "[REDACTED]");
    return std::string(utf8_prefix_scalars(redacted, limit));
}

// Recurses through arrays and objects and rewrites strings in place; numbers, booleans and null
// stay as they are.
void redact_pellion_json_value(nlohmann::json& value) {
    if (value.is_string()) {
        value = redact_pellion_runtime_text(value.get_ref<const std::string&>(), 20000);
    } else if (value.is_array() || value.is_object()) {
        for (auto& element : value) redact_pellion_json_value(element);
    }
}

std::string clip_pellion_governed_context(std::string_view text, std::size_t limit) {
    // Equal byte sizes mean nothing was cut, so a text of exactly `limit` scalar values gets no
    // notice. The notice is added on top of the limit, so a clipped result can be longer than
    // `limit` allows.
    const auto kept = utf8_prefix_scalars(text, limit);
    if (kept.size() == text.size()) return std::string(text);
    return std::string(kept) + "\n[Additional governed context omitted by ORVEL]";
}

std::string mask_pellion_number_runs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // A run starts at a digit, so looking back one character stays inside the text. "took 1.25s,
    // v2." gives "took #s, v#", the final period going with its digit, while "1..2" gives "#.#"
    // because the second period does not follow a digit.
    for (std::size_t at = 0; at < text.size();) {
        if (!is_digit(text[at])) {
            out += text[at++];
            continue;
        }
        while (at < text.size() && (is_digit(text[at]) || (text[at] == '.' && is_digit(text[at - 1])))) ++at;
        out += '#';
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    // Relies on decode_at reporting a length of at least one for invalid bytes too; a zero would
    // keep the loop in place.
    for (std::size_t at = 0; at < bytes.size();) {
        const auto decoded = utf8::decode_at(bytes, at);
        if (decoded.valid) out.append(bytes.substr(at, decoded.length));
        else out += "\xEF\xBF\xBD";
        at += decoded.length;
    }
    return out;
}

std::string read_file_tail(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat info {};
    std::optional<std::string> window;
    bool cut = false;
    if (::fstat(fd, &info) == 0) {
        // A negative size is clamped before the cast, which would otherwise turn it into a huge
        // unsigned number.
        const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
        cut = size > tail_window;
        if (!cut || ::lseek(fd, static_cast<off_t>(size - tail_window), SEEK_SET) >= 0)
            window = read_bounded(fd, tail_window);
    }
    ::close(fd);
    if (!window) return "";
    std::string_view bytes(*window);
    // The file may have grown since its size was taken, so the read can return more than the
    // window; the newest bytes are kept.
    if (bytes.size() > tail_window) bytes = bytes.substr(bytes.size() - tail_window);
    // The seek usually lands inside a line, and perhaps inside a UTF-8 sequence. Dropping up to
    // the first line feed before decoding removes both.
    if (cut) {
        const auto newline = bytes.find('\n');
        // A window without any line feed is one long line: it is kept whole.
        if (newline != std::string_view::npos) bytes = bytes.substr(newline + 1);
    }
    const auto text = lossy_utf8(bytes);
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    // A final line feed adds no empty last line: "a\r\nb\n" gives "a" and "b". The views point
    // into `text`, which has to outlive them.
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        auto line = rest.substr(0, newline);
        if (newline == std::string_view::npos) {
            lines.push_back(line);
            break;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest.remove_prefix(newline + 1);
    }
    // With 45 lines `first` is 5, so the sixth to the last are joined.
    const auto first = lines.size() > tail_lines ? lines.size() - tail_lines : 0;
    std::string out;
    for (auto at = first; at < lines.size(); ++at) {
        if (at > first) out += '\n';
        out += lines[at];
    }
    return out;
}

// Fractions of a second are dropped and minutes do not roll into hours: 59999 gives "59s", 75000
// gives "1m 15s" and 3600000 gives "60m 0s".
std::string format_pellion_job_duration(std::uint64_t milliseconds) {
    const auto seconds = milliseconds / 1000 % 60;
    if (milliseconds < 60000) return std::to_string(seconds) + "s";
    return std::to_string(milliseconds / 60000) + "m " + std::to_string(seconds) + "s";
}

bool is_ignorable_codex_error(std::string_view message) {
    const auto trimmed = trim_unicode_whitespace(message);
    return trimmed.starts_with("`--dangerously-bypass-hook-trust` is enabled.") ||
           trimmed.starts_with("Skill descriptions were shortened to fit the");
}

std::optional<std::string> read_runtime_root_file_text(const std::filesystem::path& root, std::string_view path) {
    std::error_code error;
    const std::filesystem::path given(path);
    const auto full = given.is_absolute() ? given : root / given;
    // The root is resolved as well, since a root reached through a link would not match the file's
    // resolved path. Both calls need an existing path, so a missing file ends here.
    const auto real_root = std::filesystem::canonical(root, error);
    if (error) return std::nullopt;
    // The file itself is resolved too, so a link inside the root cannot point out of it.
    const auto real_file = std::filesystem::canonical(full, error);
    if (error || !pellion_path_lies_within(real_file, real_root)) return std::nullopt;
    // A runtime may name a pipe or a device: opened without waiting, it is refused
    // below as not a regular file instead of holding the event reader forever.
    const int fd = ::open(real_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> content;
    // Type and size come from the open descriptor, so they describe the very file that is read,
    // even if the name has since been given to another.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) <= runtime_file_limit)
        content = read_bounded(fd, runtime_file_limit);
    ::close(fd);
    // The size is checked again because the file can grow after fstat. Exactly 2 MiB passes, one
    // byte more is refused.
    if (!content || content->size() > runtime_file_limit || !is_valid_utf8(*content)) return std::nullopt;
    return content;
}

}  // namespace orvel
