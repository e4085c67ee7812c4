import { open, type Envelope } from "./envelope";
import { callBody, type Transport } from "./transport";

// The WebKit script message handler the desktop shell answers calls through.
export interface DesktopHandler {
  postMessage(message: string): Promise<string>;
}

// The desktop shell keeps no calls over a restart, so it tells no poll from an action.
export function desktopTransport(post: DesktopHandler, ownDocument: Document, currentDocument: () => Document): Transport {
  let nextAction = 1;
  // WebKit still settles a call of a page that was reloaded or left, and `window` then is the
  // next page's: such an answer is for no page, and settles nothing.
  const gone = () => currentDocument() !== ownDocument;
  const never = new Promise<never>(() => {});
  return {
    actionNumber: () => nextAction++,
    eventStreamFor: () => Promise.resolve(null),
    answersWaiting: () => 0,
    appProven: () => Promise.resolve(true),
    send: (call): Promise<Envelope> =>
      post.postMessage(callBody(call)).then(
        (text) => (gone() ? never : open(text, call.asText)),
        (error) => (gone() ? never : Promise.reject(error)),
      ),
  };
}
