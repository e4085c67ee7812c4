/*
 * Exercises the file layer under artifact storage on a real file system: account names, blob
 * folders, chunk files, streamed hashing and replacement of workspace files. Blob folders are made
 * one checked step at a time, chunk files are written once and then only verified, and a workspace
 * file is replaced by writing a temporary beside it and moving that over the target. Links, FIFOs,
 * folders in the wrong place, files that change while being read and a process killed midway are
 * all set up for real. The tests check the error text and also what is left on disk, since a
 * refusal must not leave partial results.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "artifacts/artifact_blob_files.h"
#include "artifacts/artifact_blob_folders.h"
#include "artifacts/artifact_file_replacement.h"
#include "artifacts/artifact_owner_account_ref.h"
#include "artifacts/artifact_pending_chunk_placeholder.h"
#include "core/sha256.h"
#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Truncates and rewrites in place, so an existing file keeps its inode, unlike the replacement
// under test.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The marker makes an unexpected success readable in a failure message and cannot be mistaken for
// one of the expected errors.
std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error(); }

// Sets the last write this many seconds before now (negative: after now).
void age_file(const fs::path& path, long seconds) {
    // Holds access time and modification time, in the order utimensat expects; both get the same
    // value.
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    // A link would have its own times set, not its target's. A failed assertion returns from this
    // helper only, so the calling test carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Hidden names are included, so leftover temporaries show up. Directory iteration has no defined
// order, hence the sort.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ArtifactFileSafety, OwnerAccountRefAcceptsOnlyCanonicalForms) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // The number has 1 to 19 digits and no leading zero: 1234567890123456789 has 19 and passes,
    // 12345678901234567890 has 20 and fails. Nothing is trimmed or case-folded, so each account
    // has a single spelling.
    const Case cases[] = {
        {"account.9", true},
        {"account.1234567890123456789", true},
        {"account.0", false},
        {"account.0123", false},
        {"account.", false},
        {"account.12345678901234567890", false},
        {"account.1 ", false},
        {" account.1", false},
        {"Account.1", false},
        {"account.+1", false},
        {"account.-1", false},
        {"account.1a", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto result = validate_artifact_owner_account_ref(c.text);
        EXPECT_EQ(result.has_value(), c.valid) << c.text;
        if (!c.valid) { EXPECT_EQ(error_of(result), "artifact owner account ref is invalid") << c.text; }
    }
}

TEST(ArtifactFileSafety, BlobRootIsCreatedWithItsParentsAndNeverThroughALink) {
    TempFolder temp;
    const auto root = temp.path() / "workspace" / "files" / ".artifact-blobs";
    const auto made = ensure_artifact_blob_root(root);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, fs::canonical(root));
    EXPECT_TRUE(fs::is_directory(root));
    // Calling again on an existing root is not an error and gives the same canonical path.
    const auto again = ensure_artifact_blob_root(root);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *made);

    // A linked ancestor anywhere above the root refuses it before anything is made.
    fs::create_directory(temp.path() / "real");
    // The link leads to an ordinary empty folder, so the link itself is the only reason to refuse.
    // That folder staying empty shows nothing was created through it.
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");
    EXPECT_EQ(error_of(ensure_artifact_blob_root(temp.path() / "linked" / "files" / ".artifact-blobs")),
              "artifact blob storage path contains a symbolic link");
    EXPECT_TRUE(fs::is_empty(temp.path() / "real"));
    // The root itself is the walk's last prefix.
    EXPECT_EQ(error_of(ensure_artifact_blob_root(temp.path() / "linked")),
              "artifact blob storage path contains a symbolic link");

    write_file(temp.path() / "plain", "x");
    // A file at the root's own place has its own message, while a file further up fails with the
    // system's.
    EXPECT_EQ(error_of(ensure_artifact_blob_root(temp.path() / "plain")), "artifact blob storage root is not a directory");
    // A file as an ancestor: the system's text.
    EXPECT_EQ(error_of(ensure_artifact_blob_root(temp.path() / "plain" / "below")), "Not a directory");
}

TEST(ArtifactFileSafety, BlobDirectorySegmentsStayOneFolderInsideTheBase) {
    TempFolder temp;
    const auto base = temp.path() / "blobs";
    // A segment must be one name: it may not be empty or contain a slash, wherever the slash
    // stands.
    for (std::string_view segment : {"", "a/b", "/x", "a/", "/"})
        EXPECT_EQ(error_of(ensure_artifact_blob_directory(base, segment)), "artifact blob storage segment is invalid")
            << segment;
    EXPECT_FALSE(fs::exists(base)) << "a refused segment makes no folder";

    // The base does not exist yet, so this call makes it together with the account folder.
    const auto account = ensure_artifact_blob_directory(base, "account.7");
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(*account, fs::canonical(base / "account.7"));
    const auto again = ensure_artifact_blob_directory(base, "account.7");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *account);

    // Two dots contain no slash and so pass the segment check; the later check that the result
    // lies inside the base has to catch them. The listing of the parent shows that nothing was
    // added there.
    const auto before = names_in(temp.path());
    EXPECT_EQ(error_of(ensure_artifact_blob_directory(base, "..")),
              "artifact blob storage path escaped its account root");
    EXPECT_EQ(names_in(temp.path()), before);

    fs::create_directory(temp.path() / "elsewhere");
    // The link sits directly in the base under a plain name, so it is the type of the entry that
    // is refused, not its spelling.
    fs::create_directory_symlink(temp.path() / "elsewhere", base / "linked");
    EXPECT_EQ(error_of(ensure_artifact_blob_directory(base, "linked")),
              "artifact blob storage path contains a symbolic link");
    write_file(base / "taken", "x");
    EXPECT_EQ(error_of(ensure_artifact_blob_directory(base, "taken")), "artifact blob storage path is not a directory");
    // A FIFO is neither a folder nor a regular file and gets the same answer as the file above.
    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(error_of(ensure_artifact_blob_directory(base, "fifo")), "artifact blob storage path is not a directory");
}

// A folder laid out as account, blob and chunks. The path is made canonical at the end, so names
// built from it have no link among their parents even if the temporary folder is reached through
// one.
struct ChunkFolder {
    TempFolder temp;
    fs::path folder;
    ChunkFolder() {
        folder = temp.path() / "account.1" / "blob" / "chunks";
        fs::create_directories(folder);
        folder = fs::canonical(folder);
    }
};

TEST(ArtifactFileSafety, ChunkFileIsWrittenOnceAndCheckedByItsHash) {
    ChunkFolder chunks;
    const auto file = chunks.folder / "00000000.chunk";
    const std::string bytes = "chunk bytes";
    const auto digest = sha256_hex(bytes);
    ASSERT_TRUE(store_artifact_blob_file(chunks.folder, file, bytes, digest));
    EXPECT_EQ(read_file(file), bytes);
    // The only entry is the final name; a temporary used while writing must be gone.
    EXPECT_EQ(names_in(chunks.folder), std::vector<std::string>{"00000000.chunk"});

    // Already there with the right bytes: kept as it is, not rewritten.
    age_file(file, 7200);
    // The file was first aged by two hours, so a rewrite in place would show as a newer time and a
    // replacement as a different inode.
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    ASSERT_TRUE(store_artifact_blob_file(chunks.folder, file, bytes, digest));
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // Has the same 11 bytes of length as the original, so only the hash can tell them apart. The
    // shorter text below is caught earlier, by its length.
    write_file(file, "chunk BYTES");
    EXPECT_EQ(error_of(store_artifact_blob_file(chunks.folder, file, bytes, digest)),
              "unindexed blob chunk content failed manifest verification");
    write_file(file, "short");
    EXPECT_EQ(error_of(store_artifact_blob_file(chunks.folder, file, bytes, digest)),
              "artifact blob file length does not match manifest");
    EXPECT_EQ(read_file(file), "short") << "a wrong leftover is reported, not overwritten";
}

TEST(ArtifactFileSafety, ChunkNamesTakenByAnythingButARegularFileAreRefused) {
    ChunkFolder chunks;
    const std::string bytes = "abc";
    const auto digest = sha256_hex(bytes);
    // Holds exactly the expected bytes, so a reader that followed the link would accept it.
    write_file(chunks.temp.path() / "outside", bytes);
    const auto linked = chunks.folder / "00000001.chunk";
    fs::create_symlink(chunks.temp.path() / "outside", linked);
    EXPECT_EQ(error_of(store_artifact_blob_file(chunks.folder, linked, bytes, digest)),
              "artifact blob file cannot be a symbolic link");
    // Storing names the kind of obstacle, while verifying and hashing share one message for
    // everything that is not a regular file.
    EXPECT_EQ(error_of(verify_artifact_blob_file(chunks.folder, linked, 3)),
              "artifact blob path is not a real regular file");
    EXPECT_EQ(error_of(hash_artifact_blob_file(linked, 3)), "artifact blob path is not a real regular file");

    const auto directory = chunks.folder / "00000002.chunk";
    fs::create_directory(directory);
    EXPECT_EQ(error_of(store_artifact_blob_file(chunks.folder, directory, bytes, digest)),
              "artifact blob file path is not a regular file");
    EXPECT_EQ(error_of(verify_artifact_blob_file(chunks.folder, directory, 3)),
              "artifact blob path is not a real regular file");

    // A FIFO would block a reader forever: refused without opening it for long.
    const auto fifo = chunks.folder / "00000003.chunk";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of(store_artifact_blob_file(chunks.folder, fifo, bytes, digest)),
              "artifact blob file path is not a regular file");
    // A length of 0 is what a FIFO reports on Linux, so the size check cannot be what refuses it;
    // the file type has to be.
    EXPECT_EQ(error_of(verify_artifact_blob_file(chunks.folder, fifo, 0)),
              "artifact blob path is not a real regular file");
    EXPECT_EQ(error_of(hash_artifact_blob_file(fifo, 0)), "artifact blob path is not a real regular file");

    // A real file of the right length that lies outside the folder.
    EXPECT_EQ(error_of(verify_artifact_blob_file(chunks.folder, chunks.temp.path() / "outside", 3)),
              "artifact blob file escaped its authenticated account root");
    EXPECT_EQ(error_of(verify_artifact_blob_file(chunks.folder, chunks.folder / "missing", 3)),
              "No such file or directory");
}

TEST(ArtifactFileSafety, HashStreamsTheFileAndCatchesItChangingMeanwhile) {
    TempFolder temp;
    const auto file = temp.path() / "content";
    // Empty and one-byte files, sizes just below, at and above 65536, and one several times as
    // long, so that errors at block edges would show.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                             std::size_t{65537}, std::size_t{200000}}) {
        std::string bytes(size, '\0');
        // The pattern repeats every 251 bytes, and 65536 leaves a remainder of 25, so a block that
        // was skipped, repeated or misplaced would change the digest.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
        write_file(file, bytes);
        const auto hashed = hash_artifact_blob_file(file, size);
        ASSERT_TRUE(hashed) << size << ": " << hashed.error();
        EXPECT_EQ(hashed->byte_length, size);
        EXPECT_EQ(hashed->sha256, sha256_hex(bytes)) << size;
        // A wrong length known at the start has a different message from one discovered while
        // streaming, as below.
        EXPECT_EQ(error_of(hash_artifact_blob_file(file, size + 1)), "artifact blob file length does not match manifest");
    }

    write_file(file, std::string(1000, 'a'));
    // The callback gets the number of bytes counted so far. At 1000 everything expected has been
    // read, and then the file grows by four bytes. Hashing must therefore read on to the end of
    // the file instead of stopping at the expected length.
    const auto grows = hash_artifact_blob_file(file, 1000, [&](std::uint64_t counted) {
        if (counted == 1000) {
            std::ofstream(file, std::ios::binary | std::ios::app) << "more";
        }
    });
    EXPECT_EQ(error_of(grows), "blob stream exceeds its expected length");

    write_file(file, std::string(100000, 'b'));
    // The length is right at the start, then the file is cut to 70000 bytes, so the stream ends
    // 30000 short. This works only if the callback is called before 70000 bytes have been counted.
    const auto shrinks = hash_artifact_blob_file(file, 100000, [&](std::uint64_t counted) {
        if (counted > 0 && counted < 70000) fs::resize_file(file, 70000);
    });
    EXPECT_EQ(error_of(shrinks), "blob stream length does not match its expected length");
    EXPECT_EQ(error_of(hash_artifact_blob_file(temp.path() / "missing", 1)), "No such file or directory");
}

TEST(ArtifactFileSafety, ReplacementLeavesOnlyTheNewBytesAndSweepsHourOldTemporaries) {
    TempFolder temp;
    const auto target = temp.path() / "notes" / "deep" / "doc.md";
    // The two parent folders do not exist yet; the replacement creates them.
    ASSERT_TRUE(artifacts::replace_file_atomically(target, "first"));
    ASSERT_TRUE(artifacts::replace_file_atomically(target, "second"));
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"doc.md"});

    const auto folder = target.parent_path();
    // Temporaries are recognised by a dot, the target's name and another dot in front, and .tmp at
    // the end.
    const auto recent = folder / ".doc.md.recent.tmp";
    const auto stale = folder / ".doc.md.stale.tmp";
    const auto future = folder / ".doc.md.future.tmp";
    const auto other = folder / ".other.md.stale.tmp";
    for (const auto& path : {recent, stale, future, other}) write_file(path, "left");
    // The limit is one hour: 59 minutes stays and 61 minutes goes. A time in the future also
    // stays, and so does an old temporary that belongs to another target.
    age_file(recent, 59 * 60);
    age_file(stale, 61 * 60);
    age_file(future, -3600);
    age_file(other, 61 * 60);
    // The sweep is part of a replacement, so this ordinary write is what removes the stale file.
    ASSERT_TRUE(artifacts::replace_file_atomically(target, "third"));
    EXPECT_EQ(read_file(target), "third");
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{".doc.md.future.tmp", ".doc.md.recent.tmp", ".other.md.stale.tmp", "doc.md"}));

    // A bare relative name has an empty parent path, so there is no folder to put the temporary
    // in.
    EXPECT_EQ(error_of(artifacts::replace_file_atomically("doc.md", "x")), "workspace file has no parent");
}

TEST(ArtifactFileSafety, SweepRemovesAtMost64StaleTemporariesACall) {
    TempFolder temp;
    const auto target = temp.path() / "content.bin";
    for (int i = 0; i < 70; ++i) {
        const auto path = temp.path() / (".content.bin." + std::to_string(i) + ".tmp");
        write_file(path, "x");
        age_file(path, 2 * 3600);
    }
    ASSERT_TRUE(artifacts::replace_file_atomically(target, "one"));
    // 70 stale files less the 64 allowed per call leaves 6, plus the target itself.
    EXPECT_EQ(names_in(temp.path()).size(), 1u + 6u);
    // The rest is cleared by the next call, so a large backlog shrinks over several replacements.
    ASSERT_TRUE(artifacts::replace_file_atomically(target, "two"));
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"content.bin"});

    // A matching name that is no regular file stops the sweep and the replacement.
    fs::create_directory(temp.path() / ".content.bin.dir.tmp");
    // The folder was made just now, so an entry of the wrong type stops the sweep whatever its
    // age. The sweep runs before the target is touched, which is why the old bytes are still there
    // below.
    EXPECT_EQ(error_of(artifacts::replace_file_atomically(target, "three")),
              "artifact temporary path is not a real regular file");
    // Called directly, the sweep takes the name's prefix, including both dots.
    EXPECT_EQ(error_of(sweep_stale_temporary_files(temp.path(), ".content.bin.")),
              "artifact temporary path is not a real regular file");
    EXPECT_EQ(read_file(target), "two");
}

TEST(ArtifactFileSafety, NonUtf8TargetNamesUseArtifactTemporaries) {
    TempFolder temp;
    // The byte ff never occurs in UTF-8, so this name cannot be carried over as text into a
    // temporary's name.
    const auto target = temp.path() / std::string("name\xff");
    const auto options = artifacts::replace_options_for(target);
    // The form of a random version 4 UUID: the third group starts with 4 and the fourth with 8, 9,
    // a or b.
    const std::regex form(R"(\.artifact\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
    const auto first = options.temporary_name(target.filename());
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    // Each call makes a new name, so two writers of such targets do not share a temporary.
    EXPECT_NE(options.temporary_name(target.filename()), first);

    // The sweep for such a target looks for the same fixed prefix, so leftovers with artifact
    // names are still cleared after an hour.
    const auto stale = temp.path() / ".artifact.old.tmp";
    write_file(stale, "left");
    age_file(stale, 2 * 3600);
    ASSERT_TRUE(artifacts::replace_file_atomically(target, "bytes"));
    EXPECT_EQ(read_file(target), "bytes");
    EXPECT_FALSE(fs::exists(stale));
}

TEST(ArtifactFileSafety, FailedMoveIsReportedAndLeavesNoTemporary) {
    TempFolder temp;
    const auto target = temp.path() / "busy";
    // A file cannot be moved over a directory, so writing the temporary works and the last step
    // fails.
    fs::create_directories(target / "inside");
    const auto result = artifacts::replace_file_atomically(target, "bytes");
    ASSERT_FALSE(result);
    // Only the front is compared, as the rest gives the cause of the failure.
    EXPECT_TRUE(result.error().starts_with("unable to atomically replace workspace file: ")) << result.error();
    // The temporary was already written when the move failed, so it has to be removed on the error
    // path.
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"busy"});

    // The target's folder is opened without following a link.
    fs::create_directory(temp.path() / "real");
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");
    // Any error will do here; what matters is that the folder behind the link stays empty.
    EXPECT_FALSE(artifacts::replace_file_atomically(temp.path() / "linked" / "file", "bytes"));
    EXPECT_TRUE(fs::is_empty(temp.path() / "real"));
}

TEST(ArtifactFileSafety, ProcessKilledBetweenWriteAndMoveKeepsTheOldTarget) {
    TempFolder temp;
    const auto target = temp.path() / "record.json";
    ASSERT_TRUE(artifacts::replace_file_atomically(target, "old"));
    // The kill has to hit a separate process, so the replacement runs in a forked child while the
    // test waits for it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto options = artifacts::replace_options_for(target);
        // The hook runs after the temporary is written and before the move. SIGKILL cannot be
        // caught, so no destructor or other cleanup gets to run.
        options.before_move = [] { ::kill(::getpid(), SIGKILL); };
        (void)replace_file_atomically(target, "new", options);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Guards the setup: a child that got past the hook would exit with 0, and the checks below
    // would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(read_file(target), "old");
    // The flushed temporary is what the crash leaves; the next replacement an hour on sweeps it.
    const auto names = names_in(temp.path());
    // The old target and one temporary. A dot sorts before a letter, so the temporary is the first
    // name.
    ASSERT_EQ(names.size(), 2u);
    const auto leftover = temp.path() / names[0];
    EXPECT_TRUE(names[0].starts_with(".record.json.") && names[0].ends_with(".tmp")) << names[0];
    // The leftover already has the complete new bytes, so the move never exposes a half-written
    // file.
    EXPECT_EQ(read_file(leftover), "new");
    // Setting the time back stands in for waiting out the hour.
    age_file(leftover, 2 * 3600);
    ASSERT_TRUE(artifacts::replace_file_atomically(target, "newer"));
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"record.json"});
}

TEST(ArtifactFileSafety, PendingChunkPlaceholderDependsOnBlobAndIndex) {
    // The hashed text is a fixed prefix, the blob id and the index, with a zero byte between them.
    // The separator keeps blob b with index 10 apart from blob b1 with index 0, which would
    // otherwise both end in b10.
    const auto b0 = derive_pending_chunk_placeholder("b", 0);
    // python3: hashlib.sha256(b"continuity.pending-chunk.v1\0b\0" + b"0").hexdigest()
    EXPECT_EQ(b0, "fe2a52069913c253c699ac2b59caea5f5cbcd8a45e372a94d60dd03beea52338");
    // A set drops duplicates, so a size of 3 means that changing either the index or the blob id
    // changes the result.
    const std::set<std::string> distinct{b0, derive_pending_chunk_placeholder("b", 1),
                                         derive_pending_chunk_placeholder("c", 0)};
    EXPECT_EQ(distinct.size(), 3u);
    // The value has no random part, so it can be derived again instead of being stored.
    EXPECT_EQ(derive_pending_chunk_placeholder("b", 1), derive_pending_chunk_placeholder("b", 1));
    // The index in decimal without padding.
    EXPECT_EQ(derive_pending_chunk_placeholder("b", 10), "a2ca0ea32115354778317bb1d81d8e1e6ee2e36cdc8c85da86eca0888142933c");
}

}  // namespace
}  // namespace orvel
