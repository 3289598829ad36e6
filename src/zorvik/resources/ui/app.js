// The page: chat, conversations, health and setup, about. Every text that
// comes from the program (answers, titles, tool names, errors) is inserted
// with textContent, or as Markdown through the sanitizer in markdown.js.

import { create_transport } from "./transport.js";
import {
  apply_language, count_text, format_date, has_text, language, localized_text, remember_language, saved_language, set_time_zone,
  t, t_nodes,
} from "./i18n.js";
import { ask_approval, confirm_dialog, prompt_dialog, withdraw_approval } from "./dialogs.js";
import { StreamingAnswer, copy_text, load_markdown, render_markdown } from "./markdown.js";
import { show_message, show_plain } from "./bidi.js";
import { StepsBlock, model_label } from "./steps.js";
import { render_health_view } from "./health.js";
import { KEYS, wire_keys } from "./keys.js";

const FALLBACK_MODES = ["auto", "local", "deep-local", "cloud"].map((value) => ({ value, label: "" }));
const EXAMPLES = ["welcome.example.files", "welcome.example.explain", "welcome.example.code", "welcome.example.write"];

const state = {
  transport: null,
  bootstrap: null,
  changelog: null,
  first_run: null,
  conversation_id: null,
  editing: false,
  // The running turn: {article, body, stream, steps, turn_id, stopping}.
  turn: null,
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

function page_direction() {
  return language() === "ar" ? "rtl" : "ltr";
}

// Screen readers hear this once, politely (answer complete, a tool start).
function announce(region, text) {
  const target = $(region);
  target.textContent = "";
  setTimeout(() => (target.textContent = text), 50);
}

// ---- views -----------------------------------------------------------------

function tabs() {
  return [...document.querySelectorAll("[role=tab]")];
}

function show_view(name, { focus_tab = false } = {}) {
  for (const panel of document.querySelectorAll("[data-view-panel]")) panel.hidden = panel.dataset.viewPanel !== name;
  for (const tab of tabs()) {
    const selected = tab.dataset.view === name;
    tab.setAttribute("aria-selected", String(selected));
    tab.tabIndex = selected ? 0 : -1;
    if (selected && focus_tab) tab.focus();
  }
  if (name === "conversations") refresh_conversations();
  if (name === "health") render_health();
}

// Arrow keys move between the tabs (mirrored right to left), Home and End
// go to the first and last; the tab reached is shown.
function on_tab_key(event) {
  const list = tabs();
  const index = list.indexOf(event.currentTarget);
  const forward = page_direction() === "rtl" ? "ArrowLeft" : "ArrowRight";
  const backward = page_direction() === "rtl" ? "ArrowRight" : "ArrowLeft";
  let next = null;
  if (event.key === forward) next = (index + 1) % list.length;
  else if (event.key === backward) next = (index - 1 + list.length) % list.length;
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = list.length - 1;
  if (next === null) return;
  event.preventDefault();
  show_view(list[next].dataset.view, { focus_tab: true });
}

// ---- chat ------------------------------------------------------------------

function markdown_options() {
  return {
    copy_label: t("chat.copy"),
    copied_label: t("chat.copied"),
    fallback: page_direction(),
    on_link: (url) => state.transport.call("open_external", [url]).catch(() => undefined),
  };
}

function action_button(key, class_name, handler) {
  const button = element("button", `message-action ${class_name}`, t(key));
  button.type = "button";
  button.dataset.text = key;
  button.addEventListener("click", handler);
  return button;
}

// One message of the conversation. Assistant messages carry a steps block
// above the text, a footer naming the model and server (and a stop mark),
// and Copy / Regenerate; the user's, Edit.
function add_message(role, text, { markdown = false, metadata = null } = {}) {
  $("welcome")?.remove();
  const assistant = role !== "user";
  const item = element("article", `message ${assistant ? "assistant" : "user"}`);
  item.raw_text = text;
  const author = element("div", "message-author");
  author.dataset.text = assistant ? "chat.assistant" : "chat.you";
  author.textContent = t(author.dataset.text);
  item.append(author);
  const body = element("div", "message-text");
  if (assistant) {
    item.steps = new StepsBlock((words) => announce("steps-announcer", words));
    item.append(item.steps.root);
  }
  item.append(body);
  const footer = element("div", "message-footer");
  footer.append(element("span", "message-model"));
  const actions = element("div", "message-actions");
  if (assistant) {
    actions.append(action_button("chat.copy_answer", "copy-answer", () => copy_answer(item)));
    actions.append(action_button("chat.regenerate", "regenerate", regenerate));
  } else {
    actions.append(action_button("chat.edit", "edit", () => start_editing(item)));
  }
  footer.append(actions);
  item.append(footer);
  if (markdown) render_markdown(body, text, markdown_options());
  else show_plain(body, text, page_direction());
  if (metadata) mark_answer(item, metadata);
  $("messages").append(item);
  item.scrollIntoView({ block: "end" });
  refresh_actions();
  return item;
}

// Which model on which server answered, and whether it was stopped.
function mark_answer(item, metadata) {
  const label = model_label(metadata);
  const model = item.querySelector(".message-model");
  model.replaceChildren();
  if (label) {
    const by = element("span", "", t("chat.answered_by"));
    by.dataset.text = "chat.answered_by";
    model.append(by, " ");
    const name = element("bdi", "", label);
    name.dir = "ltr";
    model.append(name);
  }
  item.classList.toggle("stopped", Boolean(metadata?.stopped));
  if (metadata?.stopped) {
    const mark = element("span", "stopped-mark", t("chat.stopped"));
    mark.dataset.text = "chat.stopped";
    model.prepend(mark, " ");
  }
}

// Regenerate only on the last answer, Edit only on the last question, and
// neither while a turn runs.
function refresh_actions() {
  const messages = [...$("messages").querySelectorAll(".message")];
  const last = messages.at(-1);
  const last_user = messages.filter((item) => item.classList.contains("user")).at(-1);
  for (const item of messages) {
    const regenerate = item.querySelector(".regenerate");
    if (regenerate) regenerate.hidden = Boolean(state.turn) || item !== last || item.classList.contains("failed");
    const edit = item.querySelector(".edit");
    if (edit) edit.hidden = Boolean(state.turn) || item !== last_user;
    const copy = item.querySelector(".copy-answer");
    if (copy) copy.hidden = item === state.turn?.article || !item.raw_text;
  }
}

async function copy_answer(item) {
  await copy_text(item.raw_text ?? "");
  const button = item.querySelector(".copy-answer");
  button.textContent = t("chat.copied");
  setTimeout(() => (button.textContent = t("chat.copy_answer")), 1500);
}

// The box takes the direction of what is typed in it; empty, the page's, so
// that the hint reads in the page's language.
function follow_prompt_direction() {
  const box = $("prompt");
  if (box.value) box.dir = "auto";
  else box.removeAttribute("dir");
}

function show_error(item, text) {
  const body = item.querySelector(".message-text");
  body.classList.remove("streaming", "pending");
  body.classList.add("error");
  show_message(body, text, page_direction());
  item.classList.add("failed");
  item.raw_text = "";
}

// The failure of a turn in the page's language: the catalog's text for the
// program's key, else the program's own text.
function failure_text(result) {
  return localized_text(result?.error_detail) || (typeof result?.error === "string" ? result.error : JSON.stringify(result));
}

function on_event(event) {
  if (!event || event.task_id) return;
  const turn = state.turn;
  if (event.type === "approval.withdrawn") {
    withdraw_approval(event.approval_id);
    turn?.steps.approval(event, "withdrawn");
    return;
  }
  if (!turn) return;
  if (event.turn_id && turn.turn_id && event.turn_id !== turn.turn_id) return;
  if (event.turn_id) turn.turn_id = event.turn_id;
  switch (event.type) {
    case "route.selected":
      turn.steps.route(event);
      break;
    case "tool.started":
      turn.steps.tool_started(event);
      break;
    case "tool.completed":
      turn.steps.tool_completed(event);
      break;
    case "approval.requested":
      turn.steps.approval(event, "asked");
      break;
    case "approval.resolved":
      turn.steps.approval(event, event.approved ? "approved" : "refused");
      break;
    case "answer.delta":
      on_delta(turn, event.delta);
      break;
    default:
      break;
  }
}

function on_delta(turn, delta) {
  if (typeof delta !== "string" || !delta) return;
  if (!turn.stream) {
    turn.body.classList.remove("pending");
    turn.body.classList.add("streaming");
    turn.stream = new StreamingAnswer(turn.body, markdown_options(), { on_render: () => turn.body.scrollIntoView({ block: "end" }) });
  }
  turn.stream.append(delta);
}

function set_running(running) {
  $("send").hidden = running;
  $("stop").hidden = !running;
  $("stop").disabled = false;
  $("composer").classList.toggle("running", running);
  refresh_actions();
}

// Stops the running turn (Stop or Escape): the program ends the stream and
// the call returns with what was shown, marked as stopped.
async function stop_turn() {
  if (!state.turn || state.turn.stopping) return;
  state.turn.stopping = true;
  $("stop").disabled = true;
  try {
    await state.transport.call("cancel_turn");
  } catch (error) {
    show_banner(error_text(error));
  }
}

// Puts a message that was not answered back into the box, unless the
// person has typed something else meanwhile.
function restore_prompt(text) {
  if (text === null || $("prompt").value !== "") return;
  $("prompt").value = text;
  follow_prompt_direction();
}

// Runs one turn through `method` and shows its answer in a new bubble. The
// box empties at once (`clears_prompt`) and gets the message back when the
// turn fails.
async function run_turn(method, args, { clears_prompt = true } = {}) {
  const sent = clears_prompt ? $("prompt").value : null;
  if (clears_prompt) {
    $("prompt").value = "";
    follow_prompt_direction();
  }
  const article = add_message("assistant", "");
  const body = article.querySelector(".message-text");
  body.textContent = t("chat.thinking");
  body.classList.add("pending");
  state.turn = { article, body, steps: article.steps, stream: null, turn_id: null, stopping: false };
  set_running(true);
  $("prompt").focus();
  try {
    const result = await state.transport.call(method, args);
    if (result && result.ok) {
      state.conversation_id = result.conversation_id ?? state.conversation_id;
      show_final_answer(state.turn, typeof result.answer === "string" ? result.answer : "", result);
    } else {
      state.turn.stream?.cancel();
      if (result?.conversation_id) state.conversation_id = result.conversation_id;
      show_error(article, failure_text(result));
      restore_prompt(sent);
    }
  } catch (error) {
    state.turn.stream?.cancel();
    show_error(article, t("chat.failed_call", { message: error_text(error) }));
    restore_prompt(sent);
  } finally {
    article.steps.fold();
    state.turn = null;
    set_running(false);
    announce("announcer", t("chat.answer_complete"));
    $("prompt").focus();
  }
}

function show_final_answer(turn, answer, result) {
  const { article, body } = turn;
  body.classList.remove("pending", "streaming");
  if (turn.stream) turn.stream.finish(answer);
  else render_markdown(body, answer, markdown_options());
  article.raw_text = answer;
  if (result.stopped) {
    article.steps.stopped();
    if (answer === "") body.replaceChildren();
  }
  mark_answer(article, { ...(result.metadata ?? {}), stopped: Boolean(result.stopped || result.metadata?.stopped) });
}

// Removes `item` and every message after it.
function remove_from(item) {
  while (item) {
    const next = item.nextElementSibling;
    item.remove();
    item = next;
  }
}

async function send() {
  if (state.turn) return;
  const prompt = $("prompt").value;
  const mode = $("mode").value || "auto";
  const research = $("research").checked;
  if (state.editing && prompt.trim() !== "") {
    const last_user = [...$("messages").querySelectorAll(".message.user")].at(-1);
    if (last_user) remove_from(last_user);
    stop_editing();
    add_message("user", prompt);
    await run_turn("edit_last_message", [prompt, mode, research]);
    return;
  }
  if (prompt.trim() !== "") add_message("user", prompt);
  await run_turn("send_message", [prompt, mode, research], { clears_prompt: prompt.trim() !== "" });
}

async function regenerate() {
  if (state.turn) return;
  const last = [...$("messages").querySelectorAll(".message")].at(-1);
  if (last?.classList.contains("assistant")) last.remove();
  await run_turn("regenerate_answer", [$("mode").value || "auto", $("research").checked], { clears_prompt: false });
}

function start_editing(item) {
  if (state.turn) return;
  state.editing = true;
  $("prompt").value = item.raw_text ?? "";
  follow_prompt_direction();
  $("composer").classList.add("editing");
  $("editing-note").hidden = false;
  $("prompt").focus();
}

function stop_editing() {
  state.editing = false;
  $("composer").classList.remove("editing");
  $("editing-note").hidden = true;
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

// The empty chat: a welcome, example prompts, and what still needs setting
// up, each with its fix.
function render_welcome() {
  $("welcome")?.remove();
  if ($("messages").querySelector(".message")) return;
  const welcome = element("section", "welcome");
  welcome.id = "welcome";
  welcome.append(element("h2", "", t("welcome.title")), element("p", "", t("welcome.body")));
  const examples = element("div", "welcome-examples");
  for (const key of EXAMPLES) {
    const button = element("button", "example secondary");
    show_plain(button, t(key), page_direction());
    button.type = "button";
    button.addEventListener("click", () => {
      $("prompt").value = t(key);
      follow_prompt_direction();
      $("prompt").focus();
    });
    examples.append(button);
  }
  welcome.append(examples);
  const needs = Array.isArray(state.first_run?.needs) ? state.first_run.needs : [];
  if (needs.length) {
    welcome.append(element("h3", "", t("welcome.needs")));
    const list = element("ul", "welcome-needs");
    for (const need of needs) {
      const item = element("li", `need need-${need.item ?? ""}`);
      const what = element("div", "need-text");
      show_message(what, localized_text(need), page_direction());
      const fix = element("div", "need-fix");
      show_message(fix, localized_text(need.fix), page_direction());
      item.append(what, fix);
      list.append(item);
    }
    welcome.append(list);
  }
  $("messages").append(welcome);
}

function show_conversation(conversation) {
  state.conversation_id = conversation?.conversation_id ?? null;
  $("messages").replaceChildren();
  for (const message of conversation?.messages ?? []) {
    if (message.role === "system" || message.role === "tool") continue;
    const assistant = message.role !== "user";
    add_message(message.role, String(message.content ?? ""), { markdown: assistant, metadata: assistant ? message.metadata ?? {} : null });
  }
  render_welcome();
}

async function new_conversation() {
  if (state.turn) return;
  try {
    await state.transport.call("reset_conversation");
    stop_editing();
    show_conversation(null);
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

let search_timer = null;

async function refresh_conversations() {
  if (!state.transport?.has_access()) return;
  const query = $("conversation-search").value.trim();
  try {
    if (query) {
      const found = await state.transport.call("search_conversations", [query]);
      if ($("conversation-search").value.trim() !== query) return;  // typed on since
      render_conversations(Array.isArray(found) ? found : [], { searching: true });
    } else {
      const list = await state.transport.call("list_conversations");
      render_conversations(Array.isArray(list) ? list : []);
    }
  } catch (error) {
    set_conversations_status(error_text(error), true);
  }
}

function title_of(summary) {
  return summary.title && String(summary.title).trim() ? String(summary.title) : t("conversations.untitled");
}

// Where the search matched: the text around it with the match marked.
function match_view(match) {
  const line = element("div", "conversation-match");
  line.dir = "auto";
  if (match.field === "title") line.append(element("span", "match-field", t("conversations.match_title") + " "));
  line.append(String(match.before ?? ""), element("mark", "", String(match.text ?? "")), String(match.after ?? ""));
  return line;
}

function render_conversations(list, { searching = false } = {}) {
  const target = $("conversation-list");
  target.replaceChildren();
  set_conversations_status(searching ? count_text("conversations.found", list.length) : "");
  if (list.length === 0) target.append(element("li", "empty", t(searching ? "conversations.none_found" : "conversations.empty")));
  for (const entry of list) {
    const summary = { ...entry, id: entry.id ?? entry.conversation_id };
    const item = element("li", "conversation");
    item.dataset.id = summary.id;
    if (summary.id === state.conversation_id) item.classList.add("current");
    const text = element("div", "conversation-text");
    const title = element("div", "conversation-title", title_of(summary));
    title.dir = "auto";
    text.append(title);
    const details = [format_date(summary.updated_at || summary.created_at)];
    if (typeof summary.message_count === "number") details.push(count_text("conversations.messages", summary.message_count));
    text.append(element("div", "conversation-meta", details.filter(Boolean).join(" · ")));
    if (summary.match) text.append(match_view(summary.match));
    else if (summary.preview) {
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
  if (state.turn) return;
  try {
    const result = await state.transport.call("load_conversation", [summary.id]);
    stop_editing();
    show_conversation({ conversation_id: result.conversation_id ?? summary.id, messages: result.messages });
    show_view("chat");
    $("prompt").focus();
  } catch (error) {
    set_conversations_status(error_text(error), true);
  }
}

async function rename_conversation(summary) {
  const title = await prompt_dialog(t("conversations.rename_prompt"), summary.title ?? "");
  if (title === null || title.trim() === "") return;
  try {
    await state.transport.call("rename_conversation", [summary.id, title.trim()]);
    await refresh_conversations();
    set_conversations_status(t("conversations.renamed"));
  } catch (error) {
    set_conversations_status(error_text(error), true);
  }
}

async function delete_conversation(summary) {
  const question = t_nodes("conversations.delete_confirm", { title: title_of(summary) });
  if (!(await confirm_dialog(question))) return;
  try {
    await state.transport.call("delete_conversation", [summary.id]);
    if (summary.id === state.conversation_id) show_conversation(null);
    await refresh_conversations();
    set_conversations_status(t("conversations.deleted"));
  } catch (error) {
    set_conversations_status(error_text(error), true);
  }
}

async function export_conversation(summary) {
  try {
    const result = await state.transport.call("export_conversation", [summary.id]);
    const status = $("conversations-status");
    status.classList.toggle("error", !result?.ok);
    if (result && result.ok) status.replaceChildren(t_nodes("conversations.exported", { path: result.path }));
    else status.textContent = localized_text(result?.error_detail) || String(result?.error ?? "");
    for (const path of status.querySelectorAll("bdi")) path.dir = "ltr";
  } catch (error) {
    set_conversations_status(error_text(error), true);
  }
}

// ---- health, setup, about ----------------------------------------------------

function render_health() {
  const boot = state.bootstrap;
  render_health_view($("health"), boot?.health ?? null, boot?.setup ?? null, boot?.first_run ?? state.first_run);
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

function render_keys() {
  const target = $("keys");
  target.replaceChildren();
  for (const { keys, text } of KEYS) {
    const term = element("dt");
    const combination = element("kbd", "", keys);
    combination.dir = "ltr";
    term.append(combination);
    target.append(term, element("dd", "", t(text)));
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
  render_keys();
  render_welcome();
  for (const item of $("messages").querySelectorAll(".message.assistant")) item.steps?.relabel();
  if (!$("view-conversations").hidden) refresh_conversations();
}

// ---- start -------------------------------------------------------------------

function wire_controls() {
  for (const tab of tabs()) {
    tab.addEventListener("click", () => show_view(tab.dataset.view));
    tab.addEventListener("keydown", on_tab_key);
  }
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
  $("stop").addEventListener("click", stop_turn);
  $("cancel-edit").addEventListener("click", () => {
    stop_editing();
    $("prompt").value = "";
    follow_prompt_direction();
    $("prompt").focus();
  });
  $("new-chat").addEventListener("click", new_conversation);
  $("conversations-new").addEventListener("click", new_conversation);
  $("conversations-refresh").addEventListener("click", refresh_conversations);
  $("conversation-search").addEventListener("input", () => {
    clearTimeout(search_timer);
    search_timer = setTimeout(refresh_conversations, 150);
  });
  $("health-refresh").addEventListener("click", refresh_health);
  $("language-switch").addEventListener("click", () => {
    const code = language() === "ar" ? "en" : "ar";
    remember_language(code);
    switch_language(code);
  });
  wire_keys({
    new_chat: new_conversation,
    search: () => {
      show_view("conversations");
      $("conversation-search").focus();
      $("conversation-search").select();
    },
    focus_prompt: () => {
      show_view("chat");
      $("prompt").focus();
    },
    stop: () => {
      if (!state.turn) return false;
      stop_turn();
      return true;
    },
  });
}

// The conversation the next message continues: the one the program holds
// (the last one after a start), shown so that the page never hides it.
async function show_current_conversation() {
  let conversation = state.bootstrap?.conversation;
  if (conversation === undefined) {
    try {
      conversation = await state.transport.call("get_current_conversation");
    } catch {
      conversation = null;
    }
  }
  show_conversation(conversation);
}

async function start() {
  window.zorvikApproval = ask_approval;
  apply_language(saved_language());
  $("language-switch").textContent = t("language.switch");
  fill_modes();
  show_view("chat");
  wire_controls();
  render_keys();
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
    state.first_run = state.bootstrap?.first_run ?? null;
    set_time_zone(state.bootstrap?.identity?.timezone);
  } catch (error) {
    show_banner(t("error.bootstrap", { message: error_text(error) }));
  }
  try {
    state.changelog = await state.transport.call("get_changelog");
  } catch {
    state.changelog = null;
  }
  await markdown;
  await switch_language(saved_language(state.bootstrap?.identity?.language));
  await show_current_conversation();
  document.documentElement.dataset.ready = "true";
  $("prompt").focus();
}

start();
