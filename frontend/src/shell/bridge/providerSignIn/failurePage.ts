// Replaces a blank or refused provider page with a small recovery page; built with DOM calls so no
// page text is ever parsed as markup. Published as `__ORVEL_SHOW_PROVIDER_OAUTH_FAILURE__`.
const failureId = "orvel-provider-oauth-failure";

function render() {
  const root = document.documentElement;
  if (!root || document.getElementById(failureId)) return;
  const html = document.createElement("html");
  const head = document.createElement("head");
  const title = document.createElement("title");
  title.textContent = "Provider sign-in needs attention";
  head.appendChild(title);
  const style = document.createElement("style");
  style.textContent =
    "body{margin:0;background:Canvas;color:CanvasText;font:16px system-ui,sans-serif}" +
    "main{max-width:44rem;margin:0 auto;padding:2rem 1.5rem;display:flex;flex-direction:column;gap:1rem}" +
    "button{background:ButtonFace;color:ButtonText;font:inherit;padding:.6rem 1rem;text-align:left}";
  head.appendChild(style);
  const body = document.createElement("body");
  const main = document.createElement("main");
  main.id = failureId;
  const heading = document.createElement("h1");
  heading.textContent = "Provider sign-in did not load";
  const text = document.createElement("p");
  text.textContent =
    "ORVEL Core could not display the provider sign-in page. The provider or a content blocker may have refused this embedded page.";
  main.appendChild(heading);
  main.appendChild(text);
  const button = (id: string, label: string, action: () => void) => {
    const made = document.createElement("button");
    made.type = "button";
    made.id = id;
    made.textContent = label;
    made.addEventListener("click", action);
    main.appendChild(made);
  };
  button("orvel-oauth-resume", "Resume in-app sign-in", () => window.location.reload());
  button("orvel-oauth-recover", "Use pasted callback recovery", () => (window.location.href = "orvel-oauth://recover"));
  button("orvel-oauth-cancel", "Cancel provider login", () => (window.location.href = "orvel-oauth://cancel"));
  body.appendChild(main);
  html.appendChild(head);
  html.appendChild(body);
  document.replaceChild(html, root);
}

// After `delayMs`, a page with next to no text and nothing to press is taken for one that did not load.
export function installFailurePage(delayMs: number) {
  if (window.top !== window) return;
  Object.defineProperty(window, "__ORVEL_SHOW_PROVIDER_OAUTH_FAILURE__", { value: render, configurable: false, writable: false });
  setTimeout(() => {
    const body = document.body;
    if (!body) return render();
    const visible = (body.innerText || "").trim();
    if (visible.length < 16 && !body.querySelector("input, button, a")) render();
  }, delayMs);
}
