/*
 * Handles the files attached to a Pellion turn, from picked paths to pasted uploads. Picked paths
 * first get provisional entries without touching the disk; preparing them later resolves each path
 * and fills in kind, name, size and media type from what is there. Previews turn a small image
 * into a data URL. Pasted data arrives in chunks that build up a part file in a folder beside the
 * state file, which is renamed once the last chunk is written.
 */
#include "pellion/attachments/pellion_attachments.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <locale>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/private_folder.h"
#include "core/base64.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/utf8.h"
#include "pellion/pellion_file_bytes.h"
#include "pellion/pellion_job_requests.h"
#include "pellion/pellion_runtime_text.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

std::string attachment_errno_text(int code) { return std::strerror(code); }

bool attachment_is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Unicode letters and digits through the C.UTF-8 classification tables; ASCII only
// when that locale is missing.
bool attachment_letter_or_digit(char32_t scalar) {
    // ASCII is settled here, so its result does not depend on the C.UTF-8 locale being installed.
    if (scalar < 0x80) return std::isalnum(static_cast<unsigned char>(scalar)) != 0;
    // Built once, on the first non-ASCII character, and never deleted, so it stays usable until
    // the process ends. A missing locale is remembered as null and not tried again.
    static const std::locale* unicode = [] () -> const std::locale* {
        try {
            return new std::locale("C.UTF-8");
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    if (!unicode) return false;
    return std::use_facet<std::ctype<wchar_t>>(*unicode).is(std::ctype_base::alnum, static_cast<wchar_t>(scalar));
}

}  // namespace

// Trailing separators are dropped first, so "a/b/" gives "b". A path with nothing left, such as
// "/", or one ending in "." or ".." names no file and gives nullopt. A backslash separates only
// when `backslashes` is set.
std::optional<std::string> pellion_last_path_component(std::string_view path, bool backslashes) {
    auto separator = [backslashes](char c) { return c == '/' || (backslashes && c == '\\'); };
    while (!path.empty() && separator(path.back())) path.remove_suffix(1);
    std::size_t start = path.size();
    while (start > 0 && !separator(path[start - 1])) --start;
    auto last = path.substr(start);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

std::optional<std::string> pellion_image_media_type_for_path(const fs::path& path) {
    auto extension = path.extension().string();
    // The extension includes its dot, so a size below 2 means there is none or it is a bare ".".
    if (extension.size() < 2 || !is_valid_utf8(extension)) return std::nullopt;
    auto lowered = lower_ascii(std::string_view(extension).substr(1));
    if (lowered == "png") return "image/png";
    if (lowered == "jpg" || lowered == "jpeg") return "image/jpeg";
    if (lowered == "gif") return "image/gif";
    if (lowered == "webp") return "image/webp";
    if (lowered == "avif") return "image/avif";
    return std::nullopt;
}

bool image_bytes_match_media_type(std::string_view media_type, std::string_view bytes) {
    if (media_type == "image/gif") return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
    if (media_type == "image/png") return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
    if (media_type == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF");
    // Bytes 4 to 7 hold the RIFF length, which varies and is skipped; the size test keeps `substr`
    // within the data.
    if (media_type == "image/webp") return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
    if (media_type == "image/avif") return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp" && bytes.substr(8, 4) == "avif";
    return false;
}

// Nothing is looked up on disk, so a folder is also listed as "file" here and a missing path is
// accepted. `prepare_pellion_attachments` settles both.
std::vector<PellionAttachment> provisional_pellion_attachments(const std::vector<std::string>& paths) {
    std::vector<PellionAttachment> attachments;
    attachments.reserve(paths.size());
    for (const auto& path : paths) {
        PellionAttachment attachment;
        attachment.id = "attachment-" + new_uuid_v4_hyphenated();
        auto last = pellion_last_path_component(path);
        // The name falls back to "attachment" when the path has no last component or that
        // component is not UTF-8; the path itself is kept as given.
        attachment.name = last && is_valid_utf8(*last) ? *last : "attachment";
        attachment.kind = "file";
        attachment.path = path;
        attachments.push_back(std::move(attachment));
    }
    return attachments;
}

// All or nothing: the first attachment that fails ends the call, and those already prepared are
// dropped.
Result<std::vector<PellionAttachment>> prepare_pellion_attachments(const std::vector<PellionAttachment>& attachments) {
    if (attachments.size() > pellion_max_attachments) return fail("Pellion accepts at most 20 attachments per turn.");
    std::vector<PellionAttachment> prepared;
    prepared.reserve(attachments.size());
    for (const auto& supplied : attachments) {
        std::error_code error;
        // Resolves links and requires the target to exist, so the checks and the name below
        // concern the target and not the link.
        auto canonical = fs::canonical(fs::path(supplied.path), error);
        if (error || supplied.path.empty()) return fail("Attachment no longer exists: " + supplied.name);
        struct stat info {};
        if (::stat(canonical.c_str(), &info) != 0)
            return fail("Pellion could not inspect " + supplied.name + ": " + attachment_errno_text(errno));
        PellionAttachment out;
        // A pipe, socket or device is neither: a runtime reading one would block.
        if (S_ISDIR(info.st_mode)) out.kind = "folder";
        else if (S_ISREG(info.st_mode)) out.kind = "file";
        else return fail("Attachment is not a regular file or folder: " + supplied.name);
        // A supplied id is kept, so an entry keeps its identity from the provisional list onwards;
        // only a blank one is replaced.
        out.id = attachment_is_blank(supplied.id) ? "attachment-" + new_uuid_v4_hyphenated() : supplied.id;
        auto on_disk = canonical.filename().string();
        // The name on disk wins over the supplied one, which serves when the path has no file
        // name, as for "/", or the name is not UTF-8.
        out.name = !on_disk.empty() && is_valid_utf8(on_disk) ? on_disk : supplied.name;
        out.path = lossy_utf8(canonical.string());
        // A supplied media type is used if it is not blank and has at most 160 bytes; otherwise
        // one is guessed from the path.
        if (supplied.media_type && !attachment_is_blank(*supplied.media_type) && supplied.media_type->size() <= 160)
            out.media_type = supplied.media_type;
        else out.media_type = guess_attachment_media_type(canonical);
        // A folder's size stays unset, since `st_size` does not measure its contents.
        if (out.kind == "file") out.size_bytes = static_cast<std::uint64_t>(info.st_size);
        prepared.push_back(std::move(out));
    }
    return prepared;
}

// Separates two outcomes: an error means the file is gone or could not be read, while an empty
// optional means it is there but gets no preview, being a link, too large, not a regular file or
// not a recognised image.
Result<std::optional<std::string>> read_pellion_attachment_preview(std::string_view path) {
    std::error_code error;
    auto canonical = fs::canonical(fs::path(std::string(path)), error);
    if (error || path.empty()) return fail("Attachment preview is no longer available.");
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0)
        return fail("Pellion could not inspect the attachment preview: " + attachment_errno_text(errno));
    // Canonical paths never are links, so the given path is the one to look at.
    struct stat given {};
    if (::lstat(std::string(path).c_str(), &given) == 0 && S_ISLNK(given.st_mode)) return std::optional<std::string>{};
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > pellion_max_preview_bytes)
        return std::optional<std::string>{};
    auto media_type = pellion_image_media_type_for_path(canonical);
    if (!media_type) return std::optional<std::string>{};
    // The path was already resolved, so a link at its last component can only have appeared since;
    // O_NOFOLLOW makes the open fail then.
    const int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("Pellion could not read the attachment preview: " + attachment_errno_text(errno));
    auto read = read_pellion_fd_bytes(fd, pellion_max_preview_bytes);
    ::close(fd);
    if (!read) return fail("Pellion could not read the attachment preview: " + read.error());
    // The file grew past the limit after the size check: still no preview.
    if (!*read) return std::optional<std::string>{};
    const auto& content = **read;
    // The type came from the extension alone, so a text file renamed to "photo.png" is stopped
    // here and gets no preview.
    if (!image_bytes_match_media_type(*media_type, content)) return std::optional<std::string>{};
    return std::optional<std::string>("data:" + *media_type + ";base64," + base64_encode(content));
}

// Keeps the last path component and replaces characters outside the allowed set with "_", up to
// 180 characters: "docs/a:b.txt" becomes "a_b.txt". A name made only of dots and spaces becomes
// "attachment".
std::string sanitize_pellion_attachment_name(std::string_view name) {
    auto last = pellion_last_path_component(name).value_or("attachment");
    std::string out;
    std::size_t count = 0;
    for (std::size_t at = 0; at < last.size() && count < 180; ++count) {
        auto decoded = utf8::decode_at(last, at);
        const char32_t c = decoded.scalar;
        // Bytes that do not decode become "_" as well, and the loop still moves on by the decoded
        // length.
        if (c == ' ' || c == '-' || c == '.' || c == '_' || (decoded.valid && attachment_letter_or_digit(c)))
            out.append(last, at, decoded.length);
        else out.push_back('_');
        at += decoded.length;
    }
    auto inner = std::string_view(out);
    while (!inner.empty() && (inner.front() == '.' || inner.front() == ' ')) inner.remove_prefix(1);
    while (!inner.empty() && (inner.back() == '.' || inner.back() == ' ')) inner.remove_suffix(1);
    return inner.empty() ? std::string("attachment") : out;
}

// Chunks of one upload must come in order, each offset equal to the bytes already staged. Offset 0
// starts the upload again, whatever was staged before. The result is empty until the chunk marked
// `done`, which returns the finished attachment.
Result<std::optional<PellionAttachment>> stage_pellion_attachment_chunk(const fs::path& state_file,
                                                                        const PellionAttachmentChunk& chunk) {
    if (chunk.bytes.size() > pellion_max_attachment_chunk_bytes) return fail("Attachment chunk is too large.");
    auto upload = parse_pellion_uuid(chunk.upload_id);
    if (!upload) return fail("Attachment upload identifier is invalid.");
    const auto name = sanitize_pellion_attachment_name(chunk.name);
    if (!state_file.has_parent_path()) return fail("Pellion attachment directory is unavailable.");
    const auto folder = state_file.parent_path() / "attachments" / "pasted";
    if (auto made = platform::ensure_private_folder(folder); !made)
        return fail("Pellion could not create its attachment directory: " + made.error());

    // Both names are built from the parsed id and the sanitised name, so neither
    // can leave the staging folder.
    const auto part = folder / (*upload + ".part");
    struct stat info {};
    // `lstat` describes the entry itself, so a link under this name is not followed to measure its
    // target.
    const bool part_exists = ::lstat(part.c_str(), &info) == 0;
    const std::uint64_t part_size = part_exists ? static_cast<std::uint64_t>(info.st_size) : 0;
    std::uint64_t total = 0;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (chunk.offset == 0) {
        if (part_exists && part_size > 0 && ::unlink(part.c_str()) != 0)
            return fail("Pellion could not restart attachment staging: " + attachment_errno_text(errno));
        flags |= O_TRUNC;
        total = chunk.bytes.size();
    } else {
        // With 1000 bytes staged only offset 1000 is accepted, so a chunk sent twice is refused
        // instead of being appended again.
        if (!part_exists || part_size != chunk.offset) return fail("Attachment chunks arrived out of order.");
        total = chunk.offset + chunk.bytes.size();
        // A sum that wraps round would look small; raising it to the maximum makes the limit check
        // below refuse it.
        if (total < chunk.offset) total = UINT64_MAX;
        if (total > pellion_max_pasted_attachment_bytes)
            return fail("Pasted attachments are limited to 512 MB; use Attach file for larger media.");
        flags |= O_APPEND;
    }
    const int fd = ::open(part.c_str(), flags, 0600);
    if (fd < 0) return fail("Pellion could not stage the attachment: " + attachment_errno_text(errno));
    if (auto written = write_pellion_fd_bytes(fd, chunk.bytes); !written) {
        ::close(fd);
        return fail("Pellion could not write the attachment: " + written.error());
    }
    // The bytes are flushed before the rename, so the final name is not given to data still
    // waiting to be written.
    if (::fsync(fd) != 0) {
        // Saved first because `close` may overwrite `errno`.
        const int code = errno;
        ::close(fd);
        return fail("Pellion could not finish the attachment: " + attachment_errno_text(code));
    }
    ::close(fd);
    if (!chunk.done) return std::optional<PellionAttachment>{};

    // The upload id in front keeps two pastes of the same name apart. Both paths share a folder,
    // so the rename moves no data.
    const auto final_path = folder / (*upload + "-" + name);
    std::error_code error;
    fs::rename(part, final_path, error);
    if (error) return fail("Pellion could not finalize the attachment: " + error.message());
    PellionAttachment attachment;
    attachment.id = "attachment-" + *upload;
    attachment.name = name;
    attachment.kind = "file";
    attachment.path = lossy_utf8(final_path.string());
    // Equals the finished file's length, as the offset was checked against the part's size before
    // this chunk was appended.
    attachment.size_bytes = total;
    attachment.media_type = chunk.media_type;
    return std::optional<PellionAttachment>(std::move(attachment));
}

}  // namespace orvel
