import { cleanTextForSpeech } from "./speechText";

export type SpeakFn = (text: string, signal: AbortSignal) => Promise<void>;

interface QueuedSpeech {
  text: string;
  speak: SpeakFn;
  onError: (error: unknown) => void;
}

// Plays short spoken items one at a time; cancel() drops everything queued or playing.
export class SpeechQueue {
  private items: QueuedSpeech[] = [];
  private generation = 0;
  private current: AbortController | null = null;
  private draining = false;
  private waiters: (() => void)[] = [];

  enqueue(text: string, speak: SpeakFn, onError: (error: unknown) => void): boolean {
    const clean = cleanTextForSpeech(text);
    if (!clean) return false;
    this.items.push({ text: clean, speak, onError });
    void this.drain();
    return true;
  }

  cancel(): void {
    this.items = [];
    this.generation += 1;
    this.current?.abort();
    this.current = null;
    this.release();
  }

  whenIdle(): Promise<void> {
    if (!this.draining && this.items.length === 0) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  private release(): void {
    const waiters = this.waiters;
    this.waiters = [];
    for (const waiter of waiters) waiter();
  }

  private async drain(): Promise<void> {
    if (this.draining) return;
    this.draining = true;
    const generation = this.generation;
    try {
      while (this.items.length > 0 && generation === this.generation) {
        const item = this.items.shift()!;
        const controller = new AbortController();
        this.current = controller;
        try {
          await item.speak(item.text, controller.signal);
        } catch (error) {
          if (!controller.signal.aborted && generation === this.generation) {
            this.items = [];
            item.onError(error);
          }
        }
        if (this.current === controller) this.current = null;
      }
    } finally {
      this.draining = false;
      if (generation !== this.generation && this.items.length > 0) void this.drain();
      else if (this.items.length === 0) this.release();
    }
  }
}
