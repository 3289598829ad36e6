// Answers rendered as Markdown: markdown-it with raw HTML off, DOMPurify
// over its output, highlight.js for code. When the libraries are missing
// the answer is shown as plain text; model text never reaches innerHTML
// any other way.

import { direct_blocks, direction_from, element_direction, isolate_runs, show_plain, strong_counts } from "./bidi.js";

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

// The sanitizer hands back the cleaned nodes themselves: serialising them
// to text and parsing that again cost more than the cleaning.
const SANITIZE = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select"],
  FORBID_ATTR: ["style"],
  RETURN_DOM_FRAGMENT: true,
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
  holder.append(sanitizer.sanitize(renderer.render(text), SANITIZE));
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

// The unfinished block without an emphasis or code mark still waiting for
// its closing one, so that "**" or "`" never flashes on screen mid-word.
export function without_open_marks(text) {
  let shown = text;
  for (const mark of ["**", "`"]) {
    if (shown.split(mark).length % 2 === 0) {
      const at = shown.lastIndexOf(mark);
      shown = shown.slice(0, at) + shown.slice(at + mark.length);
    }
  }
  return shown;
}

// Finished blocks are kept in parts of this many blocks each: a change at
// the end then lays out one part and the list of parts, not every block of
// a long answer.
const PART_BLOCKS = 16;

// Throttle: a rendering at most every INTERVAL_MS while the time spent on
// re-rendering the unfinished block and laying the answer out again stays
// within OVERHEAD_SHARE of the time spent rendering finished blocks (plus
// an allowance); past that, every MAX_WAIT_MS. So a long answer costs about
// twice one rendering of it however slowly it streams, and the screen
// still follows at least once a second.
const INTERVAL_MS = 80;
const MAX_WAIT_MS = 1000;
const OVERHEAD_SHARE = 0.75;
const OVERHEAD_ALLOWANCE_MS = 30;

// An answer rendered as Markdown while it streams: finished blocks are
// rendered once and kept, the block being written is rendered again on
// each throttled rendering. `on_render` runs after each rendering.
export class StreamingAnswer {
  constructor(container, options, { on_render = () => {} } = {}) {
    this.container = container;
    this.options = options;
    this.on_render = on_render;
    this.text = "";
    this.done = 0;  // characters rendered into kept blocks
    this.tail = [];  // nodes of the unfinished block
    this.counts = [0, 0];  // strong characters of the kept blocks
    this.kept_ms = 0;
    this.overhead_ms = 0;
    this.renderings = 0;
    this.timer = null;
    this.part = null;
    this.part_blocks = 0;
    container.replaceChildren();
  }

  // Milliseconds from one rendering to the next.
  next_delay() {
    return this.overhead_ms > this.kept_ms * OVERHEAD_SHARE + OVERHEAD_ALLOWANCE_MS ? MAX_WAIT_MS : INTERVAL_MS;
  }

  append(delta) {
    this.text += delta;
    if (this.timer === null) this.timer = setTimeout(() => this.render(), this.next_delay());
  }

  // The part that takes the next finished blocks.
  open_part() {
    if (!this.part || this.part_blocks >= PART_BLOCKS) {
      this.part = document.createElement("div");
      this.part.className = "answer-part";
      this.part_blocks = 0;
      this.container.append(this.part);
    }
    return this.part;
  }

  keep(text) {
    const started = performance.now();
    const nodes = render_nodes(text, this.options);
    this.open_part().append(...nodes);
    this.part_blocks += nodes.filter((node) => node.nodeType === Node.ELEMENT_NODE).length;
    strong_counts(nodes, this.counts);
    const spent = performance.now() - started;
    this.kept_ms += spent;
    return spent;
  }

  // One rendering: new finished blocks kept, the unfinished one rendered
  // again, and the layout done here, where its time is counted.
  render() {
    clearTimeout(this.timer);
    this.timer = null;
    const started = performance.now();
    let kept = 0;
    for (const node of this.tail) node.remove();
    this.tail = [];
    const end = stable_end(this.text, this.done);
    if (end > this.done) {
      kept = this.keep(this.text.slice(this.done, end));
      this.done = end;
    }
    if (this.done < this.text.length) {
      this.tail = render_nodes(without_open_marks(this.text.slice(this.done)), this.options);
      this.open_part().append(...this.tail);
    }
    this.set_direction(strong_counts(this.tail, [...this.counts]));
    this.on_render();
    void this.container.offsetHeight;
    this.overhead_ms += performance.now() - started - kept;
    this.renderings += 1;
  }

  // Setting the attribute, even to the same value, has the whole answer
  // styled and laid out again: only a change is written.
  set_direction(counts) {
    const direction = direction_from(counts, this.options.fallback ?? "rtl");
    if (this.container.dir !== direction) this.container.dir = direction;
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
    // Whatever is left is finished now: rendered once more, as kept blocks.
    for (const node of this.tail) node.remove();
    this.tail = [];
    if (this.done < this.text.length) {
      this.keep(this.text.slice(this.done));
      this.done = this.text.length;
    }
    this.set_direction(this.counts);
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
