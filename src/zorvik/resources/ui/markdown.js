// Answers rendered as Markdown: markdown-it with raw HTML off, DOMPurify
// over its output, highlight.js for code. When the libraries are missing
// the answer is shown as plain text; model text never reaches innerHTML
// any other way.

import { direct_blocks, element_direction, isolate_runs, show_plain } from "./bidi.js";

let renderer = null;
let sanitizer = null;

async function load_optional(path) {
  try {
    return (await import(path)).default;
  } catch {
    return null;
  }
}

export async function load_markdown() {
  const [markdownit, purify, hljs] = await Promise.all([
    load_optional("./vendor/markdown-it.js"),
    load_optional("./vendor/purify.js"),
    load_optional("./vendor/highlight.js"),
  ]);
  if (!markdownit || !purify) return false;
  sanitizer = purify;
  renderer = markdownit({
    html: false,
    linkify: true,
    breaks: true,
    highlight(code, language) {
      if (!hljs || !language || !hljs.getLanguage(language)) return "";
      try {
        return hljs.highlight(code, { language, ignoreIllegals: true }).value;
      } catch {
        return "";
      }
    },
  });
  return true;
}

const SANITIZE = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select"],
  FORBID_ATTR: ["style"],
};

// The rendered, sanitized and laid out nodes of one piece of Markdown.
// Code blocks get a copy button labelled `copy_label`; `on_link(url)`
// receives clicked links; blocks get their own direction (ties:
// `fallback`).
function render_nodes(text, { copy_label, copied_label, on_link, fallback = "rtl" }) {
  const holder = document.createElement("div");
  if (!renderer || !sanitizer) {
    show_plain(holder, text, fallback);
    return [...holder.childNodes];
  }
  holder.innerHTML = sanitizer.sanitize(renderer.render(text), SANITIZE);
  isolate_runs(holder);
  for (const block of holder.querySelectorAll("pre")) add_copy_button(block, copy_label, copied_label);
  for (const link of holder.querySelectorAll("a[href]")) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      on_link(link.href);
    });
  }
  const nodes = [...holder.childNodes];
  direct_blocks(nodes, fallback);
  return nodes;
}

// Fills `container` with the rendered answer (options as above).
export function render_markdown(container, text, options) {
  container.replaceChildren(...render_nodes(text, options));
  container.classList.toggle("plain", !renderer || !sanitizer);
  container.dir = element_direction(container, options.fallback ?? "rtl");
}

// Where the finished blocks of a streamed text end: after the last blank
// line outside a fenced code block, counted from `from` (a block start).
export function stable_end(text, from = 0) {
  let fence = null;
  let end = from;
  let at = from;
  while (at < text.length) {
    const next = text.indexOf("\n", at);
    if (next === -1) break;  // the last line is still being written
    const line = text.slice(at, next);
    const marker = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (fence) {
      if (marker && marker[1][0] === fence[0] && marker[1].length >= fence.length && line.trim() === marker[1]) fence = null;
    } else if (marker) {
      fence = marker[1];
    } else if (line.trim() === "") {
      end = next + 1;
    }
    at = next + 1;
  }
  return end;
}

// An answer rendered as Markdown while it streams: finished blocks are
// rendered once and kept, the block being written is rendered again at
// most every `interval_ms`. Each piece is rendered on its own, so the
// whole costs about one rendering of the text plus the unfinished tails.
export class StreamingAnswer {
  constructor(container, options, interval_ms = 80) {
    this.container = container;
    this.options = options;
    this.interval_ms = interval_ms;
    this.text = "";
    this.done = 0;  // characters rendered into kept blocks
    this.tail = [];  // nodes of the unfinished block
    this.timer = null;
    container.replaceChildren();
  }

  append(delta) {
    this.text += delta;
    if (this.timer === null) this.timer = setTimeout(() => this.render(), this.interval_ms);
  }

  render() {
    clearTimeout(this.timer);
    this.timer = null;
    for (const node of this.tail) node.remove();
    const end = stable_end(this.text, this.done);
    if (end > this.done) {
      this.container.append(...render_nodes(this.text.slice(this.done, end), this.options));
      this.done = end;
    }
    this.tail = this.done < this.text.length ? render_nodes(this.text.slice(this.done), this.options) : [];
    this.container.append(...this.tail);
    this.container.dir = element_direction(this.container, this.options.fallback ?? "rtl");
  }

  // Ends the stream with the final text: the rest is rendered at once, or
  // the whole again when the final text is not what was streamed.
  finish(text = this.text) {
    clearTimeout(this.timer);
    this.timer = null;
    if (text !== this.text) {
      this.text = text;
      this.done = 0;
      this.tail = [];
      render_markdown(this.container, text, this.options);
      return;
    }
    this.render();
    this.tail = [];
  }

  // Stops rendering; what is shown stays.
  cancel() {
    clearTimeout(this.timer);
    this.timer = null;
  }
}

function add_copy_button(block, copy_label, copied_label) {
  block.setAttribute("dir", "ltr");
  const wrapper = document.createElement("div");
  wrapper.dir = "ltr";
  wrapper.className = "code-block";
  block.replaceWith(wrapper);
  const button = document.createElement("button");
  button.type = "button";
  button.className = "copy-code";
  button.textContent = copy_label;
  button.addEventListener("click", async () => {
    await copy_text(block.textContent);
    button.textContent = copied_label;
    setTimeout(() => (button.textContent = copy_label), 1500);
  });
  wrapper.append(button, block);
}

export async function copy_text(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Not offered here; the selection route below works in every view.
  }
  const area = document.createElement("textarea");
  area.value = text;
  document.body.append(area);
  area.select();
  document.execCommand("copy");
  area.remove();
}
