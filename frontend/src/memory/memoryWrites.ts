// Screens that write memory outside the memory page say so, and the page reads its graph again.
export const memoryWrittenEvent = "orvel:memory-written";

export function announceMemoryWrite(): void {
  window.dispatchEvent(new Event(memoryWrittenEvent));
}

export function onMemoryWrite(listener: () => void): () => void {
  window.addEventListener(memoryWrittenEvent, listener);
  return () => window.removeEventListener(memoryWrittenEvent, listener);
}
