// Process-wide presence of every Pellion conversation, shown by the floating head; many conversations may run at once.
// `waiting`: a message is kept unsent in a tab until the app takes it: nothing is being answered.
export type PresencePhase = "ready" | "thinking" | "working" | "waiting" | "blocked" | "failed";

export interface RuntimeSelection {
  runtimeId: string;
  runtimeLabel: string;
  modelId?: string;
  modelLabel: string;
  // The provider's own model: its turns name none and take the provider's default.
  providerDefault?: boolean;
}

export interface PresenceState {
  phase: PresencePhase;
  detail?: string;
  selection: RuntimeSelection;
}

// The model a turn of the selection names. The provider's own model is named by none: the core
// takes its default then, and checks a named one against the models it offers, which the seat
// (the stored model, "openai/gpt-4.1-mini" on an OpenAI key) need not be among.
export function turnModelId(selection: RuntimeSelection): string | undefined {
  if (selection.runtimeId === "provider" && selection.providerDefault) return undefined;
  return selection.modelId || undefined;
}

export const initialRuntimeSelection: RuntimeSelection = { runtimeId: "provider", runtimeLabel: "Connected provider", modelLabel: "Provider model" };

const blockingWords = /connect|provider|oauth|sign.?in|not installed|not available|queued for resources/i;

export function failurePhase(text: string): "blocked" | "failed" {
  return blockingWords.test(text) ? "blocked" : "failed";
}

export class PellionPresenceStore {
  private conversations = new Map<string, "thinking" | "working" | "waiting">();
  private failure: { phase: "blocked" | "failed"; detail: string } | null = null;
  private selection: RuntimeSelection = { ...initialRuntimeSelection };
  private listeners = new Set<(state: PresenceState) => void>();

  current(): PresenceState {
    const phases = [...this.conversations.values()];
    const selection = { ...this.selection };
    if (phases.includes("working")) return { phase: "working", selection };
    if (phases.includes("thinking")) return { phase: "thinking", selection };
    if (phases.includes("waiting")) return { phase: "waiting", selection };
    if (this.failure) return { phase: this.failure.phase, detail: this.failure.detail, selection };
    return { phase: "ready", selection };
  }

  subscribe(listener: (state: PresenceState) => void): () => void {
    this.listeners.add(listener);
    listener(this.current());
    return () => {
      this.listeners.delete(listener);
    };
  }

  setRuntimeSelection(selection: RuntimeSelection): void {
    this.selection = { ...selection };
    this.notify();
  }

  getRuntimeSelection(): RuntimeSelection {
    return { ...this.selection };
  }

  started(conversationId: string): void {
    this.failure = null;
    this.conversations.set(conversationId, "thinking");
    this.notify();
  }

  // A reply followed here that was asked before (by a page before this one, or another tab):
  // Pellion is at work on it, as far as this page knows, until it ends.
  following(conversationId: string): void {
    if (this.conversations.has(conversationId)) return;
    this.conversations.set(conversationId, "thinking");
    this.notify();
  }

  // Every streamed piece says so: only the first changes anything to tell.
  delta(conversationId: string): void {
    if (this.conversations.get(conversationId) === "working") return;
    this.conversations.set(conversationId, "working");
    this.notify();
  }

  // What the conversation's state says of it (conversationState.ts): at rest it is done here;
  // kept unsent it waits; going again, it is thought on until its first piece comes.
  shown(conversationId: string, presence: "thinking" | "waiting" | null): void {
    const now = this.conversations.get(conversationId);
    if (presence === null) {
      if (now !== undefined) this.finished(conversationId);
      return;
    }
    if (presence === "waiting" && now !== "waiting") {
      this.conversations.set(conversationId, "waiting");
      this.notify();
    } else if (presence === "thinking" && now === "waiting") {
      this.conversations.set(conversationId, "thinking");
      this.notify();
    }
  }

  finished(conversationId: string): void {
    this.conversations.delete(conversationId);
    this.notify();
  }

  failed(conversationId: string, text: string): void {
    this.conversations.delete(conversationId);
    this.failure = { phase: failurePhase(text), detail: text };
    this.notify();
  }

  private notify(): void {
    const state = this.current();
    for (const listener of [...this.listeners]) listener(state);
  }
}

export const pellionPresence = new PellionPresenceStore();
