import { useCallback, useEffect, useState } from "react";
import { Download } from "lucide-react";
import { announceMemoryWrite } from "../memory/memoryWrites";
import { quarnCommands, type IdentityDocuments, type UserDocument } from "../shell/commands/quarnCommands";
import type { RunAction } from "../shell/viewProps";
import { EditableIdentityPortrait } from "./IdentityPortrait";
import "./identity.css";
import { formatDate } from "../shell/primitives/dateFormat";

const quarnLimit = 20000;

function draftsOf(user: UserDocument): Record<string, string> {
  return Object.fromEntries((user.facts ?? []).map((fact) => [fact.key, fact.value]));
}

function revisionDate(text: string | undefined): string {
  const value = text ? Date.parse(text) : NaN;
  return Number.isFinite(value) ? formatDate(value, { month: "short", day: "numeric", year: "numeric" }) : "Not yet";
}

function downloadMarkdown(markdown: string): void {
  const url = URL.createObjectURL(new Blob([markdown], { type: "text/markdown;charset=utf-8" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = "User.md";
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// Read afresh each time the Memory route shows; a refused save keeps the draft.
export function IdentityDocumentsPanel({ busyAction, runAction, showError, showNotice, operator }: {
  busyAction: string | null;
  runAction: RunAction;
  showError(text: string): void;
  showNotice(text: string): void;
  operator: string;
}) {
  const [documents, setDocuments] = useState<IdentityDocuments | null>(null);
  const [quarnDraft, setQuarnDraft] = useState("");
  const [factDrafts, setFactDrafts] = useState<Record<string, string>>({});
  const [newKey, setNewKey] = useState("");
  const [newValue, setNewValue] = useState("");

  useEffect(() => {
    let current = true;
    quarnCommands
      .readIdentityDocuments()
      .then((read) => {
        if (!current) return;
        setDocuments(read);
        setQuarnDraft(read.quarn?.markdown ?? "");
        setFactDrafts(draftsOf(read.user));
      })
      .catch((failure) => current && showError(failure instanceof Error ? failure.message : String(failure)));
    return () => {
      current = false;
    };
  }, [showError]);

  const saveQuarn = useCallback(async () => {
    if (!documents) return;
    const saved = await runAction("save-quarn-document", () => quarnCommands.writeQuarnDocument(quarnDraft, documents.quarn.revision), (doc) => `Quarn.md saved at revision ${doc.revision}.`);
    if (saved) {
      setDocuments((current) => (current ? { ...current, quarn: saved } : current));
      setQuarnDraft(saved.markdown);
    }
  }, [documents, quarnDraft, runAction]);

  const saveFact = useCallback(
    async (key: string, value: string, revision: number) => {
      const user = await runAction(`save-fact-${key}`, () => quarnCommands.writeUserProfileFact(key, value, revision), `User.md fact saved: ${key}.`);
      if (user) {
        announceMemoryWrite();
        setDocuments((current) => (current ? { ...current, user } : current));
        setFactDrafts(draftsOf(user));
        setNewKey("");
        setNewValue("");
      }
    },
    [runAction],
  );

  if (!documents) {
    return (
      <section className="panel identity-documents" aria-busy="true">
        <h2>Identity documents</h2>
        <p>Loading Quarn.md and the governed User.md projection…</p>
      </section>
    );
  }

  const savingQuarn = busyAction === "save-quarn-document";
  return (
    <section className="identity-documents" aria-label="Identity documents">
      <article className="panel identity-card" aria-label="Quarn.md">
        <header className="identity-card-head">
          <EditableIdentityPortrait identityId="quarn" displayName="Quarn" role="voice" size={44} />
          <div>
            <h2>Quarn.md</h2>
            <p>Shared persona context for desktop Quarn and Ombrel.</p>
          </div>
          {/* In the card's head, as User.md's Export: in reach as the page opens on the smallest window. */}
          <button type="button" className="primary-button identity-export" disabled={savingQuarn} onClick={() => void saveQuarn()}>
            {savingQuarn ? "Saving" : "Save Quarn.md"}
          </button>
        </header>
        <label className="field-label">
          Persona document
          <textarea rows={10} maxLength={quarnLimit} value={quarnDraft} onChange={(event) => setQuarnDraft(event.target.value)} />
        </label>
        <p className="identity-meta">{`Revision ${documents.quarn.revision} · ${revisionDate(documents.quarn.updatedAt)}`}</p>
        <p className="identity-help">Immutable native identity and receipt rules stay above this document; Quarn.md only adds shared persona context for the desktop app and Ombrel.</p>
      </article>
      <article className="panel identity-card" aria-label="User.md">
        <header className="identity-card-head">
          <EditableIdentityPortrait identityId="operator" displayName={operator} size={44} />
          <div>
            <h2>User.md</h2>
            <p>
              Rendered from <code>profile_fact:*</code> records.
            </p>
          </div>
          <button
            type="button"
            className="ghost-button identity-export"
            aria-label="Export User.md"
            onClick={() => {
              downloadMarkdown(documents.user.markdown);
              showNotice("User.md export prepared from the current governed facts.");
            }}
          >
            <Download size={14} aria-hidden="true" />
            Export
          </button>
        </header>
        <pre className="identity-rendered">{documents.user.markdown}</pre>
        <div className="identity-facts">
          {(documents.user.facts ?? []).map((fact) => {
            const label = [fact.key, fact.source ?? "", `${Math.round((fact.confidence ?? 0) * 100)}%`].filter(Boolean).join(" · ");
            return (
              <div className="identity-fact" key={fact.key}>
                <label className="field-label">
                  {label}
                  <input value={factDrafts[fact.key] ?? fact.value} onChange={(event) => setFactDrafts((drafts) => ({ ...drafts, [fact.key]: event.target.value }))} />
                </label>
                <button
                  type="button"
                  className="ghost-button"
                  disabled={busyAction === `save-fact-${fact.key}`}
                  onClick={() => void saveFact(fact.key, factDrafts[fact.key] ?? fact.value, fact.revision)}
                >
                  Save fact
                </button>
              </div>
            );
          })}
        </div>
        <div className="identity-new-fact">
          <label className="field-label">
            New fact key
            <input value={newKey} onChange={(event) => setNewKey(event.target.value)} />
          </label>
          <label className="field-label">
            New fact value
            <input value={newValue} onChange={(event) => setNewValue(event.target.value)} />
          </label>
          <button type="button" className="ghost-button" disabled={!newKey.trim() || !newValue.trim()} onClick={() => void saveFact(newKey.trim(), newValue, 0)}>
            Add fact
          </button>
        </div>
        <p className="identity-help">
          User.md is a governed projection of <code>profile_fact:*</code> records. Source, confidence, freshness, and governance metadata stay intact behind each rendered line.
        </p>
      </article>
    </section>
  );
}
