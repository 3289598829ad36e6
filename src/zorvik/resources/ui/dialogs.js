// Modal dialogs: the tool approval the program asks for, a confirmation and
// a one-line question. One at a time; later requests wait their turn.
// Escape answers "no" (refuses), Tab stays inside the dialog.

import { has_text, t } from "./i18n.js";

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
// `handle`, when given, gets `close(value)` to end the dialog from outside
// (or before it is shown).
function show(build, refusal, handle = null) {
  const shown = queue.then(
    () =>
      new Promise((resolve) => {
        if (handle?.closed) {
          resolve(handle.value);
          return;
        }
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
        if (handle) handle.close = finish;
        build(box, finish);
        box.addEventListener("keydown", (event) => {
          if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();  // answers the dialog, stops nothing else
            finish(refusal);
          }
          if (event.key === "Tab") keep_focus_inside(box, event);
        });
        layer().append(box);
        layer().hidden = false;
        const first = box.querySelector("[data-autofocus]") ?? box.querySelector("button");
        first?.focus();
        if (first instanceof HTMLInputElement) first.select();
      }),
  );
  queue = shown.catch(() => undefined);
  return shown;
}

function keep_focus_inside(box, event) {
  const focusable = [...box.querySelectorAll("button, input, textarea, [tabindex='0']")];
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

// Lines of a diff shown at most; a longer one says how many are shown.
export const DIFF_LINES_SHOWN = 2000;

// Control, format and direction characters written out, so that a command
// shows what it will run: "⟨U+202E⟩", "⟨\n⟩", "⟨\t⟩".
const INVISIBLE = /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/g;
export function make_visible(text) {
  return String(text).replace(INVISIBLE, (character) => {
    if (character === "\n") return "⟨\\n⟩";
    if (character === "\t") return "⟨\\t⟩";
    if (character === "\r") return "⟨\\r⟩";
    return `⟨U+${character.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}⟩`;
  });
}

function ltr(tag, class_name, text) {
  const node = element(tag, class_name, text);
  node.dir = "ltr";
  return node;
}

function isolated(text) {
  return ltr("bdi", "", String(text ?? ""));
}

// A labelled row of facts: label, then the nodes.
function fact(label_key, ...nodes) {
  const row = element("p", "approval-fact");
  row.append(element("span", "approval-label", t(label_key)), " ", ...nodes);
  return row;
}

// The rows of a unified diff with old and new line numbers.
export function diff_rows(diff) {
  const rows = [];
  let old_line = 0;
  let new_line = 0;
  for (const line of String(diff ?? "").replace(/\n$/, "").split("\n")) {
    const hunk = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(line);
    if (hunk) {
      old_line = Number(hunk[1]);
      new_line = Number(hunk[2]);
      rows.push({ kind: "hunk", old: "", new: "", text: line });
    } else if (/^(---|\+\+\+|diff |index |new file|deleted file|rename |similarity )/.test(line)) {
      rows.push({ kind: "file", old: "", new: "", text: line });
    } else if (line.startsWith("+")) {
      rows.push({ kind: "added", old: "", new: new_line++, text: line });
    } else if (line.startsWith("-")) {
      rows.push({ kind: "removed", old: old_line++, new: "", text: line });
    } else if (line.startsWith("\\")) {
      rows.push({ kind: "meta", old: "", new: "", text: line });
    } else {
      rows.push({ kind: "context", old: old_line++, new: new_line++, text: line });
    }
  }
  return rows;
}

function diff_view(preview) {
  const all = diff_rows(preview.diff);
  const total = Math.max(all.length, Number(preview.diff_lines) || 0);
  const rows = all.slice(0, DIFF_LINES_SHOWN);
  const wrapper = ltr("div", "diff-view");
  wrapper.tabIndex = 0;  // scrolls with the keyboard
  wrapper.setAttribute("role", "region");
  wrapper.setAttribute("aria-label", t("approval.diff"));
  const table = ltr("table", "diff");
  for (const row of rows) {
    const tr = element("tr", `diff-${row.kind}`);
    tr.append(element("td", "diff-number", String(row.old)), element("td", "diff-number", String(row.new)));
    const text = element("td", "diff-text");
    text.append(element("code", "", row.text));
    tr.append(text);
    table.append(tr);
  }
  wrapper.append(table);
  const nodes = [wrapper];
  if (rows.length < total) nodes.push(element("p", "diff-cut", t("approval.lines_shown", { shown: rows.length, total })));
  return nodes;
}

function change_preview(preview) {
  const nodes = [];
  if (preview.missing) nodes.push(element("p", "approval-warning", t("approval.missing")));
  if (preview.changed_on_disk) nodes.push(element("p", "approval-warning", t("approval.changed_on_disk")));
  if (preview.repository) nodes.push(fact("approval.repository", isolated(preview.repository)));
  const files = element("ul", "approval-files");
  for (const file of Array.isArray(preview.files) ? preview.files : []) {
    const item = element("li", "approval-file");
    const operation = String(file.operation ?? "");
    const key = `approval.operation.${operation}`;
    item.append(element("span", "approval-operation", has_text(key) ? t(key) : operation), " ");
    item.append(isolated(file.path));
    item.append(" ", ltr("span", "approval-counts", `+${Number(file.added) || 0} −${Number(file.removed) || 0}`));
    files.append(item);
  }
  if (files.childElementCount) nodes.push(files);
  if (typeof preview.diff === "string" && preview.diff !== "") nodes.push(...diff_view(preview));
  return nodes;
}

function command_preview(preview) {
  const visible = typeof preview.command_visible === "string" ? preview.command_visible : make_visible(preview.command ?? "");
  const nodes = [element("p", "approval-label", t("approval.command")), ltr("pre", "approval-command", visible)];
  if (preview.cwd) nodes.push(fact("approval.cwd", isolated(preview.cwd)));
  if (preview.shell) nodes.push(fact("approval.shell", isolated(preview.shell)));
  return nodes;
}

function fetch_preview(preview) {
  const nodes = [];
  if (preview.query) nodes.push(fact("approval.query", isolated(preview.query)));
  const list = element("ul", "approval-urls");
  for (const url of Array.isArray(preview.urls) ? preview.urls : []) {
    const item = element("li");
    item.append(ltr("bdi", "", make_visible(url)));
    list.append(item);
  }
  if (list.childElementCount) nodes.push(element("p", "approval-label", t("approval.addresses")), list);
  return nodes;
}

function mcp_preview(preview) {
  return [
    fact("approval.mcp_server", isolated(preview.server)),
    fact("approval.mcp_tool", isolated(preview.tool)),
    element("p", "approval-label", t("approval.arguments")),
    ltr("pre", "approval-arguments", arguments_text(preview.arguments)),
  ];
}

// What the call will do, as the program described it; the raw arguments
// when it gave nothing richer.
function preview_nodes(request) {
  const preview = request?.preview && typeof request.preview === "object" ? request.preview : { kind: "generic" };
  const kind = preview.kind;
  if (kind === "file_change" || kind === "patch") return change_preview(preview);
  if (kind === "command") return command_preview(preview);
  if (kind === "fetch") return fetch_preview(preview);
  if (kind === "mcp") return mcp_preview(preview);
  const nodes = [];
  if (preview.path) nodes.push(fact("approval.path", isolated(preview.path)));
  if (typeof preview.diff === "string" && preview.diff !== "") nodes.push(...diff_view(preview));
  nodes.push(element("p", "approval-label", t("approval.arguments")), ltr("pre", "approval-arguments", arguments_text(request?.arguments)));
  return nodes;
}

const open_approvals = new Map();  // approval id → handle

// window.zorvikApproval: true to approve, false to refuse.
export function ask_approval(request) {
  const name = typeof request?.name === "string" ? request.name : String(request?.name ?? "");
  const id = request?.approval_id === undefined ? null : String(request.approval_id);
  const handle = { closed: false, value: false, close: null };
  if (id !== null) open_approvals.set(id, handle);
  const answer = show((box, finish) => {
    box.classList.add("approval");
    box.setAttribute("aria-labelledby", "approval-title");
    const title = element("h2", "", t("approval.title"));
    title.id = "approval-title";
    const tool = element("p", "approval-tool");
    tool.append(element("span", "", t("approval.body") + " "));
    tool.append(ltr("code", "tool-name", name));
    box.append(title, tool, ...preview_nodes(request));
    buttons(box, [
      { label: t("approval.approve"), class_name: "approve", on_click: () => finish(true) },
      { label: t("approval.refuse"), class_name: "refuse secondary", on_click: () => finish(false), autofocus: true },
    ]);
  }, false, handle);
  return answer.finally(() => {
    if (id !== null) open_approvals.delete(id);
  });
}

// The program no longer waits for this approval (the turn was stopped):
// its dialog closes as a refusal.
export function withdraw_approval(id) {
  const handle = open_approvals.get(String(id));
  if (!handle) return;
  handle.closed = true;
  if (handle.close) handle.close(false);
}

export function confirm_dialog(message) {
  return show((box, finish) => {
    const text = element("p", "dialog-message");
    text.append(message);  // a text, or nodes with isolated titles
    box.append(text);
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
