/*
 * Checks the handling of attachments on a real temporary folder: pasted content that arrives in
 * chunks, previews of image files, and the check of a list of paths before a turn. Chunks of one
 * upload are collected in a .part file named after the upload id, and the last chunk turns it into
 * the stored attachment. Expected refusals are compared by their exact message, because a
 * different check could otherwise refuse the input unnoticed.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/base64.h"
#include "fixtures/temp_folder.h"
#include "pellion/attachments/pellion_attachments.h"
#include "pellion/pellion_test_files.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using orvel::testing::read_file;
using orvel::testing::write_file;

// Sent in upper case on purpose: the attachment id and the file names must use the lower-case form
// below.
constexpr const char* upload = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* upload_lower = "0f8fad5b-d9cb-469f-a165-70867728950e";

class PellionAttachments : public ::testing::Test {
protected:
    fs::path state_file() const { return root.path() / "coding" / "pellion" / "state.json"; }
    fs::path staging() const { return root.path() / "coding" / "pellion" / "attachments" / "pasted"; }
    // Sends one chunk. The result holds an attachment only for the chunk marked done; earlier
    // chunks succeed with an empty optional. The offset must equal the number of bytes already
    // staged.
    Result<std::optional<PellionAttachment>> stage(std::string name, std::uint64_t offset, std::string bytes, bool done,
                                                   std::string upload_id = upload) {
        return stage_pellion_attachment_chunk(state_file(),
                                              {upload_id, std::move(name), "image/png", offset, std::move(bytes), done});
    }
    orvel::testing::TempFolder root{"pellion-attachments"};
};

TEST_F(PellionAttachments, ChunkedStagingReassemblesByteIdentical) {
    // 5 MiB in pieces of 1 MiB makes five chunks, the last at offset 4 MiB. The fixed seed gives
    // the same bytes on each run, zeros and line breaks among them, so text handling on the way
    // would show.
    std::string content(5u << 20, '\0');
    std::mt19937 random(7);
    for (auto& byte : content) byte = static_cast<char>(random() & 0xFF);
    const std::size_t chunk = 1u << 20;
    for (std::size_t offset = 0; offset < content.size(); offset += chunk) {
        const bool last = offset + chunk >= content.size();
        auto staged = stage("paste.bin", offset, content.substr(offset, chunk), last);
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(staged->has_value(), last);
        if (last) {
            const auto& attachment = **staged;
            EXPECT_EQ(attachment.id, std::string("attachment-") + upload_lower);
            EXPECT_EQ(attachment.name, "paste.bin");
            EXPECT_EQ(attachment.kind, "file");
            EXPECT_EQ(attachment.size_bytes, content.size());
            EXPECT_EQ(attachment.media_type, "image/png");
            EXPECT_EQ(fs::path(attachment.path), staging() / (std::string(upload_lower) + "-paste.bin"));
            // EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, as EXPECT_EQ
            // would.
            EXPECT_TRUE(read_file(attachment.path) == content);
        }
    }
    EXPECT_FALSE(fs::exists(staging() / (std::string(upload_lower) + ".part")));
}

TEST_F(PellionAttachments, NamesAreSanitisedAndStayInsideTheStagingFolder) {
    struct Case {
        std::string name;
        std::string stored;
    };
    // Only the part behind the last slash is kept, and a name that is then empty or made of dots
    // becomes attachment. Brackets turn into underscores while blanks and non-ASCII letters stay,
    // and 300 characters are cut to 180. The rows share one upload id, which works because each
    // upload is finished by its single chunk.
    const std::vector<Case> cases = {
        {"../../../etc/passwd", "passwd"},
        {"..", "attachment"},
        {"../", "attachment"},
        {"a/b/../..", "attachment"},
        {"...", "attachment"},
        {"shot [1] (copy).png", "shot _1_ _copy_.png"},
        {"Größe.txt", "Größe.txt"},
        {"/", "attachment"},
        {std::string(300, 'x'), std::string(180, 'x')},
    };
    for (const auto& each : cases) {
        auto staged = stage(each.name, 0, "data", true);
        ASSERT_TRUE(staged) << each.name << ": " << staged.error();
        const auto path = fs::path((**staged).path);
        EXPECT_EQ((**staged).name, each.stored) << each.name;
        EXPECT_EQ(path.parent_path(), staging()) << each.name;
        EXPECT_EQ(path.filename().string(), std::string(upload_lower) + "-" + each.stored) << each.name;
    }
    // This is where the file would land if one step up out of the staging folder were followed.
    EXPECT_FALSE(fs::exists(root.path() / "coding" / "pellion" / "attachments" / "passwd"));
}

TEST_F(PellionAttachments, StagingRefusesBadChunks) {
    // Leaves a part file of 5 bytes, so 5 is the one offset that the next chunk of this upload may
    // have.
    ASSERT_TRUE(stage("a.txt", 0, "12345", false));
    struct Case {
        std::string what;
        std::string upload_id;
        std::uint64_t offset;
        std::size_t size;
        std::string error;
    };
    // Each row breaks a single rule. The oversized chunk has the right offset 5 and exceeds 4 MiB
    // by one byte; offsets 6 and 4 miss the expected 5 by one either way. An upload without a part
    // file has to begin at 0, so 3 is refused. A blank before the id is not trimmed away.
    const std::vector<Case> cases = {
        {"too large", upload, 5, (4u << 20) + 1, "Attachment chunk is too large."},
        {"blank around id", std::string(" ") + upload, 0, 1, "Attachment upload identifier is invalid."},
        {"not a uuid", "../../x", 0, 1, "Attachment upload identifier is invalid."},
        {"offset ahead", upload, 6, 1, "Attachment chunks arrived out of order."},
        {"offset behind", upload, 4, 1, "Attachment chunks arrived out of order."},
        {"no part file", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", 3, 1, "Attachment chunks arrived out of order."},
    };
    for (const auto& each : cases) {
        auto staged = stage("a.txt", each.offset, std::string(each.size, 'z'), false, each.upload_id);
        ASSERT_FALSE(staged) << each.what;
        EXPECT_EQ(staged.error(), each.error) << each.what;
    }
    // Refused chunks must leave the staged bytes untouched, or the upload could not be continued
    // below.
    EXPECT_EQ(read_file(staging() / (std::string(upload_lower) + ".part")), "12345");
    // The braced and urn forms name the same upload; an empty last chunk finishes it.
    auto finished = stage("a.txt", 5, "", true, std::string("urn:uuid:") + upload_lower);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ((**finished).size_bytes, 5u);
}

TEST_F(PellionAttachments, PastedAttachmentsStopAt512MiB) {
    // The part file is stretched with truncate to 10 bytes below the limit, which spares writing
    // 512 MiB. The next chunk starts exactly at that length, so its order is right, and its 20
    // bytes overshoot the limit by 10.
    const std::uint64_t near_limit = pellion_max_pasted_attachment_bytes - 10;
    ASSERT_TRUE(stage("big", 0, "x", false));
    ASSERT_EQ(::truncate((staging() / (std::string(upload_lower) + ".part")).c_str(), near_limit), 0);
    auto staged = stage("big", near_limit, std::string(20, 'y'), false);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "Pasted attachments are limited to 512 MB; use Attach file for larger media.");
}

TEST_F(PellionAttachments, PreviewAnswersImagesWhoseBytesMatchTheirExtension) {
    const std::string png("\x89PNG\r\n\x1a\n" "rest", 12);
    const std::string jpeg("\xFF\xD8\xFF\xE0", 4);
    struct Case {
        std::string file;
        std::string bytes;
        std::optional<std::string> media_type;
    };
    // Extension and leading bytes must agree, so JPEG bytes in g.png give no preview, and neither
    // does a webp cut off after RIFF. The avif bytes begin with zeros, so their length of 16 has
    // to be given; the literal is split because the f of ftyp would otherwise join the hex escape.
    const std::vector<Case> cases = {
        {"a.PNG", png, "image/png"},
        {"b.jpeg", jpeg, "image/jpeg"},
        {"c.jpg", jpeg, "image/jpeg"},
        {"d.gif", "GIF89a....", "image/gif"},
        {"e.webp", "RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
        {"f.avif", std::string("\x00\x00\x00\x1c" "ftypavif....", 16), "image/avif"},
        {"g.png", jpeg, std::nullopt},
        {"h.txt", "hello", std::nullopt},
        {"i.webp", "RIFF", std::nullopt},
    };
    for (const auto& each : cases) {
        const auto path = root.path() / each.file;
        write_file(path, each.bytes);
        auto preview = read_pellion_attachment_preview(path.string());
        ASSERT_TRUE(preview) << each.file << ": " << preview.error();
        // Having no preview is a success with an empty optional, not an error.
        if (!each.media_type) {
            EXPECT_FALSE(preview->has_value()) << each.file;
            continue;
        }
        ASSERT_TRUE(preview->has_value()) << each.file;
        EXPECT_EQ(**preview, "data:" + *each.media_type + ";base64," + base64_encode(each.bytes)) << each.file;
    }
    // A folder named like an image, a link to an image and a file over 16 MiB get none.
    fs::create_directories(root.path() / "folder.png");
    // The target did get a preview in the loop above, so here the link itself is the reason for
    // none.
    fs::create_symlink(root.path() / "a.PNG", root.path() / "link.png");
    write_file(root.path() / "large.png", png);
    // The file keeps its valid PNG signature and is only stretched to 17 MiB, which leaves the
    // size as the reason.
    ASSERT_EQ(::truncate((root.path() / "large.png").c_str(), (17 << 20)), 0);
    for (const char* name : {"folder.png", "link.png", "large.png"}) {
        auto preview = read_pellion_attachment_preview((root.path() / name).string());
        ASSERT_TRUE(preview) << name;
        EXPECT_FALSE(preview->has_value()) << name;
    }
    auto gone = read_pellion_attachment_preview((root.path() / "missing.png").string());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Attachment preview is no longer available.");
}

TEST_F(PellionAttachments, StandardBase64PadsItsLastGroup) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    // The bits 111110 111111 1111 with two zeros added give 62, 63 and 60, which are plus, slash
    // and 8. This pins the standard alphabet, as the URL variant uses other signs for 62 and 63.
    EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST_F(PellionAttachments, PreparationChecksEveryPathAllOrNothing) {
    write_file(root.path() / "Notes.MD", "");
    fs::create_directories(root.path() / "dir");
    write_file(root.path() / "pic.png", "x");
    auto provisional = provisional_pellion_attachments(
        {(root.path() / "Notes.MD").string(), (root.path() / "dir/").string(), (root.path() / "pic.png").string()});
    ASSERT_EQ(provisional.size(), 3u);
    EXPECT_EQ(provisional[1].name, "dir");
    // Ids are made anew on each call, so the same path gets two different ones; preparation
    // further down must keep the id it is given.
    EXPECT_NE(provisional[0].id, provisional_pellion_attachments({provisional[0].path})[0].id);
    // A media type of 161 characters is not kept. The file holds just an x, so the image/png
    // expected below cannot come from its content.
    provisional[2].media_type = std::string(161, 'm');
    auto prepared = prepare_pellion_attachments(provisional);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)[0].kind, "file");
    EXPECT_EQ((*prepared)[0].size_bytes, 0u);
    EXPECT_EQ((*prepared)[0].name, "Notes.MD");
    EXPECT_EQ((*prepared)[0].id, provisional[0].id);
    EXPECT_EQ((*prepared)[1].kind, "folder");
    // A folder has no size, while the empty file above has one of 0.
    EXPECT_FALSE((*prepared)[1].size_bytes);
    EXPECT_EQ((*prepared)[2].media_type, "image/png");
    EXPECT_EQ(provisional_pellion_attachments({"/"})[0].name, "attachment");

    // A pipe would block the runtime that reads it.
    ASSERT_EQ(::mkfifo((root.path() / "pipe").c_str(), 0600), 0);
    struct Case {
        std::vector<PellionAttachment> list;
        std::string error;
    };
    PellionAttachment gone{"", "gone.txt", (root.path() / "gone.txt").string(), "file", std::nullopt, std::nullopt};
    PellionAttachment pipe{"x", "pipe", (root.path() / "pipe").string(), "file", std::nullopt, std::nullopt};
    // The second row puts a valid attachment before the missing one, and the whole list is
    // refused. The first row repeats one valid file 21 times, so only the count can be at fault.
    const std::vector<Case> cases = {
        {std::vector<PellionAttachment>(21, provisional[0]), "Pellion accepts at most 20 attachments per turn."},
        {{provisional[0], gone}, "Attachment no longer exists: gone.txt"},
        {{pipe}, "Attachment is not a regular file or folder: pipe"},
    };
    for (const auto& each : cases) {
        auto refused = prepare_pellion_attachments(each.list);
        ASSERT_FALSE(refused) << each.error;
        EXPECT_EQ(refused.error(), each.error);
    }
    // Exactly 20 are accepted, and the same path may appear more than once.
    EXPECT_TRUE(prepare_pellion_attachments(std::vector<PellionAttachment>(20, provisional[0])));
}

}  // namespace
}  // namespace orvel
