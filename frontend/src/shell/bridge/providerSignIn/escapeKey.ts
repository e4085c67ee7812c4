// Escape, in any frame of the provider's page, cancels the sign-in.
export function installEscape() {
  window.addEventListener(
    "keydown",
    (event) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      window.location.href = "orvel-oauth://cancel";
    },
    true,
  );
}
