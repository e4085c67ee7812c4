import type { WorkspaceReceipt } from "../shell/workspace";
import { humanizeLabel, statusLabel } from "../shell/primitives/labels";

export interface ProofRow {
  key: string;
  value: string;
}

export interface DrawerContent {
  eyebrow: string;
  title: string;
  subtitle: string;
  rows: { label: string; value: string }[];
  bodyLabel?: string;
  body?: string;
}

// Proof text is key=value lines; a line counts only with text on both sides of its first "=",
// and a repeated key keeps its first value.
export function proofRows(proof: string | null | undefined): ProofRow[] {
  const rows: ProofRow[] = [];
  const seen = new Set<string>();
  for (const raw of (proof ?? "").split(/\r?\n/)) {
    const line = raw.trim();
    const at = line.indexOf("=");
    if (at < 0) continue;
    const key = line.slice(0, at).trim();
    const value = line.slice(at + 1).trim();
    if (!key || !value || seen.has(key)) continue;
    seen.add(key);
    rows.push({ key, value });
  }
  return rows;
}

const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// Short month and day, the year only when it is not this year, then hour and two-digit minute (local time).
export function receiptTime(text: string | null | undefined, now: Date = new Date()): string {
  const value = text ? Date.parse(text) : NaN;
  if (!Number.isFinite(value)) return "Time unavailable";
  const date = new Date(value);
  const year = date.getFullYear() === now.getFullYear() ? "" : `, ${date.getFullYear()}`;
  const minute = String(date.getMinutes()).padStart(2, "0");
  return `${months[date.getMonth()]} ${date.getDate()}${year}, ${date.getHours()}:${minute}`;
}

export function receiptDrawer(receipt: WorkspaceReceipt, now: Date = new Date()): DrawerContent {
  const rows = proofRows(receipt.proof);
  const content: DrawerContent = {
    eyebrow: "Action proof",
    title: humanizeLabel(receipt.action),
    subtitle: statusLabel(receipt.result),
    rows: [
      { label: "Target", value: receipt.target ?? "" },
      { label: "Captured", value: receiptTime(receipt.timestamp, now) },
      { label: "Kind", value: receipt.receiptKind?.trim() ? humanizeLabel(receipt.receiptKind) : "Action" },
      ...rows.map((row) => ({ label: humanizeLabel(row.key), value: row.value })),
    ],
  };
  if (rows.length === 0 && (receipt.proof ?? "").trim()) {
    content.bodyLabel = "Proof";
    content.body = receipt.proof;
  }
  return content;
}
