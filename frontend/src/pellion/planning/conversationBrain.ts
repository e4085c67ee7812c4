import { invokeCommand, type InvokeFn } from "../../shell/bridge/commandBridge";
import { newUuid } from "../../shell/primitives/uuid";
import { isCallCutOff, isInShell, pageDeadline, shellIpc } from "../../shell/bridge/ipc";
import { currentShellSession, notSentDeletedLine, notSentOtherAccountLine, restartedLine, sayNotSent, subscribe as subscribeShellSession } from "../../shell/bridge/shellSession";
import { shownAccountReference } from "../../shell/workspace";
import { notMadeAnotherAccountLine, notMadeNoAccountLine } from "../../account/shownAccount";
import type { CoreEvent, UnlistenFn } from "../../shell/bridge/shellEvent";
import { pellionPresence, turnModelId, type PellionPresenceStore, type RuntimeSelection } from "../presenceStore";
import { conversationLines, conversationStateOf } from "./conversationState";
import { cutOffWhyOf, evictedText, expiredText, interruptedText, providerNeededText, turnHistory, thisTab, unansweredText, unsentReplyText, type ChatMessage } from "./chatMessage";

export interface PellionConversationEvent {
  conversationId?: string;
  type?: string;
  delta?: string;
  message?: string;
  turnId?: string;
  // The event's number within its turn, from 1.
  seq?: number;
}

// A turn's answer as the core kept it (`pellion_native_turn_answer`), or what became of it: its
// time after the end ran out, newer answers took its room, or the core never had it (it started since).
export interface KeptTurnAnswer {
  status?: "running" | "finished" | "error" | "expired" | "evicted" | "unknown";
  text?: string;
  whole?: boolean;
  message?: string;
  seq?: number;
}

// What this page has of one turn, from its events and what it collected of the core.
interface TurnFollow {
  text: string;
  // The number of the last event the text holds.
  seq: number;
  // Events heard ahead of one still missing, by number.
  ahead: Map<number, PellionConversationEvent>;
  end: null | TurnEnd;
  // The kept text was cut short by the core's bound: the reply is not whole whatever follows.
  short: boolean;
  // The text was replaced by a second asking's answer: it may be shorter than what was shown.
  replaced?: boolean;
  collecting: boolean;
  // The turn's call, asked here, was answered.
  answered: boolean;
  // The page looks after it while it runs unheard of.
  watched: boolean;
  // Askings in a row whose answer was lost on its way.
  unreachable: number;
  // When this page last heard of the turn, an event or an answer of the core.
  heardAt: number;
  // When its text last grew (or the turn began).
  grewAt: number;
}

// How a turn ended here: with a text of its own (`refused`: a refusal, not an answer), or cut
// off, `why` saying what became of it should nothing of it have come.
type TurnEnd = { text: string; refused?: true } | { cutOff: true; why: string };

// The ended turns a brain remembers, so a late copy of a reply from storage does not start them again.
const endedTurnsKept = 32;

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
export { providerNeededText };

let leaving = false;
if (typeof window !== "undefined") {
  window.addEventListener("pagehide", () => (leaving = true));
  window.addEventListener("pageshow", () => (leaving = false));
}
const pageLeaving = () => leaving;

// The core refuses a turn of an account other than the one signed in, as any request of one.
function notSentLineOf(rejection: unknown): string | undefined {
  if (rejection === notSentDeletedLine || rejection === notSentOtherAccountLine) return rejection;
  if (rejection === notMadeAnotherAccountLine) return notSentOtherAccountLine;
  if (rejection === notMadeNoAccountLine) return rejection;
  if (typeof rejection === "string" && rejection.startsWith("account_authority_denied:")) return notSentOtherAccountLine;
  return undefined;
}

// The shell's refusal of a call whose answer its closed event stream could no longer bring.
function isLostAnswer(rejection: unknown): boolean {
  return typeof rejection === "string" && rejection === shellIpc()?.lostAnswerText;
}

// A call cut off on its way (the page going away, or ORVEL OS closed under it) got no answer.
function isCutOff(rejection: unknown, pageLeft: () => boolean): boolean {
  return pageLeft() || isCallCutOff(rejection);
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
  private subscribed = false;
  private unlisten: UnlistenFn | null = null;
  private disposed = false;
  // Why the brain ended: its conversation deleted, or its account left the page.
  private endedBy: "deleted" | "account" | null = null;
  // Turns this brain asked for, and those of them whose call has not settled.
  private readonly askedTurns = new Set<string>();
  private readonly callsOut = new Set<string>();
  private readonly turns = new Map<string, TurnFollow>();
  // When an event of the conversation last came.
  private heardAt = 0;
  // The sends waiting for their turn's reply to end, by turn.
  private readonly replyEnds = new Map<string, () => void>();
  // The turns asked here that waited in this page for ORVEL OS, each with the let-go of the lock
  // that tells other tabs this page still keeps it.
  private readonly heldTurns = new Map<string, () => void>();
  // The turns another tab keeps unsent whose lock this brain waits for.
  private readonly awaitedHolders = new Set<string>();
  private unwatchAway: (() => void) | null = null;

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

  // The turns this brain asked for whose reply still streams.
  turnsAskedHere(): string[] {
    const pending = new Set(this.messages.filter((message) => message.pending && message.turnId).map((message) => message.turnId!));
    for (const turnId of this.askedTurns) if (!pending.has(turnId)) this.askedTurns.delete(turnId);
    return [...this.askedTurns];
  }

  // The turns whose reply still streams and that this brain asked for or hears (its events or
  // the core's kept answer reach it): it ends them itself.
  turnsHeldHere(): string[] {
    const hearing = this.messages.filter((message) => {
      const follow = message.pending && message.turnId ? this.turns.get(message.turnId) : undefined;
      return follow !== undefined && !follow.end && follow.seq > 0;
    });
    return [...new Set([...this.turnsAskedHere(), ...hearing.map((message) => message.turnId!)])];
  }

  // Whether a reply streams here (asked in this tab or another): no turn is offered until it ends.
  isAnswering(): boolean {
    return this.messages.some((message) => message.pending);
  }

  // Whether the text was taken: a closed conversation takes nothing, and the composer keeps it.
  async send(text: string): Promise<boolean> {
    const content = text.trim();
    if (!content || this.disposed) return false;
    const subscribed = this.ensureSubscription();
    const now = this.clock();
    const placeholder: ChatMessage = { id: newUuid(), role: "assistant", text: "", createdAt: now, pending: true, turnId: newUuid() };
    this.messages = [...this.messages, { id: newUuid(), role: "user", text: content, createdAt: now, pending: false }, placeholder];
    await this.runTurn(placeholder, subscribed);
    return true;
  }

  // Asks again for the last reply (one that was refused), in place of it, with the same conversation.
  async retry(replyId: string): Promise<void> {
    const last = this.messages[this.messages.length - 1];
    if (this.disposed || !last || last.id !== replyId || last.role !== "assistant" || last.pending) return;
    const subscribed = this.ensureSubscription();
    const placeholder: ChatMessage = { id: newUuid(), role: "assistant", text: "", createdAt: this.clock(), pending: true, turnId: newUuid() };
    this.messages = [...this.messages.slice(0, -1), placeholder];
    await this.runTurn(placeholder, subscribed);
  }

  private async runTurn(placeholder: ChatMessage, subscribed: Promise<void>): Promise<void> {
    const turnId = placeholder.turnId!;
    this.askedTurns.add(turnId);
    this.callsOut.add(turnId);
    this.turns.set(turnId, newFollow(this.clock()));
    this.publish();
    this.presence.started(this.conversationId);
    const selection = this.presence.getRuntimeSelection();
    // The turn is the account's that the page showed when it was asked: the core makes it under no other.
    const accountRef = shownAccountReference();
    // A reply cut off goes into the history marked so, not as if whole; a refusal not at all.
    const turn = turnHistory(this.messages);
    // The answer streams as events, so the listener must be in place before the turn starts.
    await subscribed;
    this.watch(turnId);
    // The turn is over for the user once its reply ends here, whether or not its call has been
    // answered yet (that answer can come late, or never, on a stream that ended unnoticed).
    const replyEnded = new Promise<void>((resolve) => this.replyEnds.set(turnId, resolve));
    await Promise.race([this.callTurn(turnId, turn, selection, accountRef), replyEnded]);
    this.replyEnds.delete(turnId);
  }

  private async callTurn(turnId: string, turn: { role: string; content: string }[], selection: RuntimeSelection, accountRef: string | null): Promise<void> {
    const modelId = turnModelId(selection);
    try {
      await this.invoke(
        "pellion_native_turn",
        {
          conversationId: this.conversationId,
          messages: turn,
          runtimeId: selection.runtimeId,
          ...(modelId ? { modelId } : {}),
          turnId,
          ...(accountRef ? { accountRef } : {}),
        },
        {
          // Kept while the app was away, a turn whose conversation or account has left this page since is not sent.
          notSentBecause: () => (this.endedBy === "deleted" ? notSentDeletedLine : this.endedBy === "account" ? notSentOtherAccountLine : undefined),
          onHeld: (held) => this.turnHeld(turnId, held),
        },
      );
      this.letHeldGo(turnId);
      this.callsOut.delete(turnId);
      this.followOf(turnId).answered = true;
      // The turn ended; whatever of it never came here (its end included) is collected from the core.
      if (this.isPendingTurn(turnId) && !this.disposed) this.collect(turnId, { untilEnded: true });
    } catch (rejection) {
      this.letHeldGo(turnId);
      this.callsOut.delete(turnId);
      // Not made under the account or for the conversation it was asked for: the page says so, and
      // the reply says so where the conversation is still shown.
      const notSent = notSentLineOf(rejection);
      if (notSent) {
        sayNotSent(notSent);
        if (this.isPendingTurn(turnId) && !this.disposed) this.endTurn(turnId, { text: notSent, refused: true });
        return;
      }
      // An error event may already have ended the reply with the core's own words; those stay. A
      // dropped brain (its account signed out) leaves the reply as stored, for its next page.
      if (!this.isPendingTurn(turnId) || this.disposed) return;
      // The page going away leaves the reply pending as stored: the page that opens next collects the rest.
      if (this.pageLeft()) return;
      // The call's connection was cut, not the turn: the core goes on and keeps what it streams.
      if (isCutOff(rejection, this.pageLeft)) {
        this.collect(turnId, { untilEnded: true });
        return;
      }
      // The refusal says what became of it in its own words (the shell's for the restarted app, the core's
      // for a failed turn); only a refusal without words is taken for want of a provider.
      const text = typeof rejection === "string" && rejection.trim() ? rejection.trim() : providerNeededText;
      this.presence.failed(this.conversationId, text);
      this.endTurn(turnId, { text, refused: true });
    }
  }

  // The turn waits in this page for ORVEL OS, not sent (`held`), or goes after all. Its reply says
  // which, and a lock held meanwhile tells the other tabs this page keeps it: the browser lets it
  // go with the page, and a tab that then finds it unsent knows it never will be.
  private turnHeld(turnId: string, held: boolean): void {
    if (held) {
      if (this.heldTurns.has(turnId)) return;
      let release = () => undefined as void;
      const until = new Promise<void>((resolve) => (release = resolve));
      this.heldTurns.set(turnId, () => release());
      holdLock(heldTurnLock(turnId), until, () => {
        if (this.heldTurns.has(turnId)) this.markHeld(turnId, true);
      });
      return;
    }
    if (!this.heldTurns.has(turnId)) return;
    this.markHeld(turnId, false);
  }

  // The lock is kept until the turn's call settles: a tab that takes it after finds the reply
  // as this page ended it, or asks the core.
  private letHeldGo(turnId: string): void {
    const release = this.heldTurns.get(turnId);
    if (!release) return;
    this.heldTurns.delete(turnId);
    if (this.isPendingTurn(turnId)) this.markHeld(turnId, false);
    release();
  }

  private markHeld(turnId: string, held: boolean): void {
    const shown = this.messages.find((message) => message.role === "assistant" && message.turnId === turnId && message.pending);
    if (!shown || Boolean(shown.held) === held) return;
    const follow = this.followOf(turnId);
    follow.heardAt = follow.grewAt = this.clock();
    // Sent now, the reply begins now: another tab gives it its time to reach the core from here.
    this.updateMessage(shown.id, () =>
      held ? { held: true, heldBy: thisTab, heldElsewhere: currentShellSession().awayElsewhere || undefined } : { held: undefined, heldBy: undefined, heldElsewhere: undefined, createdAt: this.clock() },
    );
    this.watchAwayWhileHolding();
  }

  // While this page keeps turns, whether the app has answered at this address for a long while
  // goes into them as stored: the other tabs say of them what this one says.
  // The corner says of this conversation what its one state says, as the box and its lines do.
  private showPresence(): void {
    if (this.disposed) return;
    this.presence.shown(this.conversationId, conversationLines(conversationStateOf(this.messages, currentShellSession())).presence);
  }

  private watchAwayWhileHolding(): void {
    const holding = this.messages.some((message) => message.pending && message.held && message.heldBy === thisTab);
    if (!holding) {
      this.unwatchAway?.();
      this.unwatchAway = null;
      return;
    }
    if (this.unwatchAway) return;
    this.unwatchAway = subscribeShellSession(() => {
      const elsewhere = currentShellSession().awayElsewhere || undefined;
      for (const message of this.messages)
        if (message.pending && message.held && message.heldBy === thisTab && message.heldElsewhere !== elsewhere) this.updateMessage(message.id, () => ({ heldElsewhere: elsewhere }));
      this.showPresence();
      this.watchAwayWhileHolding();
    });
  }

  // A reply another tab keeps unsent is waited on until that tab lets its lock go; it then
  // either went (the core has it) or never will.
  private awaitHolder(turnId: string): void {
    if (this.awaitedHolders.has(turnId) || this.disposed) return;
    this.awaitedHolders.add(turnId);
    holdLock(heldTurnLock(turnId), resolvedLock, () => {
      this.awaitedHolders.delete(turnId);
      const shown = this.messages.find((message) => message.role === "assistant" && message.turnId === turnId && message.pending);
      if (this.disposed || !shown) return;
      if (!shown.held) {
        this.followOthers();
        return;
      }
      this.invoke<KeptTurnAnswer | null>("pellion_native_turn_answer", { conversationId: this.conversationId, turnId }).then(
        (answer) => this.heldTurnFound(turnId, answer ?? {}),
        () => this.heldTurnFound(turnId, {}),
      );
    });
  }

  private heldTurnFound(turnId: string, answer: KeptTurnAnswer): void {
    const shown = this.messages.find((message) => message.role === "assistant" && message.turnId === turnId && message.pending);
    if (this.disposed || !shown) return;
    if (answer.status === "running" || answer.status === "finished" || answer.status === "error") {
      this.updateMessage(shown.id, () => ({ held: undefined }));
      this.followOthers();
      return;
    }
    if (!shown.held) return;
    this.followOf(turnId).end = { text: unsentReplyText, refused: true };
    this.forgetEndedTurns();
    this.updateMessage(shown.id, () => ({ text: unsentReplyText, pending: false, held: undefined, stalled: undefined, refused: true, unsent: true }));
  }

  // While a turn runs and nothing of it is heard for a while, the core is asked how it stands:
  // the stream its events come on can end without the page noticing, and then so may the
  // answer of its call.
  private watch(turnId: string): void {
    const watched = this.followOf(turnId);
    if (watched.watched) return;
    watched.watched = true;
    const look = () => {
      const follow = this.turns.get(turnId);
      if (this.disposed || !follow || follow.end || !this.isPendingTurn(turnId)) {
        if (follow) follow.watched = false;
        return;
      }
      // A reply kept unsent has nothing to be had of the core yet.
      if (this.isHeldTurn(turnId)) follow.heardAt = follow.grewAt = this.clock();
      else if (this.isQuiet(follow)) this.collect(turnId);
      this.showStalled(turnId, follow);
      setTimeout(look, quietTurnMs());
    };
    setTimeout(look, quietTurnMs());
  }

  // Says so on the reply while nothing of it comes for a while, and no more once something does.
  private showStalled(turnId: string, follow: TurnFollow): void {
    const stalled = !follow.end && this.clock() - follow.grewAt >= stalledReplyMs();
    const shown = this.messages.find((message) => message.role === "assistant" && message.turnId === turnId && message.pending);
    if (shown && Boolean(shown.stalled) !== stalled) this.updateMessage(shown.id, () => ({ stalled: stalled || undefined }));
  }

  // Asks the core to stop the replies streaming here: each ends with what came, marked as stopped.
  async stop(): Promise<void> {
    const turns = this.messages.filter((message) => message.pending && message.turnId).map((message) => message.turnId!);
    await Promise.all(
      turns.map((turnId) =>
        this.invoke("pellion_native_turn_stop", { conversationId: this.conversationId, turnId }).then(
          () => this.collect(turnId),
          () => undefined,
        ),
      ),
    );
  }

  // Nothing was heard of the turn for a while, nor any event of the conversation.
  private isQuiet(follow: TurnFollow): boolean {
    return this.clock() - Math.max(follow.heardAt, this.heardAt) >= quietTurnMs();
  }

  // A reply another tab just made: its turn may not have reached the core yet.
  private isYoungOthers(turnId: string): boolean {
    const shown = this.messages.find((message) => message.role === "assistant" && message.turnId === turnId);
    return shown !== undefined && !this.askedTurns.has(turnId) && this.clock() - shown.createdAt < unknownTurnGraceMs();
  }

  private isHeldTurn(turnId: string): boolean {
    return this.messages.some((message) => message.turnId === turnId && message.pending && message.held);
  }

  private isPendingTurn(turnId: string): boolean {
    return this.messages.some((message) => message.turnId === turnId && message.pending);
  }

  // Asks the core for what it kept of the turn, and takes it in where it holds more than this page
  // has; `untilEnded` asks again while the turn runs (its events may not reach this page).
  private collect(turnId: string, { untilEnded = false } = {}): void {
    const follow = this.followOf(turnId);
    if (follow.collecting || follow.end || this.disposed || this.isHeldTurn(turnId)) return;
    follow.collecting = true;
    const ask = async () => {
      await this.subscription;
      return this.invoke<KeptTurnAnswer | null>("pellion_native_turn_answer", { conversationId: this.conversationId, turnId });
    };
    ask().then(
      (answer) => {
        follow.collecting = false;
        follow.unreachable = 0;
        if (this.disposed || follow.end) return;
        this.takeKept(turnId, follow, answer ?? {});
        if (untilEnded && !follow.end && !this.callsOut.has(turnId)) setTimeout(() => this.collect(turnId, { untilEnded }), collectAgainMs);
      },
      (rejection) => {
        follow.collecting = false;
        if (this.disposed || follow.end || this.pageLeft()) return;
        // The call's own end follows; a reply kept unsent is waited on otherwise.
        if (this.callsOut.has(turnId) || this.isHeldTurn(turnId)) return;
        // The answer of the asking was lost on its way, or the core refused it: it is asked a few
        // times more. A core that keeps no turns refuses every asking, and the events of a turn
        // whose call it answered may still bring its end: the watch asks again for that one.
        const cutOff = isCutOff(rejection, this.pageLeft);
        // Another tab's young reply may be one that tab keeps for ORVEL OS's return, not yet said so.
        if (cutOff && this.isYoungOthers(turnId)) {
          setTimeout(() => this.collect(turnId, { untilEnded }), collectAgainMs);
          return;
        }
        if ((!cutOff || isLostAnswer(rejection)) && (follow.unreachable += 1) < collectTries) {
          if (cutOff || !follow.answered) setTimeout(() => this.collect(turnId, { untilEnded }), collectAgainMs);
          return;
        }
        // Nothing can be had of it: what came stays, marked as cut off. ORVEL OS out of reach, or
        // an answer lost with it, closed; a refusal says nothing of why.
        this.endTurn(turnId, { cutOff: true, why: cutOff ? interruptedText : unansweredText });
      },
    );
  }

  private takeKept(turnId: string, follow: TurnFollow, answer: KeptTurnAnswer): void {
    if (answer.status === "expired" || answer.status === "evicted") {
      this.endTurn(turnId, { cutOff: true, why: answer.status === "expired" ? expiredText : evictedText });
      return;
    }
    const seq = typeof answer.seq === "number" ? answer.seq : 0;
    if (answer.status === "running" || answer.status === "finished" || answer.status === "error") {
      follow.heardAt = this.clock();
      if (seq > follow.seq) {
        const text = typeof answer.text === "string" ? answer.text : "";
        if (text !== follow.text) follow.grewAt = this.clock();
        follow.text = text;
        follow.seq = seq;
        follow.short ||= answer.whole === false;
      }
      if (answer.status === "finished") {
        this.presence.finished(this.conversationId);
        // A reply the core ended cut off says why in its message.
        const why = typeof answer.message === "string" && answer.message ? answer.message : interruptedText;
        this.endTurn(turnId, follow.short || answer.whole === false ? { cutOff: true, why } : { text: follow.text });
        return;
      }
      if (answer.status === "error") {
        const text = typeof answer.message === "string" && answer.message ? answer.message : providerNeededText;
        this.presence.failed(this.conversationId, text);
        this.endTurn(turnId, { text, refused: true });
        return;
      }
      this.drainAhead(follow);
      this.showTurn(turnId);
      return;
    }
    // The core never held such a turn: it started since (or the turn's call has not reached it yet).
    if (this.callsOut.has(turnId)) return;
    // Another tab shows its reply before its call reaches the core: a young reply is asked
    // about again before it counts as cut off, and its events fill it meanwhile.
    if (this.isYoungOthers(turnId)) {
      setTimeout(() => this.collect(turnId), collectAgainMs);
      return;
    }
    this.endTurn(turnId, { cutOff: true, why: interruptedText });
  }

  // Ends the turn's reply: with a text of its own, or with what came, marked as cut off.
  private endTurn(turnId: string, end: TurnEnd): void {
    const follow = this.followOf(turnId);
    follow.end = end;
    follow.ahead.clear();
    if ("cutOff" in end) this.presence.finished(this.conversationId);
    this.forgetEndedTurns();
    this.showTurn(turnId);
  }

  private forgetEndedTurns(): void {
    const ended = [...this.turns].filter(([, follow]) => follow.end);
    for (const [turnId] of ended.slice(0, Math.max(0, ended.length - endedTurnsKept))) this.turns.delete(turnId);
  }

  // The reply of the turn as this page now has it; one ended here already stays as it is.
  private showTurn(turnId: string): void {
    const follow = this.turns.get(turnId);
    const shown = this.messages.find((message) => message.role === "assistant" && message.turnId === turnId);
    if (!follow || !shown || !shown.pending) return;
    // What came of the turn before this page heard of it is in the stored text; a replaced text is the
    // turn's own whatever its length.
    const text = follow.seq > 0 && (follow.text.length >= shown.text.length || follow.replaced) ? follow.text : shown.text;
    if (!follow.end) {
      if (text !== shown.text) this.updateMessage(shown.id, () => ({ text, ...(shown.stalled ? { stalled: undefined } : {}) }));
      return;
    }
    if ("cutOff" in follow.end) {
      const why = follow.end.why;
      const cutOffWhy = cutOffWhyOf(why);
      const because = cutOffWhy ? { cutOffWhy } : {};
      this.updateMessage(shown.id, () =>
        text ? { text, pending: false, stalled: undefined, held: undefined, cutOff: true, ...because } : { text: why, pending: false, stalled: undefined, held: undefined, lost: true },
      );
    } else {
      const end = follow.end;
      this.updateMessage(shown.id, () => ({ text: end.text, pending: false, stalled: undefined, held: undefined, ...(end.refused ? { refused: true } : follow.short ? { cutOff: true } : {}) }));
    }
  }

  private followOf(turnId: string): TurnFollow {
    let follow = this.turns.get(turnId);
    if (!follow) {
      follow = newFollow(this.clock());
      this.turns.set(turnId, follow);
    }
    return follow;
  }

  // Replies left pending by a page before this one, or streaming in another tab: each is followed
  // from what the core kept of it.
  private followOthers(): void {
    if (!this.subscribed || this.disposed) return;
    for (const message of this.messages) {
      if (message.role !== "assistant" || !message.pending || !message.turnId || this.askedTurns.has(message.turnId)) continue;
      if (message.held) {
        this.awaitHolder(message.turnId);
        continue;
      }
      const follow = this.turns.get(message.turnId);
      if (!follow?.end) {
        this.presence.following(this.conversationId);
        this.showPresence();
        this.watch(message.turnId);
      }
      if (follow?.end) this.showTurn(message.turnId);
      else if (!follow || follow.seq === 0) this.collect(message.turnId);
      else this.showTurn(message.turnId);
    }
  }

  // Makes sure the brain listens, and follows every reply it shows as pending.
  follow(): void {
    void this.ensureSubscription();
    this.followOthers();
  }

  // Takes the messages as the session now holds them (another tab wrote some); a reply streaming
  // here is among them as it stands.
  adopt(messages: ChatMessage[]): void {
    if (this.disposed) return;
    this.messages = messages.map((message) => ({ ...message }));
    this.publish();
    for (const message of this.messages) {
      if (!message.turnId || message.role !== "assistant") continue;
      const follow = this.turns.get(message.turnId);
      if (!follow) continue;
      // A pending reply among them: the turn's events, heard already or still to come, fill it.
      if (message.pending) this.showTurn(message.turnId);
      // Another tab ended a reply followed here (one asked here only when that tab has it whole):
      // it stands as that tab ended it.
      else if (!follow.end) {
        follow.end = message.cutOff || message.lost ? { cutOff: true, why: message.text } : message.refused ? { text: message.text, refused: true } : { text: message.text };
        follow.ahead.clear();
        this.presence.finished(this.conversationId);
      }
    }
    this.followOthers();
  }

  // Drops the event subscription; a dropped brain takes no more turns or events, and what it
  // showed as running no longer counts as Pellion working.
  // `deleted`: its conversation was deleted; otherwise its account left the page.
  dispose(deleted = false): void {
    if (this.disposed) return;
    this.disposed = true;
    this.endedBy = deleted ? "deleted" : "account";
    this.unwatchAway?.();
    this.unwatchAway = null;
    if (this.isAnswering()) this.presence.finished(this.conversationId);
    for (const ended of this.replyEnds.values()) ended();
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
          this.subscribed = true;
          this.followOthers();
        },
        () => undefined,
      );
    }
    return this.subscription;
  }

  private handle(payload: PellionConversationEvent | null | undefined): void {
    if (this.disposed || !payload || payload.conversationId !== this.conversationId) return;
    this.heardAt = this.clock();
    if (typeof payload.turnId === "string" && payload.turnId) {
      this.handleTurnEvent(payload.turnId, payload);
      return;
    }
    // An event without a turn id: the last pending reply is the one it belongs to.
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
      case "replaced": {
        const text = typeof payload.delta === "string" ? payload.delta : "";
        this.updatePending(() => ({ text }));
        break;
      }
      case "cut_off": {
        const why = typeof payload.message === "string" ? payload.message : "";
        const cutOffWhy = cutOffWhyOf(why);
        this.presence.finished(this.conversationId);
        this.updatePending((message) => (message.text ? { pending: false, cutOff: true, ...(cutOffWhy ? { cutOffWhy } : {}) } : { text: why || interruptedText, pending: false, lost: true }));
        break;
      }
      case "error": {
        const text = errorEventText(payload);
        this.presence.failed(this.conversationId, text);
        this.updatePending(() => ({ text, pending: false, refused: true }));
        break;
      }
    }
  }

  // An event reaches the reply of its own turn only, in the order the core numbered them: one
  // heard ahead of a missing one waits, and the missing part is collected from the core.
  private handleTurnEvent(turnId: string, payload: PellionConversationEvent): void {
    const follow = this.followOf(turnId);
    if (follow.end) return;
    follow.heardAt = this.clock();
    if (typeof payload.seq === "number") {
      if (payload.seq <= follow.seq) return;
      if (payload.seq > follow.seq + 1) {
        follow.ahead.set(payload.seq, payload);
        this.collect(turnId);
        return;
      }
    }
    this.applyTurnEvent(follow, payload);
    this.drainAhead(follow);
    this.showTurn(turnId);
  }

  // Applies the events heard ahead that now follow on from what the page has.
  private drainAhead(follow: TurnFollow): void {
    for (const seq of [...follow.ahead.keys()]) if (seq <= follow.seq) follow.ahead.delete(seq);
    for (let next = follow.ahead.get(follow.seq + 1); next && !follow.end; next = follow.ahead.get(follow.seq + 1)) {
      follow.ahead.delete(follow.seq + 1);
      this.applyTurnEvent(follow, next);
    }
  }

  private applyTurnEvent(follow: TurnFollow, payload: PellionConversationEvent): void {
    follow.seq = typeof payload.seq === "number" ? payload.seq : follow.seq + 1;
    switch (payload.type) {
      case "started":
        this.presence.started(this.conversationId);
        break;
      case "delta": {
        const delta = typeof payload.delta === "string" ? payload.delta : "";
        if (!delta) return;
        this.presence.delta(this.conversationId);
        follow.text += delta;
        follow.grewAt = this.clock();
        break;
      }
      // A second asking answered otherwise than the stream had begun: its answer takes the place of what came.
      case "replaced": {
        this.presence.delta(this.conversationId);
        follow.text = typeof payload.delta === "string" ? payload.delta : "";
        follow.grewAt = this.clock();
        follow.replaced = true;
        break;
      }
      case "finished":
        this.presence.finished(this.conversationId);
        follow.end = follow.short ? { cutOff: true, why: interruptedText } : { text: follow.text };
        this.forgetEndedTurns();
        break;
      // The core ended the reply short of its end: what came stays, marked with why.
      case "cut_off":
        this.presence.finished(this.conversationId);
        follow.end = { cutOff: true, why: typeof payload.message === "string" && payload.message ? payload.message : interruptedText };
        this.forgetEndedTurns();
        break;
      case "error": {
        const text = errorEventText(payload);
        this.presence.failed(this.conversationId, text);
        follow.end = { text, refused: true };
        this.forgetEndedTurns();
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
    for (const [turnId, ended] of this.replyEnds) if (!this.isPendingTurn(turnId)) ended();
    this.showPresence();
    this.onChange?.(this.snapshot());
    for (const listener of [...this.listeners]) listener(this.snapshot());
  }
}

const heldTurnLock = (turnId: string) => `orvel.pellion.held-turn:${turnId}`;

// Runs `held` once the lock is this page's, and keeps it until `until` settles. Without locks
// (an older web view) no tab can tell another left: a reply kept unsent then stays so.
function holdLock(name: string, until: Promise<void>, held: () => void): void {
  const locks = typeof navigator !== "undefined" ? navigator.locks : undefined;
  if (!locks) {
    if (until !== resolvedLock) held();
    return;
  }
  void locks
    .request(name, () => {
      held();
      return until;
    })
    .catch(() => undefined);
}
const resolvedLock = Promise.resolve();

function newFollow(now: number): TurnFollow {
  return { text: "", seq: 0, ahead: new Map(), end: null, short: false, collecting: false, heardAt: now, grewAt: now, answered: false, watched: false, unreachable: 0 };
}

function errorEventText(payload: PellionConversationEvent): string {
  return typeof payload.message === "string" && payload.message ? payload.message : providerNeededText;
}

// How long a page whose call lost its connection waits before asking the core again for the turn.
const collectAgainMs = 1000;
// How often an asking of the core whose answer was lost on its way is tried, in all.
const collectTries = 3;
// How long a turn may go unheard of before the core is asked how it stands.
const quietTurnMs = () => pageDeadline("quietTurnMs", 4000);
// How long nothing may come of a streaming reply before it says so.
const stalledReplyMs = () => pageDeadline("stalledReplyMs", 20_000);
// How long a reply another tab just made may wait for its turn to reach the core.
const unknownTurnGraceMs = () => pageDeadline("unknownTurnGraceMs", 15_000);

let sharedBrain: PellionConversationBrain | null = null;
// Counts the shared brains closed, so a chat shown on one draws the next.
let sharedClosed = 0;
const sharedListeners = new Set<() => void>();

// The one brain behind every embedded follow-up chat, made on first use and kept until its account leaves.
export function sharedPellionBrain(): PellionConversationBrain {
  sharedBrain ??= new PellionConversationBrain(invokeCommand, listenToCore);
  return sharedBrain;
}

// The account signed out or changed: its exchange goes with it, and the next use starts afresh.
export function closeSharedPellionBrain(): void {
  if (!sharedBrain) return;
  sharedBrain.dispose();
  sharedBrain = null;
  sharedClosed += 1;
  for (const listener of [...sharedListeners]) listener();
}

export function sharedBrainsClosed(): number {
  return sharedClosed;
}

export function whenSharedBrainCloses(listener: () => void): () => void {
  sharedListeners.add(listener);
  return () => {
    sharedListeners.delete(listener);
  };
}
