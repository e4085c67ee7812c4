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
const inlinePattern = /`([^`\n]+)`|\[([^\]\n]+)\]\(([^)\n]+)\)|\*\*([^*\n]+)\*\*|__([^_\n]+)__|\*([^*\n]+)\*|_([^_\n]+)_/g;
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

export function parseInline(text: string): InlineToken[] {
  const tokens: InlineToken[] = [];
  let last = 0;
  for (const match of text.matchAll(inlinePattern)) {
    const start = match.index ?? 0;
    if (start > last) tokens.push({ kind: "text", text: text.slice(last, start) });
    if (match[1] !== undefined) tokens.push({ kind: "code", text: match[1] });
    else if (match[2] !== undefined) tokens.push({ kind: "link", text: match[2], href: safeLinkTarget(match[3]) });
    else if (match[4] !== undefined || match[5] !== undefined) tokens.push({ kind: "strong", text: match[4] ?? match[5] });
    else tokens.push({ kind: "emphasis", text: match[6] ?? match[7] });
    last = start + match[0].length;
  }
  if (last < text.length) tokens.push({ kind: "text", text: text.slice(last) });
  if (tokens.length === 0) tokens.push({ kind: "text", text: "" });
  return tokens;
}

export function parseMarkdown(content: string): MarkdownBlock[] {
  const normalised = content.replace(/\u0000/g, "").slice(0, markdownCharacterLimit).replace(/\r\n?/g, "\n");
  const lines = normalised.split("\n");
  const blocks: MarkdownBlock[] = [];
  let index = 0;
  while (index < lines.length) {
    const line = lines[index];
    const first = index;
    if (line.trim() === "") {
      index += 1;
      continue;
    }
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
  return blocks;
}
