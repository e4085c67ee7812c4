export type ApprovalDecision = "approve" | "reject" | "uncertain";

const approvePhrases = new Set(["approve", "approved", "yes", "yes approve", "yes do it", "do it", "go ahead", "proceed", "allow it", "confirm", "okay approve", "ok approve"]);
const rejectPhrases = new Set(["reject", "rejected", "no", "nope", "no reject", "do not", "do not do it", "don't", "don't do it", "deny", "deny it", "cancel", "cancel it", "stop"]);

export function normaliseAnswer(text: string): string {
  return text
    .toLowerCase()
    .replace(/[\u2018\u2019]/g, "'")
    .replace(/[^\p{L}\p{N}']+/gu, " ")
    .replace(/\s+/g, " ")
    .trim();
}

export function classifyApprovalAnswer(text: string): ApprovalDecision {
  const answer = normaliseAnswer(text);
  if (answer === "" || answer.split(" ").length > 6) return "uncertain";
  const approve = approvePhrases.has(answer);
  const reject = rejectPhrases.has(answer);
  if (approve === reject) return "uncertain";
  return approve ? "approve" : "reject";
}

// What the tool call is about, short enough to say aloud.
export function approvalPreview(preview: unknown): string {
  if (!preview || typeof preview !== "object") return "";
  const record = preview as Record<string, unknown>;
  let text = "";
  if (typeof record.path === "string" && record.path.trim()) text = record.path;
  else if (typeof record.url === "string" && record.url.trim()) text = `${typeof record.method === "string" && record.method ? record.method : "request"} ${record.url}`;
  else if (typeof record.command === "string" && record.command.trim()) text = record.command;
  return text.replace(/\s+/g, " ").trim().slice(0, 120);
}

// What the core says the prompt reads aloud: it alone decides what a spoken answer covers.
export function spokenApprovalPreview(approval: unknown): string {
  const spoken = approval && typeof approval === "object" ? (approval as Record<string, unknown>).spokenPreview : null;
  if (!spoken || typeof spoken !== "object") return "";
  const text = (spoken as Record<string, unknown>).text;
  return typeof text === "string" ? text : "";
}

export function approvalQuestion(toolName: string, preview: string): string {
  return `Quarn wants to run ${toolName}${preview ? ` for ${preview}` : ""}. Approve or reject?`;
}
