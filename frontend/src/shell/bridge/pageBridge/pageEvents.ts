// Listening is kept in the page: the shell pushes every event to every page of the
// application, and the page hands it to the handlers registered for it.
type Callback = (message: unknown) => void;

export interface PageEvents {
  registerCallback(callback: Callback, once?: boolean): number;
  unregisterCallback(id: number): void;
  // The shell's own operations answered in the page; undefined for any other.
  operation(cmd: string, args: unknown, eventStreamFor: (event: string) => Promise<string | null>): Promise<unknown> | undefined;
  dispatch(message: unknown): void;
  // An event as the core sends it, as text.
  dispatchText(text: string): void;
}

// An event as the core sends it, {"event":<name>,"payload":...}. A large one is read only
// when this page listens to it, and not at all here when every listener takes the text.
const largeEvent = 65536;
const eventHead = /^\{"event":("(?:[^"\\]|\\.)*"),/;

export function pageEvents(): PageEvents {
  const callbacks = new Map<number, { callback: Callback; once: boolean }>();
  let nextCallbackId = 1;
  const listeners = new Map<string, Map<number, number>>();
  // Listeners that asked for a large event's text as it came, to read it off this thread.
  const textListeners = new Set<number>();
  let nextEventId = 1;
  const deliver = (event: string, forEvent: Map<number, number>, fields: Record<string, unknown>) => {
    for (const [eventId, handlerId] of Array.from(forEvent)) {
      const entry = callbacks.get(handlerId);
      if (!entry) continue;
      if (entry.once) callbacks.delete(handlerId);
      try {
        entry.callback({ event, id: eventId, ...fields });
      } catch (error) {
        console.error("ORVEL OS event handler failed", error);
      }
    }
  };
  const dispatch = (message: unknown) => {
    if (!message || typeof (message as { event?: unknown }).event !== "string") return;
    const { event, payload } = message as { event: string; payload?: unknown };
    const forEvent = listeners.get(event);
    if (forEvent) deliver(event, forEvent, { payload });
  };
  const dispatchText = (text: string) => {
    if (text.length >= largeEvent) {
      const head = eventHead.exec(text.slice(0, 1024));
      if (head) {
        const event = JSON.parse(head[1]) as string;
        const forEvent = listeners.get(event);
        if (!forEvent) return;
        if (Array.from(forEvent.keys()).every((eventId) => textListeners.has(eventId))) {
          deliver(event, forEvent, { text });
          return;
        }
      }
    }
    dispatch(JSON.parse(text));
  };
  const operation: PageEvents["operation"] = (cmd, given, eventStreamFor) => {
    const args = given as { event?: unknown; handler?: unknown; text?: unknown; eventId?: unknown } | null;
    if (cmd === "event:listen") {
      if (!args || typeof args.event !== "string" || typeof args.handler !== "number")
        return Promise.reject("event:listen needs an event name and a handler");
      const eventId = nextEventId++;
      if (!listeners.has(args.event)) listeners.set(args.event, new Map());
      listeners.get(args.event)!.set(eventId, args.handler);
      if (args.text === true) textListeners.add(eventId);
      return Promise.resolve(eventId);
    }
    // Where a worker of this page reads `event` itself: the page's stream then brings only its
    // number. Null where the shell has no such stream.
    if (cmd === "event:stream") {
      if (!args || typeof args.event !== "string") return Promise.reject("event:stream needs an event name");
      return eventStreamFor(args.event);
    }
    if (cmd === "event:unlisten") {
      const forEvent = args ? listeners.get(args.event as string) : undefined;
      if (forEvent) {
        forEvent.delete(args!.eventId as number);
        textListeners.delete(args!.eventId as number);
        if (forEvent.size === 0) listeners.delete(args!.event as string);
      }
      return Promise.resolve(null);
    }
    return undefined;
  };
  return {
    registerCallback(callback, once) {
      const id = nextCallbackId++;
      callbacks.set(id, { callback, once: Boolean(once) });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    operation,
    dispatch,
    dispatchText,
  };
}
