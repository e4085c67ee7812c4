import { describe, expect, it } from "vitest";
import { continueMarkdown, markdownCharacterLimit, parseInline, safeLinkTarget, type MarkdownParse } from "../../src/shell/kit/markdown";

// The blocks of `content` parsed whole, as an answer shown at once is.
const parseMarkdown = (content: string) => continueMarkdown(null, content).blocks;

const kinds = (text: string) => parseMarkdown(text).map((block) => block.kind);

describe("Markdown parser", () => {
  it("parses blocks with stable ids", () => {
    const blocks = parseMarkdown("# Title\n\nOne\ntwo\n- a\n- b\n\n1. x\n2) y\n\n| A | B |\n|---|:---:|\n| 1 | 2 |\n\n```ts\nconst a = 1;\n```");
    expect(blocks.map((block) => block.id)).toEqual(["heading-0", "paragraph-2", "list-4", "list-7", "table-10", "code-14"]);
    expect(blocks[1]).toMatchObject({ kind: "paragraph", content: [{ kind: "text", text: "One two" }] });
    expect(blocks[3]).toMatchObject({ kind: "list", ordered: true });
    expect(blocks[4]).toMatchObject({ kind: "table", rows: [[[{ text: "1" }], [{ text: "2" }]]] });
    expect(blocks[5]).toMatchObject({ kind: "code", language: "ts", source: "const a = 1;" });
  });

  it("handles the edge cases", () => {
    const cases: [string, string[]][] = [
      ["```js\nlet a;\n\n# not a heading", ["code"]],
      ["| A | B |\nplain", ["paragraph"]],
      ["| A | B |\n|--|--|\n| 1 | 2 |", ["paragraph"]],
      ["# ", ["paragraph"]],
      ["#nospace", ["paragraph"]],
      ["####### seven", ["paragraph"]],
      ["text\n# heading", ["paragraph", "heading"]],
      ["\r\n\r\n", []],
    ];
    for (const [text, expected] of cases) expect(kinds(text), JSON.stringify(text)).toEqual(expected);
    expect(parseMarkdown("```js\nlet a;\n\n# not a heading")[0]).toMatchObject({ source: "let a;\n\n# not a heading" });
    expect(parseMarkdown("# ")[0]).toMatchObject({ content: [{ kind: "text", text: "#" }] });
  });

  it("keeps only the first 100,000 characters and drops NUL", () => {
    const text = "a".repeat(150_000);
    const blocks = parseMarkdown(text);
    expect(blocks).toHaveLength(1);
    expect(blocks[0]).toMatchObject({ content: [{ text: "a".repeat(markdownCharacterLimit) }] });
    expect(parseMarkdown("a\u0000b")[0]).toMatchObject({ content: [{ text: "ab" }] });
  });

  it("scans inline markup", () => {
    expect(parseInline("a `code` **bold** _em_ [x](https://e.org \"T\") z")).toEqual([
      { kind: "text", text: "a " },
      { kind: "code", text: "code" },
      { kind: "text", text: " " },
      { kind: "strong", text: "bold" },
      { kind: "text", text: " " },
      { kind: "emphasis", text: "em" },
      { kind: "text", text: " " },
      { kind: "link", text: "x", href: "https://e.org" },
      { kind: "text", text: " z" },
    ]);
    expect(parseInline("")).toEqual([{ kind: "text", text: "" }]);
  });

  it("lets an underscore inside a word open or close nothing, and keeps every asterisk form", () => {
    const text = (value: string) => ({ kind: "text", text: value });
    const em = (value: string) => ({ kind: "emphasis", text: value });
    const strong = (value: string) => ({ kind: "strong", text: value });
    const cases: [string, object[]][] = [
      ["snake_case_name", [text("snake_case_name")]],
      ["set $ORVEL_JOB_DIR first", [text("set $ORVEL_JOB_DIR first")]],
      ["call my__private__helper now", [text("call my__private__helper now")]],
      ["a_b_c and x_y", [text("a_b_c and x_y")]],
      ["__init__", [strong("init")]],
      ["define __init__ here", [text("define "), strong("init"), text(" here")]],
      ["obj.__init__()", [text("obj."), strong("init"), text("()")]],
      ["self.__init__x", [text("self.__init__x")]],
      ["an _a_ in a sentence", [text("an "), em("a"), text(" in a sentence")]],
      ["(_x_)", [text("("), em("x"), text(")")]],
      ["__strong__ words", [strong("strong"), text(" words")]],
      ["_the snake_case_name field_", [em("the snake_case_name field")]],
      ["*a*b*", [em("a"), text("b*")]],
      ["**strong**", [strong("strong")]],
      ["in*side*word", [text("in"), em("side"), text("word")]],
      ["**bold** then _em_ and snake_case", [strong("bold"), text(" then "), em("em"), text(" and snake_case")]],
      ["`run_job_now` with _care_", [{ kind: "code", text: "run_job_now" }, text(" with "), em("care")]],
      ["[see_this](https://e.org/a_b_c) ok", [{ kind: "link", text: "see_this", href: "https://e.org/a_b_c" }, text(" ok")]],
      ["naïve_café_name", [text("naïve_café_name")]],
      ["日本_語_テキスト", [text("日本_語_テキスト")]],
      ["Ωmega_𝒳_beta", [text("Ωmega_𝒳_beta")]],
      ["«_ja_»", [text("«"), em("ja"), text("»")]],
      ["_open but never closed", [text("_open but never closed")]],
      ["_ spaced _", [text("_ spaced _")]],
      ["_one\ntwo_", [text("_one\ntwo_")]],
    ];
    for (const [input, expected] of cases) expect(parseInline(input), input).toEqual(expected);
  });

  it("leaves a long answer of unmatched underscores as it was", () => {
    const text = "_a ".repeat(30_000) + "b_c";
    expect(parseInline(text)).toEqual([{ kind: "text", text }]);
  });

  it("accepts only http, https and mailto links", () => {
    const cases: [string, string | null][] = [
      ["javascript:alert(1)", null],
      ["JavaScript:alert(1)", null],
      ["data:text/html,<b>x</b>", null],
      ["/relative/path", null],
      ["https://example.org/a", "https://example.org/a"],
      ["HTTP://EXAMPLE.ORG", "HTTP://EXAMPLE.ORG"],
      ["mailto:a@b.c", "mailto:a@b.c"],
      ["https://e.org/\u0007x", null],
      ["  https://e.org  ", "https://e.org"],
    ];
    for (const [target, expected] of cases) expect(safeLinkTarget(target), target).toBe(expected);
    expect(parseInline("[click](javascript:alert(1))")[0]).toMatchObject({ kind: "link", href: null });
  });

  describe("continued as a streamed answer grows", () => {
    // Each answer streamed in pieces of every given length: after every piece the blocks are
    // those of parsing the whole text so far, and the blocks before the one still open are the
    // same objects as before the piece.
    const answers: [string, string][] = [
      ["paragraphs, lists, a table and closed code", "# Plan\n\nStage it on two desktops,\nthen widen.\n\n- one\n- two\n\n| A | B |\n|---|---|\n| 1 | 2 |\n\n```ts\nconst a = 1;\n\nconst b = 2;\n```\n\nDone **now**."],
      ["a paragraph line that a separator turns into a table", "Intro line\n\nlead\nx | y\n---|---\n1 | 2\n\nafter"],
      ["a separator that stops being one", "Intro\n\nlead\nx | y\n---x and more text\n\nend"],
      ["a list that a later line goes on with", "Intro\n\n- a\n-\n- b\n1. c\n\nend"],
      ["an open code block with blank lines", "Before\n\n```\nline\n\n# inside\n\nmore"],
      ["a heading written a character at a time", "Start\n\n## Heading grows\n\nText"],
      ["line breaks as a Windows model sends them", "One\r\n\r\nTwo\r\nthree\r\n\r\n- x\r\n"],
      ["blank lines of spaces", "One\n   \nTwo\n\t\nThree"],
    ];
    it.each(answers)("%s", (_name, answer) => {
      for (const size of [1, 2, 3, 7]) {
        let parse: MarkdownParse | null = null;
        for (let at = size; at < answer.length + size; at += size) {
          const text = answer.slice(0, at);
          const before: MarkdownParse | null = parse;
          parse = continueMarkdown(parse, text);
          expect(parse.blocks, `${size}: ${JSON.stringify(text)}`).toEqual(parseMarkdown(text));
          if (!before) continue;
          const kept = parse.restart && before.restart ? Math.min(before.restart.block, parse.blocks.length) : 0;
          for (let index = 0; index < kept; index += 1) expect(parse.blocks[index]).toBe(before.blocks[index]);
        }
      }
    });

    it("parses again from the start when the text changed before its open block, and keeps to the limit", () => {
      const first = continueMarkdown(null, "One\n\nTwo\n\nThree");
      const edited = continueMarkdown(first, "Uno\n\nTwo\n\nThree and more");
      expect(edited.blocks).toEqual(parseMarkdown("Uno\n\nTwo\n\nThree and more"));
      expect(continueMarkdown(edited, "Short")).toMatchObject({ blocks: parseMarkdown("Short") });
      const long = continueMarkdown(null, `a\n\n${"b".repeat(markdownCharacterLimit)}`);
      expect(continueMarkdown(long, `a\n\n${"b".repeat(markdownCharacterLimit)}more`)).toBe(long);
    });

    it("keeps a long answer's settled blocks once they are past", () => {
      // 1,350 pieces with a paragraph break every 30: the first paragraph is parsed once.
      const pieces = Array.from({ length: 1350 }, (_, index) => `w${index}${index % 30 === 29 ? "\n\n" : " "}`);
      let text = "";
      let parse: MarkdownParse | null = null;
      let firstBlock = null;
      for (const piece of pieces) {
        text += piece;
        parse = continueMarkdown(parse, text);
        if (text.length > 400 && !firstBlock) firstBlock = parse.blocks[0];
      }
      expect(parse!.blocks).toHaveLength(45);
      expect(parse!.blocks[0]).toBe(firstBlock);
      expect(parse!.blocks).toEqual(parseMarkdown(text));
    });
  });
});
