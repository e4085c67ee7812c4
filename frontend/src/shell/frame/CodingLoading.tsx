export function CodingLoading({ standalone = false }: { standalone?: boolean }) {
  return (
    <section className={`panel coding-loading${standalone ? " standalone" : ""}`} aria-busy="true" aria-label="P.E.L.L.I.O.N. coding">
      <p role="status">Loading P.E.L.L.I.O.N. coding workspace…</p>
    </section>
  );
}
