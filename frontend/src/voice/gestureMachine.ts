export const secondTapMs = 280;
export const longPressMs = 520;
export const moveCancelPx = 10;

export type GestureStage = "idle" | "pressing" | "cancelled" | "long-press-complete" | "waiting-for-second-tap";

export interface GesturePointer {
  pointerId: number;
  isPrimary: boolean;
  pointerType: string;
  button: number;
  clientX: number;
  clientY: number;
}

export interface GestureKey {
  key: string;
  shiftKey: boolean;
  repeat: boolean;
}

export interface GestureCallbacks {
  activate(): void;
  openPanel(): void;
}

// Tap activates after the double-tap window; hold or double-tap opens the panel.
export class GestureMachine {
  stage: GestureStage = "idle";
  private pointerId = -1;
  private startX = 0;
  private startY = 0;
  private secondTap = false;
  private releasedAt = 0;
  private tapToken = 0;
  private longPressTimer: ReturnType<typeof setTimeout> | undefined;
  private tapTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly callbacks: GestureCallbacks) {}

  pointerDown(event: GesturePointer): boolean {
    if (!event.isPrimary || (event.pointerType === "mouse" && event.button !== 0)) return false;
    this.secondTap = this.stage === "waiting-for-second-tap" && Date.now() - this.releasedAt <= secondTapMs;
    this.stopTimers();
    this.stage = "pressing";
    this.pointerId = event.pointerId;
    this.startX = event.clientX;
    this.startY = event.clientY;
    this.longPressTimer = setTimeout(() => {
      this.longPressTimer = undefined;
      if (this.stage !== "pressing") return;
      this.stage = "long-press-complete";
      this.callbacks.openPanel();
    }, longPressMs);
    return true;
  }

  pointerMove(event: GesturePointer): void {
    if (this.stage !== "pressing" || event.pointerId !== this.pointerId) return;
    if (Math.hypot(event.clientX - this.startX, event.clientY - this.startY) > moveCancelPx) {
      this.stopTimers();
      this.stage = "cancelled";
    }
  }

  pointerUp(event: GesturePointer): void {
    if (event.pointerId !== this.pointerId) return;
    if (this.stage === "cancelled" || this.stage === "long-press-complete") {
      this.reset();
      return;
    }
    if (this.stage !== "pressing") return;
    this.stopTimers();
    if (this.secondTap) {
      this.reset();
      this.callbacks.openPanel();
      return;
    }
    this.stage = "waiting-for-second-tap";
    this.releasedAt = Date.now();
    const token = ++this.tapToken;
    this.tapTimer = setTimeout(() => {
      this.tapTimer = undefined;
      if (this.stage !== "waiting-for-second-tap" || token !== this.tapToken) return;
      this.reset();
      this.callbacks.activate();
    }, secondTapMs);
  }

  pointerCancel(event: GesturePointer): void {
    if (this.stage === "pressing" && event.pointerId === this.pointerId) this.reset();
  }

  // Double-click and the context menu open the panel at once.
  openNow(): void {
    this.reset();
    this.callbacks.openPanel();
  }

  key(event: GestureKey): boolean {
    if (event.repeat) return false;
    const opens = event.key === "ContextMenu" || (event.shiftKey && (event.key === "F10" || event.key === "Enter" || event.key === " "));
    if (opens) {
      this.openNow();
      return true;
    }
    if (event.key === "Enter" || event.key === " ") {
      this.reset();
      this.callbacks.activate();
      return true;
    }
    return false;
  }

  reset(): void {
    this.stopTimers();
    this.stage = "idle";
    this.pointerId = -1;
    this.secondTap = false;
    this.tapToken += 1;
  }

  private stopTimers(): void {
    if (this.longPressTimer !== undefined) clearTimeout(this.longPressTimer);
    if (this.tapTimer !== undefined) clearTimeout(this.tapTimer);
    this.longPressTimer = undefined;
    this.tapTimer = undefined;
  }
}
