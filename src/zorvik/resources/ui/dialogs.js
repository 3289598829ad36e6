// Modal dialogs: the tool approval the program asks for, a confirmation and
// a one-line question. One at a time; later requests wait their turn.
// Escape answers "no" (refuses), Tab stays inside the dialog.

import { t } from "./i18n.js";

const layer = () => document.getElementById("dialog-layer");
let queue = Promise.resolve();

function element(tag, class_name, text) {
  const node = document.createElement(tag);
  if (class_name) node.className = class_name;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Shows one dialog built by `build(box, finish)`; resolves with the value
// passed to finish(). `refusal` is the answer Escape gives.
function show(build, refusal) {
  const shown = queue.then(
    () =>
      new Promise((resolve) => {
        const box = element("div", "dialog");
        box.setAttribute("role", "dialog");
        box.setAttribute("aria-modal", "true");
        const previous = document.activeElement;
        const finish = (value) => {
          box.remove();
          layer().hidden = layer().childElementCount === 0;
          if (previous && typeof previous.focus === "function") previous.focus();
          resolve(value);
        };
        build(box, finish);
        box.addEventListener("keydown", (event) => {
          if (event.key === "Escape") {
            event.preventDefault();
            finish(refusal);
          }
          if (event.key === "Tab") keep_focus_inside(box, event);
        });
        layer().append(box);
        layer().hidden = false;
        (box.querySelector("[data-autofocus]") ?? box.querySelector("button"))?.focus();
      }),
  );
  queue = shown.catch(() => undefined);
  return shown;
}

function keep_focus_inside(box, event) {
  const focusable = [...box.querySelectorAll("button, input, textarea")];
  if (focusable.length === 0) return;
  const first = focusable[0];
  const last = focusable[focusable.length - 1];
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

function buttons(box, choices) {
  const row = element("div", "dialog-buttons");
  for (const { label, class_name, on_click, autofocus } of choices) {
    const button = element("button", class_name, label);
    button.type = "button";
    if (autofocus) button.dataset.autofocus = "";
    button.addEventListener("click", on_click);
    row.append(button);
  }
  box.append(row);
}

// Arguments as readable text, each long value already shortened by the
// program.
function arguments_text(args) {
  if (args === undefined || args === null) return "";
  if (typeof args === "string") return args;
  try {
    return JSON.stringify(args, null, 2);
  } catch {
    return String(args);
  }
}

// window.zorvikApproval: true to approve, false to refuse.
export function ask_approval(request) {
  const name = typeof request?.name === "string" ? request.name : String(request?.name ?? "");
  return show((box, finish) => {
    box.classList.add("approval");
    box.setAttribute("aria-labelledby", "approval-title");
    const title = element("h2", "", t("approval.title"));
    title.id = "approval-title";
    const tool = element("p", "approval-tool");
    tool.append(element("span", "", t("approval.body") + " "));
    const code = element("code", "tool-name", name);
    code.dir = "ltr";
    tool.append(code);
    const label = element("p", "", t("approval.arguments"));
    const args = element("pre", "approval-arguments", arguments_text(request?.arguments));
    args.dir = "auto";
    box.append(title, tool, label, args);
    buttons(box, [
      { label: t("approval.approve"), class_name: "approve", on_click: () => finish(true) },
      { label: t("approval.refuse"), class_name: "refuse secondary", on_click: () => finish(false), autofocus: true },
    ]);
  }, false);
}

export function confirm_dialog(message) {
  return show((box, finish) => {
    box.append(element("p", "dialog-message", message));
    buttons(box, [
      { label: t("common.ok"), class_name: "danger confirm", on_click: () => finish(true) },
      { label: t("common.cancel"), class_name: "secondary cancel", on_click: () => finish(false), autofocus: true },
    ]);
  }, false);
}

// Resolves with the entered text, or null when cancelled.
export function prompt_dialog(message, initial = "") {
  return show((box, finish) => {
    const label = element("label", "dialog-message", message);
    const input = element("input", "dialog-input");
    input.type = "text";
    input.dir = "auto";
    input.value = initial;
    input.dataset.autofocus = "";
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        finish(input.value);
      }
    });
    label.append(input);
    box.append(label);
    buttons(box, [
      { label: t("common.ok"), class_name: "confirm", on_click: () => finish(input.value) },
      { label: t("common.cancel"), class_name: "secondary cancel", on_click: () => finish(null) },
    ]);
  }, null);
}
