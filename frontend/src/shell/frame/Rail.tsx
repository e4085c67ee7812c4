import { PanelLeftClose, PanelLeftOpen, RefreshCw } from "lucide-react";
import { useEffect, useRef, useState, type RefObject } from "react";
import { navigationGroups, unreadBadgeText, type NavigationKey } from "./navigation";
import { PellionNavIcon } from "./PellionNavIcon";

export interface RailSyncState {
  running: boolean;
  acknowledged: boolean;
  status: string;
}

// The width below which the rail is a bar of icons (the stylesheet's own).
const iconsAloneQuery = "(max-width: 920px)";

function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => typeof window.matchMedia === "function" && window.matchMedia(query).matches);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const list = window.matchMedia(query);
    const change = () => setMatches(list.matches);
    change();
    list.addEventListener("change", change);
    return () => list.removeEventListener("change", change);
  }, [query]);
  return matches;
}

export function Rail({
  activeView,
  collapsed,
  unreadCount,
  sync,
  onSync,
  onNavigate,
  onToggleCollapsed,
}: {
  activeView: NavigationKey;
  collapsed: boolean;
  unreadCount: number;
  sync: RailSyncState;
  onSync(): void;
  onNavigate(key: NavigationKey): void;
  onToggleCollapsed(): void;
}) {
  const navRef = useRef<HTMLElement>(null);
  const overflow = useScrollEdges(navRef);
  // In a narrow window the bar shows its icons alone: each keeps its name, shown on hover too.
  const iconsAlone = useMediaQuery(iconsAloneQuery) || collapsed;

  // The active item is kept in sight, also when a view switches itself. Asked of an observer, so
  // the check waits for the frame's own layout: scrolling at once laid out the whole new screen
  // inside the switch's task.
  useEffect(() => {
    const nav = navRef.current;
    const item = nav?.querySelector<HTMLElement>(".nav-item.active");
    if (!nav || !item) return;
    if (typeof IntersectionObserver === "undefined") {
      item.scrollIntoView({ block: "nearest", inline: "nearest" });
      return;
    }
    const observer = new IntersectionObserver(
      ([entry]) => {
        observer.disconnect();
        if (entry && entry.intersectionRatio < 1) item.scrollIntoView({ block: "nearest", inline: "nearest" });
      },
      { root: nav, threshold: 1 },
    );
    observer.observe(item);
    return () => observer.disconnect();
  }, [activeView, collapsed]);

  return (
    <aside className="rail">
      <div className="brand-block">
        {collapsed ? (
          <img className="brand-mark" src="/orvel-os-mark.png" alt="ORVEL OS powered by Vaskerune" width={40} height={40} />
        ) : (
          <div className="brand-lockup">
            <img className="brand-logo" src="/orvel-os-logo.png" alt="ORVEL OS powered by Vaskerune" width={44} height={44} />
            <span className="brand-words" aria-hidden="true">
              <strong>ORVEL OS</strong>
              <small>powered by Vaskerune</small>
            </span>
          </div>
        )}
      </div>
      <nav ref={navRef} className="primary-nav" aria-label="Primary navigation" data-more={overflow}>
        {navigationGroups.map((group) => (
          <section key={group.label} className="nav-group">
            <h3 className="nav-group-label">{group.label}</h3>
            {group.items.map((item) => {
              const Icon = item.icon;
              const showBadge = item.key === "Messages" && unreadCount > 0;
              return (
                <button
                  key={item.key}
                  type="button"
                  className={`nav-item${item.key === activeView ? " active" : ""}`}
                  title={iconsAlone ? item.label : undefined}
                  aria-label={iconsAlone ? (showBadge ? `${item.label}, ${unreadCount} unread messages` : item.label) : undefined}
                  aria-current={item.key === activeView ? "page" : undefined}
                  data-nav-key={item.key}
                  onClick={() => onNavigate(item.key)}
                >
                  {Icon === "pellion" ? <PellionNavIcon /> : <Icon size={19} aria-hidden="true" />}
                  <span className="nav-item-label">{item.label}</span>
                  {showBadge ? (
                    <span className="unread-badge" aria-label={`${unreadCount} unread messages`}>
                      {unreadBadgeText(unreadCount)}
                    </span>
                  ) : null}
                </button>
              );
            })}
          </section>
        ))}
      </nav>
      <div className="rail-footer">
        <div className="rail-sync">
          <button
            type="button"
            className={`rail-sync-button${sync.acknowledged ? " acknowledged" : ""}`}
            onClick={onSync}
            title="Sync Ombrel now"
            aria-busy={sync.running}
          >
            <RefreshCw size={17} aria-hidden="true" className={sync.running ? "spinning" : undefined} />
            <span className="rail-sync-label">{sync.running ? "Syncing Ombrel" : "Sync Ombrel"}</span>
          </button>
          <span className="rail-sync-status" role="status">
            {sync.status}
          </span>
        </div>
        <button
          type="button"
          className="collapse-button"
          aria-label={collapsed ? "Expand navigation" : "Collapse navigation"}
          title={collapsed ? "Expand navigation" : "Collapse navigation"}
          onClick={onToggleCollapsed}
        >
          {collapsed ? <PanelLeftOpen size={18} aria-hidden="true" /> : <PanelLeftClose size={18} aria-hidden="true" />}
        </button>
      </div>
    </aside>
  );
}

// Which ends of a scrolling list hide items ("above", "below", "both" or "none"; in a narrow
// window the list is a row, and its start and end count as above and below), so the list can
// fade there and show that it scrolls. A row turns the wheel into scrolling along it: most mice
// have no sideways wheel.
function useScrollEdges(ref: RefObject<HTMLElement>): string {
  const [edges, setEdges] = useState("none");
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const isRow = () => element.scrollWidth > element.clientWidth + 1;
    const measure = () => {
      const row = isRow();
      const start = row ? element.scrollLeft : element.scrollTop;
      const seen = row ? element.clientWidth : element.clientHeight;
      const whole = row ? element.scrollWidth : element.scrollHeight;
      const above = start > 1;
      const below = start + seen < whole - 1;
      setEdges(above && below ? "both" : above ? "above" : below ? "below" : "none");
    };
    const wheel = (event: WheelEvent) => {
      if (!isRow() || Math.abs(event.deltaY) <= Math.abs(event.deltaX)) return;
      event.preventDefault();
      element.scrollLeft += event.deltaY;
    };
    measure();
    element.addEventListener("scroll", measure, { passive: true });
    element.addEventListener("wheel", wheel, { passive: false });
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    for (const child of Array.from(element.children)) observer.observe(child);
    return () => {
      element.removeEventListener("scroll", measure);
      element.removeEventListener("wheel", wheel);
      observer.disconnect();
    };
  }, [ref]);
  return edges;
}
