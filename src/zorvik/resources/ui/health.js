// The health view: first a summary a person can act on (the runtime in use,
// up or down, its models; whether chat, deep-local and cloud are ready; the
// tools offered; the roots), each missing piece with its fix; then the
// setup's components; then every detail, folded, with translated labels.
// A raw key is never shown: a label without a text is written out from its
// name. Rows that only concern Windows are left out on other systems, and a
// server that answers is "running" in every row that names it.

import { has_text, language, t } from "./i18n.js";

function element(tag, class_name, text) {
  const node = document.createElement(tag);
  if (class_name) node.className = class_name;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

function ltr_text(text) {
  const node = element("bdi", "", String(text));
  node.dir = "ltr";
  return node;
}

function list_text(values) {
  return values.join(language() === "ar" ? "، " : ", ");
}

const WINDOWS_ONLY = new Set(["webview2"]);

export function on_windows(setup) {
  return /^windows/i.test(String(setup?.platform ?? ""));
}

// A label for a field of the report: its text, else its name in words.
function field_label(key) {
  const text_key = `health.field.${key}`;
  if (has_text(text_key)) return t(text_key);
  return String(key).replace(/[_.]+/g, " ");
}

// One summary row: a state (ok or not), what it is, and a fix when not ok.
function row(ok, label, value_nodes, fix) {
  const item = element("li", `health-row ${ok ? "ok" : "missing"}`);
  item.append(element("span", "health-state", ok ? t("health.ok") : t("health.missing")), " ");
  item.append(element("span", "health-label", label), " ");
  const value = element("span", "health-value");
  value.append(...value_nodes);
  item.append(value);
  if (!ok && fix) {
    const advice = element("div", "health-fix");
    advice.append(element("span", "health-fix-label", t("health.fix") + " "), ...fix);
    item.append(advice);
  }
  return item;
}

// The fix text with `command` shown as code.
function fix_with(key, values) {
  const nodes = [];
  const text = t(key, values);
  const command = values.command;
  const at = command ? text.indexOf(command) : -1;
  if (at === -1) return [text];
  const code = element("code", "", command);
  code.dir = "ltr";
  nodes.push(text.slice(0, at), code, text.slice(at + command.length));
  return nodes;
}

function active_runtime(health) {
  const runtimes = Array.isArray(health.local_runtimes) ? health.local_runtimes : [];
  return runtimes.find((runtime) => runtime.id === health.active_local_runtime) ?? { id: health.active_local_runtime };
}

function summary(health) {
  const list = element("ul", "health-summary");
  const runtime = active_runtime(health);
  const name = runtime.label || runtime.id || "—";
  const up = Boolean(runtime.healthy ?? (runtime.id === "ollama" && health.ollama));
  const address = runtime.base_url || runtime.url || "";
  const server = [ltr_text(name)];
  if (address) server.push(" ", ltr_text(address));
  server.push(" — ", up ? t("health.running") : t("health.not_running"));
  const start = runtime.id === "ollama" || !runtime.id ? "ollama serve" : "";
  list.append(row(up, t("health.runtime"), server, start ? fix_with("health.fix.start_server", { server: name, command: start }) : [t("health.fix.start_other", { server: name })]));
  const models = Array.isArray(runtime.models) ? runtime.models : Array.isArray(health.models) ? health.models : [];
  list.append(row(models.length > 0, t("health.models"), [models.length ? ltr_text(list_text(models)) : "—"],
    up ? fix_with("health.fix.pull", { command: `ollama pull ${health.active_local_model || ""}`.trim() }) : [t("health.fix.server_first")]));
  const model = health.active_local_model || "";
  list.append(row(Boolean(health.local_model_ready), t("health.chat"), [model ? ltr_text(model) : "—"],
    up ? fix_with("health.fix.pull", { command: `ollama pull ${model}`.trim() }) : [t("health.fix.server_first")]));
  list.append(row(Boolean(health.deep_local_model_ready), t("health.deep_local"), [health.deep_local_model_ready ? t("health.ready") : t("health.not_ready")],
    [t("health.fix.deep_local")]));
  list.append(row(Boolean(health.cloud_configured), t("health.cloud"), [health.cloud_configured ? t("health.ready") : t("health.not_configured")],
    [t("health.fix.cloud")]));
  const tools = Array.isArray(health.tools) ? health.tools : [];
  list.append(row(tools.length > 0, t("health.tools"), [String(tools.length)], [t("health.fix.tools")]));
  const reads = Array.isArray(health.read_roots) ? health.read_roots : [];
  const writes = Array.isArray(health.write_roots) ? health.write_roots : [];
  const roots = [...new Set([...reads, ...writes])];
  const root_nodes = [];
  for (const [index, root] of roots.entries()) {
    if (index) root_nodes.push(language() === "ar" ? "، " : ", ");
    root_nodes.push(ltr_text(root));
  }
  list.append(row(roots.length > 0, t("health.roots"), root_nodes.length ? root_nodes : ["—"], [t("health.fix.roots")]));
  return list;
}

// A setup component's state in one word; a server that answers is running
// whatever the search for its program found.
function component_state(component, health) {
  if (component.id === "ollama" && health?.ollama) return ["running", true];
  if (component.id === "model" && health?.local_model_ready) return ["ready", true];
  return component.installed ? ["installed", true] : ["not_installed", false];
}

function component_text(component, field) {
  const key = component[`${field}_key`];
  if (typeof key === "string" && has_text(key)) return t(key, component.values ?? { model: component.model ?? "" });
  const text = component[field];
  return typeof text === "string" && !/^[a-z0-9_]+(\.[a-z0-9_]+){2,}$/.test(text) ? text : "";
}

function setup_view(setup, health) {
  const section = element("section", "setup-summary");
  const components = (Array.isArray(setup?.components) ? setup.components : [])
    .filter((component) => on_windows(setup) || !WINDOWS_ONLY.has(component.id));
  const list = element("ul", "setup-components");
  for (const component of components) {
    const [state, ok] = component_state(component, health);
    const label = component_text(component, "label") || field_label(component.id ?? "");
    const detail = state === "running" || state === "ready" ? "" : component_text(component, "detail");
    const nodes = [t(`health.component.${state}`)];
    if (detail) nodes.push(" — ", detail);
    if (!component.required) nodes.push(" ", element("span", "optional", t("health.optional")));
    list.append(row(ok, label, nodes, ok ? null : [component_text(component, "description") || t("health.fix.setup")]));
  }
  section.append(list);
  return section;
}

function fact_value(value, depth, hide) {
  if (value === null || value === undefined || value === "") return element("span", "fact-null", "—");
  if (typeof value === "boolean") return element("span", value ? "fact-yes" : "fact-no", value ? t("common.yes") : t("common.no"));
  if (typeof value !== "object") {
    const text = element("span", "", String(value));
    text.dir = "auto";
    return text;
  }
  if (Array.isArray(value) && value.every((entry) => entry === null || typeof entry !== "object")) {
    const text = element("span", "", value.length ? list_text(value) : "—");
    text.dir = "auto";
    return text;
  }
  return facts(value, depth + 1, hide);
}

// Every field, as nested lists with translated labels. Key fields (the
// program's own lookup keys) are left out: their texts are shown instead.
function facts(value, depth = 0, hide = () => false) {
  const list = element("dl", "fact-list");
  if (depth > 4) {
    list.append(element("dd", "", JSON.stringify(value)));
    return list;
  }
  const entries = Array.isArray(value) ? value.map((entry, index) => [String(index + 1), entry]) : Object.entries(value ?? {});
  for (const [key, entry] of entries) {
    if (/_key$|_values$/.test(key) || hide(key, entry)) continue;
    const term = element("dt", "", label_of(key, entry));
    const detail = element("dd");
    detail.append(fact_value(entry, depth, hide));
    list.append(term, detail);
  }
  return list;
}

function label_of(key, entry) {
  if (entry && typeof entry === "object" && !Array.isArray(entry)) {
    const label = component_text(entry, "label");
    if (label) return label;
    if (entry.label) return String(entry.label);
    if (entry.id) return field_label(entry.id);
  }
  return /^\d+$/.test(key) ? key : field_label(key);
}

function folded(title_key, content) {
  const details = element("details", "health-details");
  details.append(element("summary", "", t(title_key)), content);
  return details;
}

// Fills `target` with the summary, the setup and the folded details.
export function render_health_view(target, health, setup) {
  target.replaceChildren();
  if (health) target.append(element("h2", "", t("health.summary")), summary(health));
  if (setup) {
    const heading = element("h2", "", t("setup.title"));
    const state = element("p", `setup-state ${setup.ready ? "ok" : "missing"}`, setup.ready ? t("health.setup_ready") : t("health.setup_attention"));
    target.append(heading, state, setup_view(setup, health));
  }
  const windows = on_windows(setup);
  const hide = (key, entry) => !windows && entry && typeof entry === "object" && WINDOWS_ONLY.has(entry.id);
  if (health) target.append(folded("health.details", facts(health, 0, hide)));
  if (setup) target.append(folded("health.setup_details", facts(setup, 0, hide)));
  if (!health && !setup) target.append(element("p", "status", t("health.unknown")));
}
