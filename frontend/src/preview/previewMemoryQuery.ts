import { classifyMemoryNode, filterMemoryNodes, isProfileFact, memoryDomains, type MemoryClass, type MemoryGraphNodeRecord } from "../memory/memoryDisplay";

// The core's memory search answered over a list of nodes held in the page, for the preview without a core.
export function answerMemoryQuery(nodes: readonly MemoryGraphNodeRecord[], request: unknown) {
  const asked = (request && typeof request === "object" ? request : {}) as Record<string, unknown>;
  const query = typeof asked.query === "string" ? asked.query : "";
  const memoryClass = (typeof asked.memoryClass === "string" ? asked.memoryClass : "all") as MemoryClass;
  const count = (value: unknown, fallback: number) => (typeof value === "number" && value >= 0 ? Math.floor(value) : fallback);
  const offset = count(asked.offset, 0);
  const limit = Math.min(count(asked.limit, 50), 500);
  const sectionLimit = Math.min(count(asked.sectionLimit, 0), 50);
  const all = filterMemoryNodes(nodes, "all", query);
  const ofClass = (domain: string) => all.filter((node) => classifyMemoryNode(node.nodeType) === domain);
  const inClass = memoryClass === "all" ? all : ofClass(memoryClass);
  const facts = inClass.filter(isProfileFact);
  const list = asked.profileFactsOnly === true ? facts : inClass;
  const page = list.slice(offset, offset + limit);
  const sections =
    sectionLimit > 0
      ? memoryDomains
          .filter((domain) => memoryClass === "all" || memoryClass === domain)
          .map((domain) => ({ memoryClass: domain, total: ofClass(domain).length, nodes: ofClass(domain).slice(0, sectionLimit) }))
          .filter((section) => section.total > 0)
      : [];
  return {
    nodes: page,
    total: list.length,
    offset,
    nextOffset: offset + page.length < list.length ? offset + page.length : null,
    classCounts: Object.fromEntries(memoryDomains.map((domain) => [domain, ofClass(domain).length])),
    profileFactCount: facts.length,
    sections,
  };
}
