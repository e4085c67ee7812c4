/*
 * Checks how Markdown notes are read into titles, tags, links and other references, how links
 * between notes become backlinks, and how paths relate to the vault root. All of it works on
 * strings, so the paths such as /v/daily.md need not exist. Parsing handles one note at a time,
 * and backlinks are worked out afterwards over the full list.
 */
#include "memory_vault/memory_note_parsing.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace/memory_vault.h"

namespace orvel {
namespace {

using NoteTexts = std::vector<std::string>;

TEST(MemoryNoteParsing, TheIndexNoteParsesToItsTitleTagsAndLinks) {
    // Pins the length of the index text in bytes, so an accidental edit to that constant stops the
    // test before the parsed fields are compared.
    ASSERT_EQ(kMemoryVaultIndexNoteText.size(), 200u);
    const auto note = parse_memory_note("/v/ORVEL OS Context Index.md", "ORVEL OS Context Index.md",
                                        kMemoryVaultIndexNoteText, "vault");
    // The id is note- plus the slug of the relative path, extension included, which is why it ends
    // in -md.
    EXPECT_EQ(note.id, "note-orvel-os-context-index-md");
    EXPECT_EQ(note.title, "ORVEL OS Context Index");
    EXPECT_EQ(note.tags, (NoteTexts{"orvel", "context"}));
    EXPECT_EQ(note.links, (NoteTexts{"Agents", "Machines", "Projects", "Receipts"}));
    EXPECT_EQ(note.hash.size(), 64u);
    // A single note cannot know who links to it, so parsing leaves this empty for
    // compute_note_backlinks to fill.
    EXPECT_TRUE(note.backlinks.empty());
    EXPECT_EQ(note.source, "vault");
}

TEST(MemoryNoteParsing, ExtractionTable) {
    // Each row lists the expected result of all six extractors, so an empty list is a check too: a
    // tag must not show up as a link, for example.
    struct Case {
        const char* what;
        std::string content;
        NoteTexts tags, links, frontmatter, attachments, projects, agents;
    };
    // Tags are listed once, while front matter lines keep their repeats. An opening fence that is
    // never closed makes all later lines front matter, but a fence after a blank first line opens
    // nothing. Project and agent references accept a colon or an equals sign and come out in
    // lowercase without closing punctuation, so "agents:ops/team." gives ops/team.
    const std::vector<Case> cases = {
        {"tag trimmed of punctuation, once", "(#alpha), #alpha", {"alpha"}, {}, {}, {}, {}, {}},
        {"no tag from non-ASCII, ## or inner #", "#über ##x a#b # #-ok_1", {"-ok_1"}, {}, {}, {}, {}, {}},
        {"link label dropped, blank skipped", "[[Plan|see plan]] [[ ]] [[open", {}, {"Plan"}, {}, {}, {}, {}},
        {"embed is a link and an attachment", "![[b.png]]", {}, {"b.png"}, {}, {"b.png"}, {}, {}},
        {"image links", "![alt](img/a.png) [site](x) [Wow!](y)", {}, {}, {}, {"img/a.png", "y"}, {}, {}},
        {"plain link first gives nothing", "[site](x)", {}, {}, {}, {}, {}, {}},
        {"image without closing parenthesis", "![a](x", {}, {}, {}, {}, {}, {}},
        {"front matter with spaced fences and repeats", " --- \r\nkey: value\r\n\r\nkey: value\n---\nbody",
         {}, {}, {"key: value", "key: value"}, {}, {}, {}},
        {"unclosed front matter takes every later line", "---\na: 1\n  b: 2  ", {}, {}, {"a: 1", "b: 2"}, {}, {}, {}},
        {"front matter only at the start", "\n---\na: 1\n---", {}, {}, {}, {}, {}, {}},
        {"project and agent references", "Project:Alpha, agents:ops/team. project=beta; agent:Quarn",
         {}, {}, {}, {}, {"alpha", "beta"}, {"ops/team", "quarn"}},
    };
    for (const auto& c : cases) {
        // Names the row in each failure message, since the six checks below carry no text of their
        // own.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(extract_note_tags(c.content), c.tags);
        EXPECT_EQ(extract_wiki_links(c.content), c.links);
        EXPECT_EQ(extract_frontmatter_lines(c.content), c.frontmatter);
        EXPECT_EQ(extract_note_attachments(c.content), c.attachments);
        EXPECT_EQ(extract_project_refs(c.content), c.projects);
        EXPECT_EQ(extract_agent_refs(c.content), c.agents);
    }
}

TEST(MemoryNoteParsing, TitleSlugAndLinkKeyTable) {
    struct Title {
        std::string content, relative, title;
    };
    // A title needs one #, a space and some text. The first row therefore passes over "##
    // Heading", "#tag" and two empty headings and takes the first real one. Without a heading the
    // file name minus its extension is used.
    for (const auto& c : std::vector<Title>{{"## Heading\n#tag\n#\n#   \n  #  Real title  \n# Later", "a.md", "Real title"},
                                            {"no heading", "projects/Plan.md", "Plan"},
                                            {"", "", ""}}) {
        EXPECT_EQ(memory_note_title(c.content, c.relative), c.title) << c.content;
    }
    EXPECT_EQ(slugify_text("  Hello, World!  "), "hello-world");
    EXPECT_EQ(slugify_text("---"), "");
    // Letters outside ASCII act as separators, and a run of separators gives one hyphen. The
    // leading Ü leaves nothing because hyphens at the ends are dropped.
    EXPECT_EQ(slugify_text("Ünïcode__Nötes 2"), "n-code-n-tes-2");
    EXPECT_EQ(parse_memory_note("/v/a b.md", "a b.md", "", "vault").id, "note-a-b-md");
    // Two different files share this id, since a space and a hyphen give the same slug. Code that
    // must tell notes apart needs the path.
    EXPECT_EQ(parse_memory_note("/v/a-b.md", "a-b.md", "", "vault").id, "note-a-b-md");
    // Trims, lowercases, removes the repeated extension and turns slashes and underscores into
    // spaces, so different spellings of a link meet in one key.
    EXPECT_EQ(normalize_link_key("  Projects/My_Plan.md.md  "), "projects my plan");
    EXPECT_EQ(normalize_link_key("x.markdown"), "x");
}

TEST(MemoryNoteParsing, BacklinksMatchByStemTitleOrPathAndSkipTheNoteItself) {
    // The first note links to itself through [[plan]], and the second reaches it by several links.
    // The expected lists show that the first is ignored and the second counts once.
    std::vector<MemoryNote> notes = {
        parse_memory_note("/v/Projects/Plan.md", "Projects/Plan.md", "# The Plan\n[[plan]]", "vault"),
        parse_memory_note("/v/daily.md", "daily.md", "see [[plan]] and [[Elsewhere/The Plan.md|x]] [[plan]]", "vault"),
        parse_memory_note("/v/other.md", "other.md", "[[Projects/Plan]] [[daily]]", "vault"),
        parse_memory_note("/v/none.md", "none.md", "[[nothing]]", "vault"),
    };
    const auto linked = compute_note_backlinks(notes);
    ASSERT_EQ(linked.size(), 4u);
    // Backlinks hold the relative paths of the linking notes, in the order of the input.
    EXPECT_EQ(linked[0].backlinks, (NoteTexts{"daily.md", "other.md"}));
    EXPECT_EQ(linked[1].backlinks, (NoteTexts{"other.md"}));
    EXPECT_TRUE(linked[2].backlinks.empty());
    EXPECT_TRUE(linked[3].backlinks.empty());
    // The notes keep their positions, so a caller can match the result with its input by index.
    EXPECT_EQ(linked[1].path, "/v/daily.md");
}

TEST(MemoryNoteParsing, PathRulesTable) {
    struct Case {
        std::string path, root;
        bool inside;
        std::string relative;
    };
    // The root must end at a separator, so C:/vault2 is not inside C:/vault. A .. step is refused
    // even when the path would stay inside, but ..hidden.md is just a file name. Slash direction
    // and outer blanks do not matter, while letter case does.
    const std::vector<Case> cases = {
        {"C:/vault/a.md", "C:/vault", true, "a.md"},
        {"C:/vault", "C:/vault/", true, "C:/vault"},
        {"C:/vault2/a.md", "C:/vault", false, "C:/vault2/a.md"},
        {"/v/a/../b.md", "/v", false, "a/../b.md"},
        {"C:/vault/x.md", "C:\\vault\\", true, "x.md"},
        {"  /v/Sub/N.MD  ", "/v", true, "Sub/N.MD"},
        {"/V/a.md", "/v", false, "/V/a.md"},
        {"/v/..hidden.md", "/v", true, "..hidden.md"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_path_inside_root(c.path, c.root), c.inside) << c.path << " in " << c.root;
        // This function only strips the root and does not judge the path: /v/a/../b.md gives
        // a/../b.md although it counts as outside. A shortened path is therefore no proof that the
        // file lies in the vault.
        EXPECT_EQ(relative_vault_path(c.path, c.root), c.relative) << c.path << " in " << c.root;
    }
}

}  // namespace
}  // namespace orvel
