import { statusChipText } from "./codingRules";

export function StatusChip({ status }: { status: string }) {
  return (
    <span className={`coding-chip coding-chip-${status}`} title={status === "resting" ? "Resting — waiting on backend work" : undefined}>
      {statusChipText(status)}
    </span>
  );
}
