// Runs `work` in a task of its own, after the one running now: reads that a click starts then go out
// after the click's own drawing, instead of lengthening its task. A message, not a timer: a paused
// clock must not hold the reads back. Returns a cancel.
export function inNextTask(work: () => void): () => void {
  let cancelled = false;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    if (!cancelled) work();
  };
  channel.port2.postMessage(null);
  return () => {
    cancelled = true;
    channel.port1.close();
  };
}
