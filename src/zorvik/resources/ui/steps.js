// The steps block above an answer: the route the turn took (server, model,
// why), each tool call with its main argument and outcome, and the
// approvals asked on the way. Open while the turn runs, folded when it
// ends. Tool starts are announced politely through `announce`.

import { localized_text, t } from "./i18n.js";

function element(tag, class_name, text) {
  const node = document.createElement(tag);
  if (class_name) node.className = class_name;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

function ltr(tag, class_name, text) {
  const node = element(tag, class_name, text);
  node.dir = "ltr";
  return node;
}

// "Ollama · qwen3:4b" for a route or a stored answer's metadata; "" when
// neither is known.
export function model_label(info) {
  const server = info?.server || info?.provider || "";
  const model = info?.model || "";
  return [server, model].filter(Boolean).join(" · ");
}

export class StepsBlock {
  constructor(announce) {
    this.announce = announce;
    this.count = 0;
    this.tools = new Map();  // call_id → item
    this.approvals = new Map();  // approval_id → item
    this.root = element("details", "steps");
    this.root.open = true;
    this.summary = element("summary", "steps-summary");
    this.list = element("ol", "steps-list");
    this.root.append(this.summary, this.list);
    this.root.hidden = true;
    this.relabel();
  }

  relabel() {
    this.summary.textContent = t("steps.title", { count: this.count });
  }

  add(item) {
    this.count += 1;
    this.list.append(item);
    this.root.hidden = false;
    this.relabel();
    return item;
  }

  route(event) {
    const item = element("li", "step route");
    item.append(element("span", "step-label", t("steps.route")), " ");
    item.append(ltr("bdi", "step-model", model_label(event)));
    if (event.address) item.append(" ", ltr("bdi", "step-address", String(event.address)));
    const why = localized_text(event.why) || event.reason;
    if (why) {
      const reason = element("div", "step-why", why);
      reason.dir = "auto";
      item.append(reason);
    }
    this.add(item);
  }

  tool_started(event) {
    const item = element("li", "step tool running");
    item.append(ltr("code", "step-tool", String(event.tool ?? "")));
    const value = event.main_argument?.value;
    if (value) item.append(" ", ltr("bdi", `step-argument ${event.main_argument.kind ?? ""}`, String(value)));
    item.append(" ", element("span", "step-outcome", t("steps.running")));
    this.tools.set(event.call_id, item);
    this.add(item);
    this.announce(t("steps.tool_started", { tool: String(event.tool ?? "") }));
  }

  tool_completed(event) {
    const item = this.tools.get(event.call_id);
    if (!item) return;
    item.classList.remove("running");
    item.classList.add(event.ok ? "ok" : "failed");
    const seconds = typeof event.duration_ms === "number" ? (event.duration_ms / 1000).toFixed(1) : null;
    const outcome = event.ok ? t("steps.done") : t("steps.failed");
    item.querySelector(".step-outcome").textContent = seconds === null ? outcome : `${outcome} (${t("steps.seconds", { seconds })})`;
    const explained = localized_text(event.why) || event.summary;
    if (explained && !event.ok) {
      const summary = element("div", "step-summary", String(explained));
      summary.dir = "auto";
      item.append(summary);
    }
  }

  // An approval asked, then answered or withdrawn: one line that changes.
  // Events without an id are matched by their tool; a withdrawal by its id
  // ends the approval still waiting.
  approval(event, state) {
    const key = event.approval_id !== undefined ? `id:${event.approval_id}` : `tool:${event.tool}`;
    let item = this.approvals.get(key) ?? (state === "withdrawn" ? this.waiting : null);
    if (!item) item = this.add(element("li", "step approval"));
    if (state === "asked") {
      this.approvals.set(key, item);
      this.waiting = item;
    } else {
      this.approvals.delete(key);
      if (this.waiting === item) this.waiting = null;
    }
    const tool = event.tool ?? item.dataset.tool ?? "";
    item.dataset.tool = tool;
    item.replaceChildren(element("span", "step-label", t(`steps.approval_${state}`)), " ", ltr("code", "step-tool", tool));
  }

  stopped() {
    for (const item of this.tools.values()) {
      if (!item.classList.contains("running")) continue;
      item.classList.replace("running", "failed");
      item.querySelector(".step-outcome").textContent = t("steps.stopped");
    }
  }

  // The turn ended: the block folds (it stays when it holds nothing).
  fold() {
    this.root.open = false;
  }
}
