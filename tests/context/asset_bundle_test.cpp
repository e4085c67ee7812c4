/*
 * Compares the embedded bundle with the fixture directory it was made from, then follows a request
 * through to the bytes and media type served. The first tests establish that lookups return the
 * original bytes and that stored blobs are complete Brotli streams. The serving test relies on
 * those lookups for its expected bodies, while percent decoding and media type detection, which
 * can change the outcome of a request, are also tested separately.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "context/asset_bundle.h"
#include "test_paths.h"

namespace orvel {
const AssetBundle& fixture_asset_bundle();

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes untranslated. A file that cannot be opened yields an empty vector
// rather than an error, so it shows up as a mismatch in the caller's comparison.
std::vector<std::uint8_t> read_fixture(const fs::path& relative) {
    std::ifstream in(fs::path(ORVEL_FIXTURE_DIST) / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetBundle, EveryFileOfTheBuildOutputIsEmbeddedByteForByte) {
    const auto& bundle = fixture_asset_bundle();
    std::set<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(ORVEL_FIXTURE_DIST)) {
        if (!entry.is_regular_file()) continue;
        auto relative = fs::relative(entry.path(), ORVEL_FIXTURE_DIST);
        // generic_string() gives forward slashes on any platform, so card-art/agents.png becomes
        // the key "/card-art/agents.png".
        auto key = "/" + relative.generic_string();
        keys.insert(key);
        auto content = bundle.lookup(key);
        ASSERT_TRUE(content.has_value()) << key;
        EXPECT_EQ(*content, read_fixture(relative)) << key;
    }
    // Every file on disk was found above, so equal counts also rule out entries with no file
    // behind them.
    EXPECT_EQ(bundle.entries().size(), keys.size());
    EXPECT_FALSE(bundle.lookup("/missing.png").has_value());
    EXPECT_FALSE(bundle.lookup("index.html").has_value()) << "keys begin with /";
    EXPECT_FALSE(bundle.lookup("/INDEX.HTML").has_value()) << "keys are case-sensitive";
}

TEST(AssetBundle, BlobsAreBrotliStreamsWithA22BitWindowAndIdenticalFilesShareOne) {
    const auto& bundle = fixture_asset_bundle();
    // Keyed by blob address, so entries that share storage fall into one slot.
    std::map<const std::uint8_t*, int> keys_per_blob;
    for (const auto& entry : bundle.entries()) {
        auto blob = bundle.stored_blob(entry.key);
        ASSERT_TRUE(blob.has_value());
        ++keys_per_blob[blob->data()];
        // The stream header declares the window: lgwin 22 is written as the 3 bits 0b101 after a 1 bit.
        ASSERT_FALSE(blob->empty());
        // 0x0B is 1011 in binary: bit 0 is the 1, and bits 1 to 3 are the 101. The mask drops the
        // upper four bits, which say nothing about this window size.
        EXPECT_EQ((*blob)[0] & 0x0F, 0x0B) << entry.key;
        // A whole stream, decoded by the library's own one-shot reader.
        std::vector<std::uint8_t> out(entry.file_length + 1);
        // Goes in as the buffer capacity and comes back as the decoded size. The spare byte lets a
        // stream that is one byte too long show up as a wrong length.
        std::size_t length = out.size();
        EXPECT_EQ(BrotliDecoderDecompress(blob->size(), blob->data(), &length, out.data()),
                  BROTLI_DECODER_RESULT_SUCCESS);
        EXPECT_EQ(length, entry.file_length);
    }
    auto agents = bundle.stored_blob("/card-art/agents.png");
    auto dashboards = bundle.stored_blob("/card-art/dashboards.png");
    ASSERT_TRUE(agents && dashboards);
    EXPECT_EQ(agents->data(), dashboards->data());
    // One blob fewer than entries means the two card images are the only sharing in the bundle.
    EXPECT_EQ(keys_per_blob.size(), bundle.entries().size() - 1);
    EXPECT_EQ(bundle.lookup("/card-art/agents.png"), bundle.lookup("/card-art/dashboards.png"));
}

struct ServeCase {
    std::string_view request;
    std::string_view key;
    std::string_view media_type;
};

TEST(AssetBundle, ServesRequestsWithFallbacksAndMediaTypes) {
    // Queries and fragments are dropped before the lookup. "/about" finds /about.html, "/docs"
    // finds /docs/index.html, and a path matching nothing gets /index.html. The encoded "../" path
    // is no key either, so it ends at the same page.
    const ServeCase cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index.html?orvel-window=coding&session=abc%20d", "/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},
        {"/settings/deeper/page", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/about/", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/assets/index-Fx7a1q.js", "/assets/index-Fx7a1q.js", "text/javascript"},
        {"/assets/index-Bc93tt.css", "/assets/index-Bc93tt.css", "text/css"},
        {"/assets/caf%C3%A9.css", "/assets/café.css", "text/css"},
        {"/card-art/agent%2Dzero.png", "/card-art/agent-zero.png", "image/png"},
        {"/card-art/agents.png#top", "/card-art/agents.png", "image/png"},
        {"/quarn-core-portrait.jpg", "/quarn-core-portrait.jpg", "image/jpeg"},
        {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
        {"/notes.txt", "/notes.txt", "text/html"},
        // A missing script gets the application page, typed as the page it is.
        {"/assets/missing.js", "/index.html", "text/html"},
        {"/%zz", "/index.html", "text/html"},
        {"/..%2F..%2Fetc%2Fpasswd", "/index.html", "text/html"},
    };
    const auto& bundle = fixture_asset_bundle();
    for (const auto& c : cases) {
        auto response = serve_asset(bundle, c.request);
        ASSERT_TRUE(response.has_value()) << c.request;
        EXPECT_EQ(response->key, c.key) << c.request;
        EXPECT_EQ(response->media_type, c.media_type) << c.request;
        // The lookup is dereferenced unchecked, so a key added to the table must exist in the
        // bundle.
        EXPECT_EQ(response->body, *bundle.lookup(c.key)) << c.request;
    }
    // The page is served exactly as stored: no policy, no nonce added.
    EXPECT_EQ(serve_asset(bundle, "/")->body, read_fixture("index.html"));
}

TEST(AssetBundle, PercentDecodingReplacesIllFormedUtf8) {
    EXPECT_EQ(percent_decode_path("/a%2Db"), "/a-b");
    EXPECT_EQ(percent_decode_path("/caf%C3%A9"), "/café");
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \xBD escape.
    EXPECT_EQ(percent_decode_path("/bad%FFbyte"), "/bad\xEF\xBF\xBD" "byte");
    // C3 opens a two-byte sequence that the path ends before completing, so it becomes one
    // replacement character.
    EXPECT_EQ(percent_decode_path("/half%C3"), "/half\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode_path("/keep%zz%4"), "/keep%zz%4");
    EXPECT_EQ(percent_decode_path("/plus+stays"), "/plus+stays");
}

TEST(AssetBundle, ContentSniffingTakesPrecedenceOverTheExtension) {
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0};
    const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
    const std::uint8_t ico[] = {0, 0, 1, 0, 1, 0};
    const std::uint8_t text[] = {'h', 'i'};
    EXPECT_EQ(asset_media_type("/x.js", png), "image/png");
    EXPECT_EQ(asset_media_type("/x", jpeg), "image/jpeg");
    EXPECT_EQ(asset_media_type("/x.css", ico), "image/vnd.microsoft.icon");
    // A .png name alone does not make an image: without the signature the answer is text/html.
    EXPECT_EQ(asset_media_type("/x.png", text), "text/html");
    // The dot belongs to the directory, so it does not count as an extension.
    EXPECT_EQ(asset_media_type("/dir.js/file", text), "text/html");
    EXPECT_EQ(asset_media_type("/x.JS", text), "text/html");
    EXPECT_EQ(asset_media_type("/x.svg", text), "image/svg+xml");
}

}  // namespace
}  // namespace orvel
