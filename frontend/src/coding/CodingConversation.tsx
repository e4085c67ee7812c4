import { forwardRef, useImperativeHandle } from "react";
import type { CodingConversationHandle, CodingConversationProps } from "./conversationContract";

// Placeholder until the transcript and composer land.
export const CodingConversation = forwardRef<CodingConversationHandle, CodingConversationProps>(function CodingConversation(_props, ref) {
  useImperativeHandle(ref, () => ({ focusComposer() {}, startWorkOrder() {} }), []);
  return <section className="coding-conversation" aria-label="Conversation" />;
});
