import { invokeCommand, type InvokeFn } from "../../shell/bridge/commandBridge";
import { newUuid } from "../../shell/primitives/uuid";
import { isInShell } from "../../shell/bridge/ipc";
import type { CoreEvent, UnlistenFn } from "../../shell/bridge/shellEvent";
import { pellionPresence, type PellionPresenceStore } from "../presenceStore";
import { interruptedReply } from "./chatStore";

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  text: string;
  // Milliseconds since the epoch.
  createdAt: number;
  // True only for the assistant reply still streaming.
  pending: boolean;
}

export interface PellionConversationEvent {
  conversationId?: string;
  type?: string;
  delta?: string;
  message?: string;
}

export type ConversationListener = (event: string, handler: (event: CoreEvent<PellionConversationEvent>) => void) => Promise<UnlistenFn>;

export interface ConversationBrainOptions {
  conversationId?: string;
  initialMessages?: ChatMessage[];
  onChange?(messages: ChatMessage[]): void;
  presence?: PellionPresenceStore;
  clock?(): number;
  // Whether the page is going away (it was hidden for good: reloaded, closed or left).
  pageLeft?(): boolean;
}

export const conversationEvent = "pellion://conversation";
export const providerNeededText = "Pellion needs a connected AI provider. Open Settings to connect and verify one.";

let leaving = false;
if (typeof window !== "undefined") {
  window.addEventListener("pagehide", () => (leaving = true));
  window.addEventListener("pageshow", () => (leaving = false));
}
const pageLeaving = () => leaving;

// The browser shell's words for an answer its closed event stream could no longer bring.
const answerLostText = "ORVEL OS browser shell lost this call's answer when its connection closed; try again.";

// A call cut off on its way (the page going away, or ORVEL OS closed under it: the browser's
// fetch then fails with a TypeError, or the stream its answer was to come on closed) got no
// answer; a refusal is the core's own words.
function isCutOff(rejection: unknown, pageLeft: () => boolean): boolean {
  return pageLeft() || rejection instanceof TypeError || rejection === answerLostText;
}

// Outside the shell no core events arrive; the listener then stands for nothing.
export const listenToCore: ConversationListener = async (event, handler) => {
  if (!isInShell()) return () => undefined;
  const { listen } = await import("../../shell/bridge/shellEvent");
  return listen(event, handler);
};

// One conversation with Pellion: sends turns and folds the streamed answer into the pending reply.
export class PellionConversationBrain {
  readonly conversationId: string;
  private messages: ChatMessage[];
  private readonly listeners = new Set<(messages: ChatMessage[]) => void>();
  private readonly presence: PellionPresenceStore;
  private readonly clock: () => number;
  private readonly onChange?: (messages: ChatMessage[]) => void;
  private readonly pageLeft: () => boolean;
  private subscription: Promise<void> | null = null;
  private unlisten: UnlistenFn | null = null;
  private disposed = false;

  constructor(
    private readonly invoke: InvokeFn,
    private readonly listen: ConversationListener,
    options: ConversationBrainOptions = {},
  ) {
    this.conversationId = options.conversationId ?? newUuid();
    this.messages = (options.initialMessages ?? []).map((message) => ({ ...message }));
    this.presence = options.presence ?? pellionPresence;
    this.clock = options.clock ?? Date.now;
    this.onChange = options.onChange;
    this.pageLeft = options.pageLeft ?? pageLeaving;
  }

  snapshot(): ChatMessage[] {
    return this.messages.map((message) => ({ ...message }));
  }

  subscribe(listener: (messages: ChatMessage[]) => void): () => void {
    this.ensureSubscription();
    this.listeners.add(listener);
    listener(this.snapshot());
    return () => {
      this.listeners.delete(listener);
    };
  }

  async send(text: string): Promise<void> {
    const content = text.trim();
    if (!content || this.disposed) return;
    const subscribed = this.ensureSubscription();
    const now = this.clock();
    const placeholder: ChatMessage = { id: newUuid(), role: "assistant", text: "", createdAt: now, pending: true };
    this.messages = [...this.messages, { id: newUuid(), role: "user", text: content, createdAt: now, pending: false }, placeholder];
    await this.runTurn(placeholder, subscribed);
  }

  // Asks again for the last reply (one that was refused), in place of it, with the same conversation.
  async retry(replyId: string): Promise<void> {
    const last = this.messages[this.messages.length - 1];
    if (this.disposed || !last || last.id !== replyId || last.role !== "assistant" || last.pending) return;
    const subscribed = this.ensureSubscription();
    const placeholder: ChatMessage = { id: newUuid(), role: "assistant", text: "", createdAt: this.clock(), pending: true };
    this.messages = [...this.messages.slice(0, -1), placeholder];
    await this.runTurn(placeholder, subscribed);
  }

  private async runTurn(placeholder: ChatMessage, subscribed: Promise<void>): Promise<void> {
    this.publish();
    this.presence.started(this.conversationId);
    const selection = this.presence.getRuntimeSelection();
    const turn = this.messages.filter((message) => !message.pending).map((message) => ({ role: message.role, content: message.text }));
    // The answer streams as events, so the listener must be in place before the turn starts.
    await subscribed;
    try {
      await this.invoke("pellion_native_turn", {
        conversationId: this.conversationId,
        messages: turn,
        runtimeId: selection.runtimeId,
        ...(selection.modelId ? { modelId: selection.modelId } : {}),
      });
    } catch (rejection) {
      // An error event may already have ended the reply with the core's own words; those stay.
      if (!this.messages.some((message) => message.id === placeholder.id && message.pending)) return;
      // What was shown stays, ended as a page opened afterwards reads it; the core was not asked to refuse.
      if (isCutOff(rejection, this.pageLeft)) {
        this.presence.finished(this.conversationId);
        this.updateMessage(placeholder.id, (message) => ({ text: interruptedReply(message.text), pending: false }));
        return;
      }
      this.presence.failed(this.conversationId, providerNeededText);
      this.updateMessage(placeholder.id, () => ({ text: providerNeededText, pending: false }));
    }
  }

  // Takes the messages as the session now holds them (another tab wrote some); a reply streaming
  // here is among them as it stands.
  adopt(messages: ChatMessage[]): void {
    if (this.disposed) return;
    this.messages = messages.map((message) => ({ ...message }));
    this.publish();
  }

  // Drops the event subscription; a dropped brain takes no more turns or events.
  dispose(): void {
    this.disposed = true;
    this.listeners.clear();
    this.unlisten?.();
    this.unlisten = null;
  }

  private ensureSubscription(): Promise<void> {
    if (!this.subscription) {
      this.subscription = this.listen(conversationEvent, (event) => this.handle(event.payload)).then(
        (unlisten) => {
          if (this.disposed) unlisten();
          else this.unlisten = unlisten;
        },
        () => undefined,
      );
    }
    return this.subscription;
  }

  private handle(payload: PellionConversationEvent | null | undefined): void {
    if (this.disposed || !payload || payload.conversationId !== this.conversationId) return;
    switch (payload.type) {
      case "started":
        this.presence.started(this.conversationId);
        break;
      case "delta": {
        const delta = typeof payload.delta === "string" ? payload.delta : "";
        if (!delta) return;
        this.presence.delta(this.conversationId);
        this.updatePending((message) => ({ text: message.text + delta }));
        break;
      }
      case "finished":
        this.presence.finished(this.conversationId);
        this.updatePending(() => ({ pending: false }));
        break;
      case "error": {
        const text = typeof payload.message === "string" && payload.message ? payload.message : providerNeededText;
        this.presence.failed(this.conversationId, text);
        this.updatePending(() => ({ text, pending: false }));
        break;
      }
    }
  }

  private updatePending(change: (message: ChatMessage) => Partial<ChatMessage>): void {
    for (let index = this.messages.length - 1; index >= 0; index -= 1) {
      const message = this.messages[index];
      if (message.role === "assistant" && message.pending) {
        this.updateMessage(message.id, change);
        return;
      }
    }
  }

  private updateMessage(id: string, change: (message: ChatMessage) => Partial<ChatMessage>): void {
    this.messages = this.messages.map((message) => (message.id === id ? { ...message, ...change(message) } : message));
    this.publish();
  }

  private publish(): void {
    this.onChange?.(this.snapshot());
    for (const listener of [...this.listeners]) listener(this.snapshot());
  }
}

let sharedBrain: PellionConversationBrain | null = null;

// The one brain behind every embedded follow-up chat, made on first use and kept for the page's life.
export function sharedPellionBrain(): PellionConversationBrain {
  sharedBrain ??= new PellionConversationBrain(invokeCommand, listenToCore);
  return sharedBrain;
}
