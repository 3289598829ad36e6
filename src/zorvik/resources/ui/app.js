// The page: chat, conversations, health and setup, about. Every text that
// comes from the program (answers, titles, tool names, errors) is inserted
// with textContent, or as Markdown through the sanitizer in markdown.js.

import { create_transport } from "./transport.js";
import { apply_language, has_text, language, saved_language, t } from "./i18n.js";
import { ask_approval, confirm_dialog, prompt_dialog } from "./dialogs.js";
import { load_markdown, render_markdown } from "./markdown.js";

const FALLBACK_MODES = ["auto", "local", "deep-local", "cloud"].map((value) => ({ value, label: "" }));

const state = {
  transport: null,
  bootstrap: null,
  changelog: null,
  conversation_id: null,
  turn: null,  // {bubble, text} of the answer being streamed
};

const $ = (id) => document.getElementById(id);

function element(tag, class_name, text) {
  const node = document.createElement(tag);
  if (class_name) node.className = class_name;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

function show_banner(text) {
  const banner = $("banner");
  banner.textContent = text;
  banner.hidden = !text;
}

function error_text(error) {
  return error?.message ?? String(error);
}

// ---- views -----------------------------------------------------------------

function show_view(name) {
  for (const panel of document.querySelectorAll("[data-view-panel]")) panel.hidden = panel.dataset.viewPanel !== name;
  for (const tab of document.querySelectorAll("[data-view]")) tab.setAttribute("aria-selected", String(tab.dataset.view === name));
  if (name === "conversations") refresh_conversations();
}

// ---- chat ------------------------------------------------------------------

function add_message(role, text, { markdown = false } = {}) {
  const item = element("article", `message ${role === "user" ? "user" : "assistant"}`);
  const author = element("div", "message-author");
  author.dataset.text = role === "user" ? "chat.you" : "chat.assistant";
  author.textContent = t(author.dataset.text);
  item.append(author);
  const body = element("div", "message-text");
  body.dir = "auto";
  item.append(body);
  if (markdown) show_answer(body, text);
  else body.textContent = text;
  $("messages").append(item);
  item.scrollIntoView({ block: "end" });
  return body;
}

// The box takes the direction of what is typed in it; empty, the page's, so
// that the hint reads in the page's language.
function follow_prompt_direction() {
  const box = $("prompt");
  if (box.value) box.dir = "auto";
  else box.removeAttribute("dir");
}

function show_answer(body, text) {
  body.classList.remove("streaming", "pending");
  render_markdown(body, text, {
    copy_label: t("chat.copy"),
    copied_label: t("chat.copied"),
    on_link: (url) => state.transport.call("open_external", [url]).catch(() => undefined),
  });
  // Relabelled with the rest of the page when the language switches.
  for (const button of body.querySelectorAll(".copy-code")) button.dataset.text = "chat.copy";
}

function show_error(body, text) {
  body.classList.remove("streaming", "pending");
  body.classList.add("error");
  body.replaceChildren();
  body.textContent = text;
  body.closest(".message")?.classList.add("failed");
}

function on_event(event) {
  if (!event || event.type !== "answer.delta" || event.task_id || !state.turn) return;
  const delta = typeof event.delta === "string" ? event.delta : "";
  if (!delta) return;
  state.turn.text += delta;
  state.turn.bubble.classList.remove("pending");
  state.turn.bubble.classList.add("streaming");
  state.turn.bubble.textContent = state.turn.text;
  state.turn.bubble.scrollIntoView({ block: "end" });
}

async function send() {
  if (state.turn) return;
  const prompt = $("prompt").value;
  const mode = $("mode").value || "auto";
  const research = $("research").checked;
  const blank = prompt.trim() === "";
  if (!blank) add_message("user", prompt);
  const bubble = add_message("assistant", blank ? "" : t("chat.thinking"));
  bubble.classList.add("pending");
  state.turn = { bubble, text: "" };
  $("send").disabled = true;
  try {
    const result = await state.transport.call("send_message", [prompt, mode, research]);
    if (result && result.ok) {
      if (!blank) {
        $("prompt").value = "";
        follow_prompt_direction();
      }
      state.conversation_id = result.conversation_id ?? state.conversation_id;
      show_answer(bubble, typeof result.answer === "string" ? result.answer : "");
    } else {
      show_error(bubble, typeof result?.error === "string" ? result.error : JSON.stringify(result));
    }
  } catch (error) {
    show_error(bubble, t("chat.failed_call", { message: error_text(error) }));
  } finally {
    state.turn = null;
    $("send").disabled = false;
    $("prompt").focus();
  }
}

function fill_modes() {
  const select = $("mode");
  const chosen = select.value || "auto";
  const modes = Array.isArray(state.bootstrap?.modes) ? state.bootstrap.modes : FALLBACK_MODES;
  select.replaceChildren();
  for (const mode of modes) {
    const value = String(mode.value);
    const key = `mode.${value}`;
    const label = language() === "ar" && mode.label ? mode.label : has_text(key) ? t(key) : mode.label || value;
    const option = element("option", "", label);
    option.value = value;
    select.append(option);
  }
  select.value = modes.some((mode) => mode.value === chosen) ? chosen : "auto";
}

async function new_conversation() {
  try {
    await state.transport.call("reset_conversation");
    state.conversation_id = null;
    $("messages").replaceChildren();
    show_view("chat");
    $("prompt").focus();
  } catch (error) {
    show_banner(error_text(error));
  }
}

// ---- conversations ---------------------------------------------------------

function set_conversations_status(text, failed = false) {
  const status = $("conversations-status");
  status.textContent = text;
  status.classList.toggle("error", failed);
}

async function refresh_conversations() {
  if (!state.transport?.has_access()) return;
  try {
    const list = await state.transport.call("list_conversations");
    render_conversations(Array.isArray(list) ? list : []);
  } catch (error) {
    set_conversations_status(error_text(error), true);
  }
}

function title_of(summary) {
  return summary.title && String(summary.title).trim() ? String(summary.title) : t("conversations.untitled");
}

function render_conversations(list) {
  const target = $("conversation-list");
  target.replaceChildren();
  if (list.length === 0) target.append(element("li", "empty", t("conversations.empty")));
  for (const summary of list) {
    const item = element("li", "conversation");
    item.dataset.id = summary.id;
    if (summary.id === state.conversation_id) item.classList.add("current");
    const text = element("div", "conversation-text");
    const title = element("div", "conversation-title", title_of(summary));
    title.dir = "auto";
    text.append(title);
    const details = [summary.updated_at || summary.created_at || ""];
    if (typeof summary.message_count === "number") details.push(t("conversations.messages", { count: summary.message_count }));
    text.append(element("div", "conversation-meta", details.filter(Boolean).join(" · ")));
    if (summary.preview) {
      const preview = element("div", "conversation-preview", String(summary.preview));
      preview.dir = "auto";
      text.append(preview);
    }
    const actions = element("div", "conversation-actions");
    const action = (key, class_name, handler) => {
      const button = element("button", class_name, t(key));
      button.type = "button";
      button.addEventListener("click", () => handler(summary));
      actions.append(button);
    };
    action("conversations.load", "load", load_conversation);
    action("conversations.rename", "rename secondary", rename_conversation);
    action("conversations.export", "export secondary", export_conversation);
    action("conversations.delete", "delete danger", delete_conversation);
    item.append(text, actions);
    target.append(item);
  }
}

async function load_conversation(summary) {
  try {
    const result = await state.transport.call("load_conversation", [summary.id]);
    state.conversation_id = result.conversation_id ?? summary.id;
    $("messages").replaceChildren();
    for (const message of result.messages ?? []) {
      if (message.role === "system" || message.role === "tool") continue;
      add_message(message.role, String(message.content ?? ""), { markdown: message.role !== "user" });
    }
    show_view("chat");
  } catch (error) {
    set_conversations_status(error_text(error), true);
  }
}

async function rename_conversation(summary) {
  const title = await prompt_dialog(t("conversations.rename_prompt"), summary.title ?? "");
  if (title === null || title.trim() === "") return;
  try {
    await state.transport.call("rename_conversation", [summary.id, title.trim()]);
    set_conversations_status(t("conversations.renamed"));
    await refresh_conversations();
  } catch (error) {
    set_conversations_status(error_text(error), true);
  }
}

async function delete_conversation(summary) {
  if (!(await confirm_dialog(t("conversations.delete_confirm", { title: title_of(summary) })))) return;
  try {
    await state.transport.call("delete_conversation", [summary.id]);
    if (summary.id === state.conversation_id) {
      state.conversation_id = null;
      $("messages").replaceChildren();
    }
    set_conversations_status(t("conversations.deleted"));
    await refresh_conversations();
  } catch (error) {
    set_conversations_status(error_text(error), true);
  }
}

async function export_conversation(summary) {
  try {
    const result = await state.transport.call("export_conversation", [summary.id]);
    if (result && result.ok) set_conversations_status(t("conversations.exported", { path: result.path }));
    else set_conversations_status(String(result?.error ?? ""), true);
  } catch (error) {
    set_conversations_status(error_text(error), true);
  }
}

// ---- health, setup, about ----------------------------------------------------

function fact_value(value, depth) {
  if (value === null || value === undefined) return element("span", "fact-null", "—");
  if (typeof value === "boolean") return element("span", value ? "fact-yes" : "fact-no", value ? t("common.yes") : t("common.no"));
  if (typeof value !== "object") {
    const text = element("span", "", String(value));
    text.dir = "auto";
    return text;
  }
  if (Array.isArray(value) && value.every((entry) => entry === null || typeof entry !== "object")) {
    const text = element("span", "", value.length ? value.join(language() === "ar" ? "، " : ", ") : "—");
    text.dir = "auto";
    return text;
  }
  return facts(value, depth + 1);
}

// A read-only view of a JSON object as nested key/value lists.
function facts(value, depth = 0) {
  const list = element("dl", "fact-list");
  if (depth > 4) {
    list.append(element("dd", "", JSON.stringify(value)));
    return list;
  }
  const entries = Array.isArray(value) ? value.map((entry, index) => [String(index + 1), entry]) : Object.entries(value ?? {});
  for (const [key, entry] of entries) {
    const term = element("dt", "", label_of(key, entry));
    term.dir = "auto";
    const detail = element("dd");
    detail.append(fact_value(entry, depth));
    list.append(term, detail);
  }
  return list;
}

function label_of(key, entry) {
  const id = entry && typeof entry === "object" && !Array.isArray(entry) ? entry.id : undefined;
  if (id && has_text(`setup.component.${id}.label`)) return t(`setup.component.${id}.label`);
  return key;
}

function render_health() {
  const boot = state.bootstrap;
  $("health").replaceChildren(facts(boot?.health ?? {}));
  $("setup").replaceChildren(facts(boot?.setup ?? {}));
  $("about-version").textContent = boot?.version ?? "";
  $("about-channel").textContent = boot?.channel ?? "";
}

async function refresh_health() {
  try {
    const health = await state.transport.call("get_health");
    state.bootstrap = { ...(state.bootstrap ?? {}), health };
    render_health();
  } catch (error) {
    show_banner(error_text(error));
  }
}

function localized(value) {
  if (value && typeof value === "object" && !Array.isArray(value)) return value[language()] ?? value.ar ?? value.en ?? "";
  return value === undefined || value === null ? "" : String(value);
}

function render_changelog() {
  const target = $("changelog");
  target.replaceChildren();
  const entries = Array.isArray(state.changelog?.entries) ? state.changelog.entries : [];
  for (const entry of entries) {
    const section = element("section", "changelog-entry");
    const heading = element("h3", "", [entry.version, entry.channel, entry.date].filter(Boolean).join(" · "));
    heading.dir = "auto";
    section.append(heading);
    const list = element("ul");
    for (const change of entry.changes ?? []) {
      const item = element("li", "", localized(change));
      item.dir = "auto";
      list.append(item);
    }
    section.append(list);
    target.append(section);
  }
}

// ---- language ----------------------------------------------------------------

async function switch_language(code) {
  let messages = {};
  if (state.transport?.has_access()) {
    try {
      const catalog = await state.transport.call("get_locale_catalog", [code]);
      messages = catalog?.messages ?? {};
    } catch {
      // The page's own texts are enough.
    }
  }
  apply_language(code, messages);
  $("language-switch").textContent = t("language.switch");
  fill_modes();
  render_health();
  render_changelog();
  if (!$("view-conversations").hidden) refresh_conversations();
}

// ---- start -------------------------------------------------------------------

function wire_controls() {
  for (const tab of document.querySelectorAll("[data-view]")) tab.addEventListener("click", () => show_view(tab.dataset.view));
  $("composer").addEventListener("submit", (event) => {
    event.preventDefault();
    send();
  });
  $("prompt").addEventListener("input", follow_prompt_direction);
  $("prompt").addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      send();
    }
  });
  $("new-chat").addEventListener("click", new_conversation);
  $("conversations-new").addEventListener("click", new_conversation);
  $("conversations-refresh").addEventListener("click", refresh_conversations);
  $("health-refresh").addEventListener("click", refresh_health);
  $("language-switch").addEventListener("click", () => switch_language(language() === "ar" ? "en" : "ar"));
}

async function start() {
  window.zorvikApproval = ask_approval;
  apply_language(saved_language());
  $("language-switch").textContent = t("language.switch");
  fill_modes();
  show_view("chat");
  wire_controls();
  const markdown = load_markdown();
  state.transport = create_transport();
  document.documentElement.dataset.transport = state.transport.kind;
  if (!state.transport.has_access()) {
    show_banner(t("error.no_token"));
    $("send").disabled = true;
    document.documentElement.dataset.ready = "no-access";
    return;
  }
  state.transport.listen(on_event, (connected) => {
    if (connected && $("banner").textContent === t("error.events")) show_banner("");
  });
  try {
    state.bootstrap = await state.transport.call("bootstrap");
  } catch (error) {
    show_banner(t("error.bootstrap", { message: error_text(error) }));
  }
  try {
    state.changelog = await state.transport.call("get_changelog");
  } catch {
    state.changelog = null;
  }
  await markdown;
  await switch_language(language());
  document.documentElement.dataset.ready = "true";
  $("prompt").focus();
}

start();
