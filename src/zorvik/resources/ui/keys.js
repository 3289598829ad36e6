// The page's keyboard shortcuts, listed in the about view. Letters are
// matched by key position, so they work with an Arabic layout too.

export const KEYS = [
  { keys: "Ctrl+Alt+N", text: "keys.new_chat", action: "new_chat", test: (e) => e.ctrlKey && e.altKey && e.code === "KeyN" },
  { keys: "Ctrl+K", text: "keys.search", action: "search", test: (e) => e.ctrlKey && !e.altKey && e.code === "KeyK" },
  { keys: "Shift+Esc", text: "keys.focus_prompt", action: "focus_prompt", test: (e) => e.shiftKey && e.key === "Escape" },
  { keys: "Esc", text: "keys.stop", action: "stop", test: (e) => !e.shiftKey && !e.ctrlKey && !e.altKey && e.key === "Escape" },
];

// `actions[name]()` runs for its key; an action answering false lets the
// key do what it otherwise does. Keys are ignored while a dialog is open.
export function wire_keys(actions) {
  document.addEventListener("keydown", (event) => {
    if (event.defaultPrevented || !document.getElementById("dialog-layer").hidden) return;
    const key = KEYS.find((entry) => entry.test(event));
    if (!key) return;
    if (actions[key.action]() === false) return;
    event.preventDefault();
  });
}
