// Indexing of Markdown notes of the preview's memory vault.

export function fnv1aHex(text: string): string {
  let hash = 0x811c9dc5;
  const bytes = new TextEncoder().encode(text);
  for (const byte of bytes) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, "0");
}

export function previewNoteHash(text: string): string {
  return `preview-${fnv1aHex(text)}`;
}

export function slugify(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

export interface IndexedNote {
  id: string;
  title: string;
  relativePath: string;
  hash: string;
  links: string[];
  tags: string[];
  frontMatter: string[];
  attachments: string[];
  projectRefs: string[];
  agentRefs: string[];
  backlinks: string[];
  [key: string]: unknown;
}

const projectWords = /ombrel|project|orvel|openclaw|hermes/i;
const agentWords = /agent|hermes|openclaw|codex|zero|quarn/i;

function distinct(values: string[], limit = Infinity): string[] {
  return [...new Set(values.filter(Boolean))].slice(0, limit);
}

function wordsAfter(text: string, word: string): string[] {
  return [...text.matchAll(new RegExp(`\\b${word}\\s+([A-Za-z0-9_-]+)`, "gi"))].map((match) => match[1]);
}

function normaliseLinkName(text: string): string {
  return text
    .toLowerCase()
    .replace(/\.md$/, "")
    .replace(/[^a-z0-9]+/g, " ")
    .trim();
}

export function indexNote(relativePath: string, text: string): IndexedNote {
  const fileName = relativePath.split("/").pop() ?? relativePath;
  const heading = /^# (.+)$/m.exec(text)?.[1]?.trim();
  const title = heading || fileName.replace(/\.md$/i, "") || "Untitled";
  const links = distinct([...text.matchAll(/\[\[([^\]]+)\]\]/g)].map((match) => match[1].split(/[|#]/)[0].trim()));
  const tags = distinct([...text.matchAll(/(?:^|\s)#([A-Za-z0-9_/-]+)/g)].map((match) => match[1]));
  let frontMatter: string[] = [];
  const lines = text.split(/\r?\n/);
  if (lines[0]?.trim() === "---") {
    const end = lines.indexOf("---", 1);
    if (end > 0) frontMatter = lines.slice(1, end).map((line) => line.trim()).filter(Boolean);
  }
  const attachments = distinct([
    ...[...text.matchAll(/!\[[^\]]*\]\(([^)]+)\)/g)].map((match) => match[1].trim()),
    ...[...text.matchAll(/!\[\[([^\]]+)\]\]/g)].map((match) => match[1].split("|")[0].trim()),
  ]);
  const projectCandidates = [title, ...tags, ...links, ...wordsAfter(text, "project")];
  const agentCandidates = [...tags, ...links, ...wordsAfter(text, "agent")];
  return {
    id: `note-${slugify(relativePath)}`,
    title,
    relativePath,
    hash: previewNoteHash(text),
    links,
    tags,
    frontMatter,
    attachments,
    projectRefs: distinct(projectCandidates.filter((value) => projectWords.test(value)), 12),
    agentRefs: distinct(agentCandidates.filter((value) => agentWords.test(value)), 12),
    backlinks: [],
  };
}

export function indexNotes(files: { relativePath: string; text: string }[]): IndexedNote[] {
  const notes = files.map((file) => indexNote(file.relativePath, file.text));
  for (const note of notes) {
    const names = new Set([normaliseLinkName(note.title), normaliseLinkName(note.relativePath)]);
    note.backlinks = notes
      .filter((other) => other !== note && other.links.some((link) => names.has(normaliseLinkName(link))))
      .map((other) => other.title);
  }
  return notes.sort((a, b) => a.title.localeCompare(b.title));
}
