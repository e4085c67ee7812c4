// Why a Send does nothing yet.
export const blankSendText = "Type a message to send it.";
export const sendingText = "Sending your message.";

// A control that cannot act yet stays in the Tab order and says why, rather than being disabled
// out of the keyboard's reach with nothing for a screen reader to read: `aria-disabled` with a
// description that names the reason. Its own handler still refuses the press.
export function unavailableProps(reason: string | null, whyId: string): { "aria-disabled"?: true; "aria-describedby"?: string } {
  return reason ? { "aria-disabled": true, "aria-describedby": whyId } : {};
}

// The reason, read out with the control and not shown: what the eye needs sits beside it already.
export function UnavailableReason({ id, reason }: { id: string; reason: string | null }) {
  return (
    <span id={id} className="unavailable-why">
      {reason ?? ""}
    </span>
  );
}
