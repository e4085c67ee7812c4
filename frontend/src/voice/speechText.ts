const speechLimit = 8000;

// Only prose is spoken: code, markup and table rules stay on screen.
export function cleanTextForSpeech(text: string): string {
  let out = text;
  out = out.replace(/```[\s\S]*?```/g, " ").replace(/~~~[\s\S]*?~~~/g, " ");
  out = out.replace(/`[^`\n]*`/g, " ");
  out = out.replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1");
  out = out.replace(/\[([^\]]*)\]\([^)]*\)/g, "$1");
  out = out.replace(/^[ \t]*\|?[ \t]*:?-{2,}:?[ \t]*(\|[ \t]*:?-{2,}:?[ \t]*)*\|?[ \t]*$/gm, "");
  out = out.replace(/^[ \t]*#{1,6}[ \t]+/gm, "");
  out = out.replace(/^[ \t]*(>[ \t]?)+/gm, "");
  out = out.replace(/^[ \t]*([-*+]|\d+[.)])[ \t]+/gm, "");
  out = out.replace(/<[^>\n]+>/g, " ");
  out = out.replace(/[*_~]/g, "");
  out = out.replace(/\|/g, ". ");
  out = out.replace(/[ \t]*(\r\n|\r|\n)[ \t]*/g, ". ");
  out = out.replace(/\.(\s*\.)+/g, ".");
  out = out.replace(/\s+/g, " ").replace(/ \./g, ".").trim();
  // A line break after a removed block can leave a lone full stop at either end.
  out = out.replace(/^(\.\s*)+/, "").trim();
  if (out === ".") return "";
  if (out.length > speechLimit) out = `${out.slice(0, speechLimit - 1).trimEnd()}…`;
  return out;
}
