import { unreadableAnswerText } from "./bridgeTexts";

// The answer of one call as the shell sends it.
export type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

// A call made with {text: true} gets a success's value unread, as its JSON text: {text} where
// the shell hands over a string, {blob} where it hands over bytes, so that a large one can be
// read off this thread. A refusal rejects as ever.
const valueHead = '{"ok":true,"value":';

export function open(text: string, asText: boolean): Envelope {
  if (asText && text.startsWith(valueHead) && text.endsWith("}"))
    return { ok: true, value: { text: text.slice(valueHead.length, -1) } };
  const envelope = JSON.parse(text);
  if (asText && envelope && envelope.ok === true)
    return { ok: true, value: { text: JSON.stringify(envelope.value === undefined ? null : envelope.value) } };
  return envelope;
}

// Slices of a blob share its bytes: only the envelope's ends are read here.
export function openBlob(blob: Blob): Promise<Envelope> {
  return Promise.all([blob.slice(0, valueHead.length).text(), blob.slice(Math.max(0, blob.size - 1)).text()]).then(
    ([head, last]) =>
      head === valueHead && last === "}" && blob.size > valueHead.length
        ? { ok: true as const, value: { blob: blob.slice(valueHead.length, blob.size - 1, "application/json") } }
        : blob.text().then((text) => open(text, true)),
  );
}

export function settle(envelope: Envelope | null | undefined): unknown {
  if (envelope && envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
  if (envelope && envelope.ok === false) return Promise.reject(String(envelope.error));
  return Promise.reject(unreadableAnswerText);
}
