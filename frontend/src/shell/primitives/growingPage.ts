import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

// How far below the scroll area's edge, as a share of its height, the "Show more" button starts the
// next page: far enough that scrolling meets drawn rows, near enough that a first page taller than
// the view is all that opening draws.
const nearView = "50%";

export interface GrowingPage {
  // How many rows to draw.
  shown: number;
  // For the "Show more" button: seen near the view, or clicked, or reached by Tab, it adds a page.
  more: React.RefObject<HTMLButtonElement>;
  showMore(): void;
}

// A long list drawn a page at a time: more come as the list's end nears the view, or on "Show more"
// from the pointer or the keyboard. Focus on the button, by Tab or a click, goes on to the first
// added row (`focusRow` gets its index), so Tab walks every row in order. `scrollArea` is the
// selector of the scrolling box the list sits in; `atLeast` rows are drawn however far the pages reach
// (a chosen row far down the list).
export function useGrowingPage(total: number, pageSize: number, scrollArea: string, focusRow: (index: number) => void, atLeast = 0): GrowingPage {
  const [paged, setShown] = useState(pageSize);
  const shown = Math.max(paged, atLeast);
  const more = useRef<HTMLButtonElement>(null);
  const firstAdded = useRef<number | null>(null);
  // The rows drawn as the user sees them: a page the observer asked for and not yet drawn is the
  // one a focus on the button goes on to, not a second page after it.
  const drawn = useRef(shown);
  const focus = useRef(focusRow);
  focus.current = focusRow;
  const showMore = useCallback(() => {
    const before = drawn.current;
    if (document.activeElement === more.current) firstAdded.current = before;
    setShown((count) => (count > before ? count : before + pageSize));
  }, [pageSize]);
  useLayoutEffect(() => {
    drawn.current = shown;
    const at = firstAdded.current;
    firstAdded.current = null;
    if (at !== null) focus.current(at);
  }, [shown]);
  const hasMore = total > shown;
  useEffect(() => {
    const button = more.current;
    if (!hasMore || !button || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => entries.some((entry) => entry.isIntersecting) && showMore(), {
      root: button.closest(scrollArea),
      rootMargin: `0px 0px ${nearView} 0px`,
    });
    observer.observe(button);
    return () => observer.disconnect();
  }, [showMore, hasMore, shown, scrollArea]);
  return { shown, more, showMore };
}
