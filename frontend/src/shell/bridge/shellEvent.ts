import { invoke, registerCallback, unregisterCallback } from "./shellCall";

export interface CoreEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

// Registers a handler for a named event from any window; resolves to the function that removes it.
export async function listen<T = unknown>(event: string, handler: (event: CoreEvent<T>) => void): Promise<UnlistenFn> {
  const handlerId = registerCallback((message) => handler(message as CoreEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("event:listen", { event, handler: handlerId });
  } catch (error) {
    unregisterCallback(handlerId);
    throw error;
  }
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    unregisterCallback(handlerId);
    invoke("event:unlisten", { event, eventId }).catch(() => undefined);
  };
}
