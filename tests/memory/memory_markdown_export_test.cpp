/*
 * Renders memory records as Markdown and checks the text in two ways. The YAML front matter goes
 * through Python's yaml module and comes back as JSON, so its values are compared after a real
 * parse and quoting mistakes show up. The heading, body and link block are matched as exact text.
 * A sensitive or restricted record has to give an error in place of a document. The python3 on the
 * machine needs the yaml module, or the front matter test fails.
 */
#include "memory/store/memory_markdown_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "memory_record_fixture.h"

namespace orvel {
namespace {

// Skips the four characters of the opening marker line. With the closing marker found at index
// end, the length end - 3 runs from index 4 through end itself, so the newline closing the last
// key is kept.
std::string front_matter_of(const std::string& document) {
    const auto end = document.find("\n---\n", 4);
    return document.substr(4, end - 3);
}

// The front matter read by a YAML parser of its own, as JSON.
nlohmann::json parse_yaml(const std::string& yaml) {
    testing::TempFolder folder;
    const auto in = folder.path() / "front.yaml";
    const auto out = folder.path() / "front.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before python3 opens it.
    std::ofstream(in) << yaml;
    const int status = testing::run_program(
        {"python3", "-c",
         "import json, sys, yaml\n"
         "json.dump(yaml.safe_load(open(sys.argv[1], encoding='utf-8')), open(sys.argv[2], 'w'), default=str)",
         in.string(), out.string()});
    EXPECT_EQ(status, 0);
    std::ifstream result(out);
    // With exceptions turned off, output that is not JSON gives a discarded value, and the
    // caller's is_object() check fails instead of a throw ending the test.
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(result), {}), nullptr, false);
}

TEST(MemoryMarkdownExport, FrontMatterParsesAsYamlAndMatchesTheRecord) {
    auto record = testing::sample_memory_record();
    // Quotes and a backslash are the characters a double-quoted YAML scalar has to escape.
    record.title = R"(Tea "green" \ leaf)";
    record.confidence = 0.85;
    // Object keys are kept sorted by nlohmann::json, so this comes out as {"a":"x","z":1} although
    // z is given first.
    record.data = nlohmann::json{{"z", 1}, {"a", "x"}};
    record.markdown = "\n\n  Body line\nsecond  \n";
    const auto document = render_memory_record_markdown(record);
    ASSERT_TRUE(document) << document.error();
    const auto yaml = parse_yaml(front_matter_of(*document));
    ASSERT_TRUE(yaml.is_object()) << front_matter_of(*document);
    EXPECT_EQ(yaml["orvel_memory_id"], record.memory_id);
    EXPECT_EQ(yaml["kind"], "fact");
    EXPECT_EQ(yaml["field_classification"], "standard");
    EXPECT_EQ(yaml["title"], record.title);
    EXPECT_EQ(yaml["revision"], record.revision);
    EXPECT_EQ(yaml["tombstone"], false);
    EXPECT_EQ(yaml["assertion_state"], "active");
    EXPECT_TRUE(yaml["correction_of"].is_null());
    EXPECT_EQ(yaml["project_id"], *record.project_id);
    EXPECT_TRUE(yaml["thread_id"].is_null());
    EXPECT_DOUBLE_EQ(yaml["confidence"].get<double>(), 0.85);
    EXPECT_EQ(yaml["event_id"], record.event_id);
    EXPECT_EQ(yaml["hlc_wall_time"], record.hlc.wall_time);
    EXPECT_EQ(yaml["hlc_counter"], record.hlc.counter);
    EXPECT_EQ(yaml["created_at"], record.created_at);
    EXPECT_EQ(yaml["data_json"], R"({"a":"x","z":1})");
    EXPECT_EQ(nlohmann::json::parse(yaml["provenance_json"].get<std::string>())["sourceKind"],
              record.provenance.source_kind);
    EXPECT_EQ(yaml["tags"], nlohmann::json(record.tags));
    EXPECT_EQ(yaml["links"], nlohmann::json(record.links));

    // The title stands unescaped in the heading, unlike in the front matter, and the body has lost
    // its outer blank lines, indent and trailing spaces.
    EXPECT_NE(document->find("\n---\n\n# Tea \"green\" \\ leaf\n\nBody line\nsecond\n\n<!-- orvel-memory-links:start -->\n"
                             "## Linked memories\n- [[memory.fact.other]]\nTags: #drinks #tea\n"
                             "<!-- orvel-memory-links:end -->\n"),
              std::string::npos)
        << *document;
    EXPECT_TRUE(document->ends_with("-->\n"));
}

TEST(MemoryMarkdownExport, LayoutCases) {
    auto bare = testing::sample_memory_record();
    bare.tags = {};
    bare.links = {};
    bare.project_id.reset();
    bare.confidence = 1.0;
    bare.markdown = "  body  ";
    const auto plain = render_memory_record_markdown(bare).value();
    EXPECT_TRUE(plain.ends_with("\n\nbody\n")) << plain;
    EXPECT_EQ(plain.find("<!--"), std::string::npos);
    // The newline before each key pins it to the start of a line, so a match inside another value
    // does not count.
    for (const char* line : {"\nproject_id: null\n", "\ntags: []\n", "\nconfidence: 1\n", "\ntombstone: false\n"})
        EXPECT_NE(plain.find(line), std::string::npos) << line;

    // With tags but no links the block stays, without its heading.
    auto tags_only = bare;
    tags_only.tags = {"a", "b"};
    EXPECT_TRUE(render_memory_record_markdown(tags_only).value().ends_with(
        "body\n\n<!-- orvel-memory-links:start -->\nTags: #a #b\n<!-- orvel-memory-links:end -->\n"));

    auto sensitive = bare;
    sensitive.field_classification = MemoryFieldClassification::sensitive;
    EXPECT_EQ(render_memory_record_markdown(sensitive).error(),
              "sensitive memory requires the authenticated field cipher; plaintext persistence is disabled");
    auto restricted = bare;
    restricted.field_classification = MemoryFieldClassification::restricted;
    EXPECT_EQ(render_memory_record_markdown(restricted).error(),
              "restricted memory must be reviewed and explicitly reclassified before use");
}

}  // namespace
}  // namespace orvel
