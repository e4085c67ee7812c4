export type InlineToken =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "strong"; text: string }
  | { kind: "emphasis"; text: string }
  | { kind: "link"; text: string; href: string | null };

export type MarkdownBlock =
  | { kind: "heading"; id: string; level: number; content: InlineToken[] }
  | { kind: "paragraph"; id: string; content: InlineToken[] }
  | { kind: "list"; id: string; ordered: boolean; items: InlineToken[][] }
  | { kind: "table"; id: string; header: InlineToken[][]; rows: InlineToken[][][] }
  | { kind: "code"; id: string; language: string; source: string };

export const markdownCharacterLimit = 100_000;

const fencePattern = /^```([a-zA-Z0-9_+.-]*)/;
const headingPattern = /^(#{1,6})\s+(.*\S)\s*$/;
const separatorPattern = /^\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?$/;
const unorderedPattern = /^\s*[-*+]\s+(\S.*)$/;
const orderedPattern = /^\s*\d+[.)]\s+(\S.*)$/;
const inlinePattern = /`([^`\n]+)`|\[([^\]\n]+)\]\(([^)\n]+)\)|\*\*([^*\n]+)\*\*|\*([^*\n]+)\*/g;
const whiteSpace = /^\s$/u;
const punctuation = /^[\p{P}\p{S}]$/u;
const controlCharacter = /[\u0000-\u001f\u007f]/;
const acceptedScheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/;

function isFence(line: string): boolean {
  return line.trim().startsWith("```");
}

function isHeading(line: string): boolean {
  return headingPattern.test(line);
}

function listKind(line: string): "ordered" | "unordered" | null {
  if (unorderedPattern.test(line)) return "unordered";
  if (orderedPattern.test(line)) return "ordered";
  return null;
}

function startsTable(lines: string[], index: number): boolean {
  return lines[index].includes("|") && index + 1 < lines.length && separatorPattern.test(lines[index + 1].trim());
}

function tableCells(line: string): string[] {
  let text = line.trim();
  if (text.startsWith("|")) text = text.slice(1);
  if (text.endsWith("|")) text = text.slice(0, -1);
  return text.split("|").map((cell) => cell.trim());
}

// Only web and mail links survive; anything else (javascript:, data:, relative paths) shows as text.
export function safeLinkTarget(target: string): string | null {
  let href = target.trim();
  const titled = /^(\S+)\s+"[^"]*"$/.exec(href);
  if (titled) href = titled[1];
  if (controlCharacter.test(href)) return null;
  const scheme = acceptedScheme.exec(href)?.[1]?.toLowerCase();
  return scheme === "http" || scheme === "https" || scheme === "mailto" ? href : null;
}

type UnderscoreRun = { start: number; length: number; line: number; canOpen: boolean; canClose: boolean };

// The whole code point before or after an index, so a letter outside the BMP counts as a letter.
function characterBefore(text: string, index: number): string {
  if (index <= 0) return "";
  const low = text.charCodeAt(index - 1);
  const pair = index >= 2 && low >= 0xdc00 && low <= 0xdfff;
  return text.slice(pair ? index - 2 : index - 1, index);
}

function characterAt(text: string, index: number): string {
  if (index >= text.length) return "";
  return String.fromCodePoint(text.codePointAt(index)!);
}

// Underscore runs with the flanking rules of common Markdown: a run inside a word (snake_case_name,
// $ORVEL_JOB_DIR) neither opens nor closes, so identifiers keep their underscores.
function underscoreRuns(text: string): UnderscoreRun[] {
  const runs: UnderscoreRun[] = [];
  let index = text.indexOf("_");
  let line = 0;
  let counted = 0;
  while (index !== -1) {
    for (; counted < index; counted += 1) if (text.charCodeAt(counted) === 10) line += 1;
    let end = index;
    while (text[end] === "_") end += 1;
    const before = characterBefore(text, index);
    const after = characterAt(text, end);
    const spaceBefore = before === "" || whiteSpace.test(before);
    const spaceAfter = after === "" || whiteSpace.test(after);
    const markBefore = punctuation.test(before);
    const markAfter = punctuation.test(after);
    const leftFlanking = !spaceAfter && (!markAfter || spaceBefore || markBefore);
    const rightFlanking = !spaceBefore && (!markBefore || spaceAfter || markAfter);
    runs.push({
      start: index,
      length: end - index,
      line,
      canOpen: leftFlanking && (!rightFlanking || markBefore),
      canClose: rightFlanking && (!leftFlanking || markAfter),
    });
    index = text.indexOf("_", end);
  }
  return runs;
}

// For each run, the index of the next run of the same length (one or two underscores) able to close it.
function nextClosers(runs: UnderscoreRun[]): number[] {
  const found: number[] = new Array(runs.length).fill(-1);
  const latest = [-1, -1, -1];
  for (let index = runs.length - 1; index >= 0; index -= 1) {
    const length = runs[index].length;
    if (length > 2) continue;
    found[index] = latest[length];
    if (runs[index].canClose) latest[length] = index;
  }
  return found;
}

export function parseInline(text: string): InlineToken[] {
  const tokens: InlineToken[] = [];
  const runs = underscoreRuns(text);
  const closers = runs.length > 0 ? nextClosers(runs) : [];
  let last = 0;
  let run = 0;
  const plainUpTo = (start: number) => {
    if (start > last) tokens.push({ kind: "text", text: text.slice(last, start) });
  };
  inlinePattern.lastIndex = 0;
  let match = inlinePattern.exec(text);
  while (true) {
    const markupStart = match ? match.index : text.length;
    let underscore: { start: number; end: number; run: UnderscoreRun } | null = null;
    while (run < runs.length && runs[run].start < markupStart && underscore === null) {
      const opener = runs[run];
      const closerIndex = opener.canOpen ? closers[run] : -1;
      const closer = closerIndex >= 0 ? runs[closerIndex] : null;
      if (closer && closer.line === opener.line) {
        underscore = { start: opener.start, end: closer.start + closer.length, run: opener };
        run = closerIndex + 1;
      } else {
        run += 1;
      }
    }
    if (underscore) {
      plainUpTo(underscore.start);
      const inner = text.slice(underscore.start + underscore.run.length, underscore.end - underscore.run.length);
      tokens.push({ kind: underscore.run.length === 2 ? "strong" : "emphasis", text: inner });
      last = underscore.end;
      if (match && match.index < last) {
        inlinePattern.lastIndex = last;
        match = inlinePattern.exec(text);
      }
      continue;
    }
    if (!match) break;
    plainUpTo(match.index);
    if (match[1] !== undefined) tokens.push({ kind: "code", text: match[1] });
    else if (match[2] !== undefined) tokens.push({ kind: "link", text: match[2], href: safeLinkTarget(match[3]) });
    else if (match[4] !== undefined) tokens.push({ kind: "strong", text: match[4] });
    else tokens.push({ kind: "emphasis", text: match[5] });
    last = match.index + match[0].length;
    while (run < runs.length && runs[run].start < last) run += 1;
    match = inlinePattern.exec(text);
  }
  if (last < text.length) tokens.push({ kind: "text", text: text.slice(last) });
  if (tokens.length === 0) tokens.push({ kind: "text", text: "" });
  return tokens;
}

function normalise(content: string): string {
  return content.replace(/\u0000/g, "").slice(0, markdownCharacterLimit).replace(/\r\n?/g, "\n");
}

// Where a parse can start again: a block that starts after a whole blank line. The blocks before
// it read no line from there on, so a text that only grows past `offset` keeps them as they are.
interface Restart {
  block: number;
  line: number;
  offset: number;
}

// The blocks of `lines` (the text's lines from `firstLine`, which starts at character `firstOffset`),
// ids by the line each starts on, and the last place a parse can start again.
function parseLines(lines: string[], firstLine: number, firstOffset: number, blockBase: number): { blocks: MarkdownBlock[]; restart: Restart | null } {
  const blocks: MarkdownBlock[] = [];
  let restart: Restart | null = null;
  let index = 0;
  let offset = firstOffset;
  let offsetLine = 0;
  const offsetOf = (line: number) => {
    for (; offsetLine < line; offsetLine += 1) offset += lines[offsetLine].length + 1;
    return offset;
  };
  while (index < lines.length) {
    const line = lines[index];
    const first = firstLine + index;
    if (line.trim() === "") {
      index += 1;
      continue;
    }
    if (index > 0 && lines[index - 1].trim() === "") restart = { block: blockBase + blocks.length, line: first, offset: offsetOf(index) };
    if (isFence(line)) {
      const language = fencePattern.exec(line.trim())?.[1] ?? "";
      const source: string[] = [];
      index += 1;
      while (index < lines.length && !isFence(lines[index])) source.push(lines[index++]);
      index += 1; // the closing fence, when there is one
      blocks.push({ kind: "code", id: `code-${first}`, language, source: source.join("\n") });
      continue;
    }
    const heading = headingPattern.exec(line);
    if (heading) {
      blocks.push({ kind: "heading", id: `heading-${first}`, level: heading[1].length, content: parseInline(heading[2].trim()) });
      index += 1;
      continue;
    }
    if (startsTable(lines, index)) {
      const header = tableCells(line).map(parseInline);
      index += 2;
      const rows: InlineToken[][][] = [];
      while (index < lines.length && lines[index].trim() !== "" && lines[index].includes("|")) {
        rows.push(tableCells(lines[index]).map(parseInline));
        index += 1;
      }
      blocks.push({ kind: "table", id: `table-${first}`, header, rows });
      continue;
    }
    const kind = listKind(line);
    if (kind) {
      const pattern = kind === "ordered" ? orderedPattern : unorderedPattern;
      const items: InlineToken[][] = [];
      while (index < lines.length && listKind(lines[index]) === kind) {
        items.push(parseInline((pattern.exec(lines[index])?.[1] ?? "").trim()));
        index += 1;
      }
      blocks.push({ kind: "list", id: `list-${first}`, ordered: kind === "ordered", items });
      continue;
    }
    const paragraph = [line.trim()];
    index += 1;
    while (
      index < lines.length &&
      lines[index].trim() !== "" &&
      !isFence(lines[index]) &&
      !isHeading(lines[index]) &&
      !listKind(lines[index]) &&
      !startsTable(lines, index)
    ) {
      paragraph.push(lines[index].trim());
      index += 1;
    }
    blocks.push({ kind: "paragraph", id: `paragraph-${first}`, content: parseInline(paragraph.join(" ")) });
  }
  return { blocks, restart };
}

// A parse that the next, longer text of the same answer continues.
export interface MarkdownParse {
  text: string;
  blocks: MarkdownBlock[];
  restart: Restart | null;
}

// The blocks of `content`, given the parse of an earlier text: a streamed answer only grows, so
// what stands before its last open block (the last that starts after a blank line) is kept, the
// same objects, and only the rest is parsed again. Any other change parses it all.
export function continueMarkdown(previous: MarkdownParse | null, content: string): MarkdownParse {
  const text = normalise(content);
  if (previous && previous.text === text) return previous;
  const restart = previous?.restart;
  if (!previous || !restart || text.length < restart.offset || !text.startsWith(previous.text.slice(0, restart.offset))) {
    const parsed = parseLines(text.split("\n"), 0, 0, 0);
    return { text, ...parsed };
  }
  const tail = parseLines(text.slice(restart.offset).split("\n"), restart.line, restart.offset, restart.block);
  return { text, blocks: [...previous.blocks.slice(0, restart.block), ...tail.blocks], restart: tail.restart ?? restart };
}
