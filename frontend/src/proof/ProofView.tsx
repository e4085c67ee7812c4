import { useState, type FocusEvent } from "react";
import { BadgeCheck, PanelRightOpen } from "lucide-react";
import { EmptyState } from "../shell/kit/EmptyState";
import { humanizeLabel } from "../shell/primitives/labels";
import { PanelHeader, StatusBadge } from "../shell/primitives/ViewPrimitives";
import type { WorkspaceReceipt, WorkspaceSnapshot } from "../shell/workspace";
import { DetailDrawer } from "./DetailDrawer";
import { proofRows, receiptDrawer, receiptTime, type DrawerContent } from "./proofRules";
import "./proof.css";
import "../styles/pageIntro.css";

const blockRows = 4;

// A card reached by the keys is shown whole: the focus scrolls only its button into view, and a
// card drawn as it comes near grows below that, so it is brought into view again as it grows,
// until the focus leaves it. A pointer's press scrolls nothing (its release would land elsewhere).
function showWholeWhileFocused(event: FocusEvent<HTMLElement>) {
  const card = event.currentTarget;
  if (!(event.target instanceof HTMLElement) || !event.target.matches(":focus-visible")) return;
  const show = () => {
    if (card.contains(document.activeElement)) card.scrollIntoView({ block: "nearest" });
    else sizes.disconnect();
  };
  const sizes = new ResizeObserver(show);
  sizes.observe(card);
  card.addEventListener("focusout", () => requestAnimationFrame(() => { if (!card.contains(document.activeElement)) sizes.disconnect(); }), { once: true });
  show();
}

function ReceiptBlock({ receipt, onOpen }: { receipt: WorkspaceReceipt; onOpen(): void }) {
  const rows = proofRows(receipt.proof);
  const proof = (receipt.proof ?? "").trim();
  return (
    <article className="receipt-block" aria-label={humanizeLabel(receipt.action)} data-receipt-id={receipt.id} onFocus={showWholeWhileFocused}>
      <header className="receipt-head">
        <strong>{humanizeLabel(receipt.action)}</strong>
        <StatusBadge status={receipt.result} />
      </header>
      <p className="receipt-meta">
        <span>{receipt.target}</span>
        <span aria-hidden="true"> · </span>
        <time dateTime={receipt.timestamp}>{receiptTime(receipt.timestamp)}</time>
      </p>
      {rows.length ? (
        <dl className="receipt-rows">
          {rows.slice(0, blockRows).map((row) => (
            <div key={row.key}>
              <dt>{humanizeLabel(row.key)}</dt>
              <dd>{row.value}</dd>
            </div>
          ))}
        </dl>
      ) : (
        <p className="receipt-proof-text">{proof || "No additional proof details were recorded."}</p>
      )}
      <button type="button" className="ghost-button receipt-open" onClick={onOpen}>
        <PanelRightOpen size={15} aria-hidden="true" />
        Open in drawer
      </button>
    </article>
  );
}

export function ProofView({ snapshot }: { snapshot: WorkspaceSnapshot }) {
  const [drawer, setDrawer] = useState<DrawerContent | null>(null);
  const receipts = snapshot.receipts ?? [];
  return (
    <div className="proof-page">
      <p className="page-intro">
        <span className="page-intro-eyebrow">Proof</span>
        <span>Evidence for everything ORVEL did on your behalf.</span>
      </p>
      <section className="panel">
        <PanelHeader title="Receipts" icon={BadgeCheck} />
        {receipts.length === 0 ? (
          <EmptyState
            title="No proof receipts yet"
            body="Proof receipts appear here after ORVEL completes an operation that records verifiable evidence. There is nothing to inspect yet."
            icon={BadgeCheck}
          />
        ) : (
          <div className="receipt-list">
            {receipts.map((receipt) => (
              <ReceiptBlock key={receipt.id} receipt={receipt} onOpen={() => setDrawer(receiptDrawer(receipt))} />
            ))}
          </div>
        )}
      </section>
      <DetailDrawer content={drawer} onClose={() => setDrawer(null)} />
    </div>
  );
}
