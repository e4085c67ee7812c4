// Build-time packer of the web front end: compresses every file of a build output
// folder as one Brotli stream (quality 11, 22 window bits; identical files stored
// once) and writes the blobs (assets.bin)
// and the C++ table of keys whose top-level assembly embeds them with .incbin.
//
//   orvel_asset_pack <dist folder> <output folder> <function name>
//
// A missing folder, or one without index.html, gets a small placeholder page so
// the application origin always has a page to serve. Compressed blobs are cached
// by content hash in <output folder>/cache, and outputs are rewritten only when
// they change, so an unchanged front end costs nothing to rebuild.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>

#include "core/directory_walk.h"
#include "core/sha256.h"

namespace fs = std::filesystem;

namespace {

constexpr int brotli_quality = 11;
constexpr int brotli_window_bits = 22;

const char* placeholder_page =
    "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"UTF-8\" /><title>ORVEL OS</title></head>\n"
    "<body><p>The ORVEL OS front end was not built into this program.</p></body>\n</html>\n";

struct SourceFile {
    std::string key;
    std::string content;
};

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = std::move(buffer).str();
    return static_cast<bool>(in) || in.eof();
}

bool write_if_changed(const fs::path& path, const std::string& content) {
    std::string existing;
    if (fs::exists(path) && read_file(path, existing) && existing == content) return true;
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) return false;
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    return !error;
}

bool compress(const std::string& input, std::string& output) {
    output.resize(BrotliEncoderMaxCompressedSize(input.size()) + 1024);
    std::size_t length = output.size();
    if (!BrotliEncoderCompress(brotli_quality, brotli_window_bits, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const std::uint8_t*>(input.data()), &length,
                               reinterpret_cast<std::uint8_t*>(output.data())))
        return false;
    output.resize(length);
    return true;
}

// A C++ string literal; octal escapes cannot swallow the characters after them.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '@' || c == ' ') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: orvel_asset_pack <dist folder> <output folder> <function name>\n";
        return 2;
    }
    const fs::path dist = argv[1];
    const fs::path output = argv[2];
    const std::string function = argv[3];
    fs::create_directories(output / "cache");

    std::vector<SourceFile> files;
    std::error_code error;
    if (fs::is_directory(dist, error)) {
        bool unreadable = false;
        error = orvel::walk_directory_recursively(dist, [&](const fs::directory_entry& entry) {
            std::error_code type_error;
            if (!entry.is_regular_file(type_error)) return orvel::WalkStep::next;
            SourceFile file;
            file.key = "/" + entry.path().lexically_relative(dist).generic_string();
            if (!read_file(entry.path(), file.content)) {
                std::cerr << "orvel_asset_pack: cannot read " << entry.path() << "\n";
                unreadable = true;
                return orvel::WalkStep::stop;
            }
            files.push_back(std::move(file));
            return orvel::WalkStep::next;
        });
        if (unreadable) return 1;
        if (error) {
            std::cerr << "orvel_asset_pack: cannot list " << dist << ": " << error.message() << "\n";
            return 1;
        }
    }
    bool has_index = std::any_of(files.begin(), files.end(), [](const auto& f) { return f.key == "/index.html"; });
    if (!has_index) {
        std::cerr << "orvel_asset_pack: " << dist << " has no index.html; embedding a placeholder page\n";
        files.push_back(SourceFile{"/index.html", placeholder_page});
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });

    // Identical contents share one blob.
    std::map<std::string, std::size_t> blob_by_hash;
    std::vector<std::string> blob_hashes;
    std::vector<const std::string*> blob_sources;
    std::vector<std::size_t> blob_of_file;
    for (const auto& file : files) {
        auto hash = orvel::sha256_hex(file.content);
        auto [it, inserted] = blob_by_hash.try_emplace(hash, blob_hashes.size());
        if (inserted) {
            blob_hashes.push_back(hash);
            blob_sources.push_back(&file.content);
        }
        blob_of_file.push_back(it->second);
    }

    std::vector<std::string> blobs(blob_hashes.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        for (std::size_t i = next++; i < blobs.size(); i = next++) {
            auto cached = output / "cache" / (blob_hashes[i] + ".br");
            if (fs::exists(cached) && read_file(cached, blobs[i]) && !blobs[i].empty()) continue;
            if (!compress(*blob_sources[i], blobs[i]) || !write_if_changed(cached, blobs[i])) failed = true;
        }
    };
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
    for (auto& thread : pool) thread.join();
    if (failed) {
        std::cerr << "orvel_asset_pack: compression failed\n";
        return 1;
    }

    std::string packed;
    std::vector<std::size_t> offsets;
    for (const auto& blob : blobs) {
        // Blobs start on 16-byte boundaries; the padding is never part of a stream.
        packed.resize((packed.size() + 15) / 16 * 16, '\0');
        offsets.push_back(packed.size());
        packed += blob;
    }
    if (packed.empty()) packed.push_back('\0');

    const std::string symbol = "orvel_asset_blobs_" + function;
    std::ostringstream index;
    index << "// Generated by orvel_asset_pack from the front-end build output; do not edit.\n"
          << "#include <array>\n#include \"context/asset_bundle.h\"\n\n"
          << "// The blobs, embedded by the assembler straight from the packed file.\n"
          << "__asm__(\n"
          << "    \".section .rodata." << symbol << ",\\\"a\\\"\\n\"\n"
          << "    \".balign 16\\n\"\n"
          << "    \".global " << symbol << "\\n\"\n"
          << "    \".type " << symbol << ", @object\\n\"\n"
          << "    \"" << symbol << ":\\n\"\n"
          << "    \".incbin \\\"" << fs::absolute(output / "assets.bin").generic_string() << "\\\"\\n\"\n"
          << "    \".size " << symbol << ", " << packed.size() << "\\n\"\n"
          << "    \".previous\\n\");\n"
          << "extern \"C\" const std::uint8_t " << symbol << "[];\n\n"
          << "namespace orvel {\nnamespace {\n"
          << "constexpr std::array<AssetEntry, " << files.size() << "> entries{{\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto blob = blob_of_file[i];
        index << "    {" << literal(files[i].key) << ", " << offsets[blob] << "u, " << blobs[blob].size() << "u, "
              << files[i].content.size() << "u},\n";
    }
    index << "}};\n}  // namespace\n\n"
          << "const AssetBundle& " << function << "() {\n"
          << "    static const AssetBundle bundle(entries, " << symbol << ", " << packed.size() << "u);\n"
          << "    return bundle;\n}\n\n}  // namespace orvel\n";

    if (!write_if_changed(output / "assets.bin", packed) || !write_if_changed(output / "asset_index.cpp", index.str())) {
        std::cerr << "orvel_asset_pack: cannot write into " << output << "\n";
        return 1;
    }
    std::cout << "orvel_asset_pack: " << files.size() << " keys over " << blobs.size() << " blobs, " << packed.size()
              << " bytes stored\n";
    return 0;
}
