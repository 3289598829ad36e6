// Direction of mixed Arabic and Latin text. A block's base direction is the
// majority of its strong characters (ties: the page's), so "Python هي لغة
// برمجة" stays right to left. Paths, addresses and Latin words that end in
// symbols ("C++", "C#", "Node.js") are isolated left to right so that they
// keep their shape and order inside a right-to-left sentence; they and code
// do not count towards the majority.

const RTL = /[\p{Script=Arabic}\p{Script=Hebrew}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}]/u;
const LETTER = /\p{L}/u;

// Runs kept left to right: an address, a Windows or POSIX path (a "/" not
// preceded by a letter, so "و/أو" stays prose), a Latin word with "+", "#"
// or ".part" after it. Trailing sentence punctuation stays outside.
const LTR_RUN = new RegExp(
  [
    String.raw`https?:\/\/[^\s<>"]*[^\s<>".,;:!?؟،)\]]`,
    String.raw`[A-Za-z]:\\[^\s<>"]*[^\s<>".,;:!?؟،)\]]`,
    String.raw`(?<![\p{L}\p{N}/])(?:~|\.{1,2})?\/[^\s<>"]*[^\s<>".,;:!?؟،)\]]`,
    String.raw`(?<![\p{L}\p{N}])[A-Za-z][A-Za-z0-9]*(?:[+#]+|(?:\.[A-Za-z0-9]+)+)(?![\p{L}\p{N}])`,
  ].join("|"),
  "gu",
);

// Elements whose text never counts and is never split: code, and runs
// already isolated.
const OPAQUE = "code, pre, kbd, samp, .ltr, bdi, .copy-code";

// [right-to-left, left-to-right] strong characters of `text`.
function count(text, counts) {
  for (const character of text) {
    if (RTL.test(character)) counts[0] += 1;
    else if (LETTER.test(character)) counts[1] += 1;
  }
  return counts;
}

function direction_from(counts, fallback) {
  if (counts[0] === counts[1]) return fallback;
  return counts[0] > counts[1] ? "rtl" : "ltr";
}

// The base direction of a plain text, its isolated runs and `code` left out.
export function text_direction(text, fallback) {
  return direction_from(count(String(text ?? "").replace(/`[^`\n]*`/g, " ").replace(LTR_RUN, " "), [0, 0]), fallback);
}

// [right-to-left, left-to-right] strong characters of the prose under the
// nodes (code and isolated runs left out), added to `counts`.
export function strong_counts(nodes, counts = [0, 0]) {
  for (const root of nodes) {
    if (root.nodeType === Node.TEXT_NODE) {
      count(root.nodeValue.replace(LTR_RUN, " "), counts);
      continue;
    }
    if (root.nodeType !== Node.ELEMENT_NODE || root.matches(OPAQUE)) continue;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement?.closest(OPAQUE)) continue;
      count(node.nodeValue.replace(LTR_RUN, " "), counts);
    }
  }
  return counts;
}

export { direction_from };

// The base direction of an element's prose (code and isolated runs left out).
export function element_direction(root, fallback) {
  return direction_from(strong_counts([root]), fallback);
}

function ltr_span(text) {
  const span = document.createElement("span");
  span.className = "ltr";
  span.dir = "ltr";
  span.textContent = text;
  return span;
}

// Wraps every path, address and symbol-ended Latin word in the text under
// `root` (outside code and links) in a left-to-right isolate.
export function isolate_runs(root) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.parentElement?.closest(`${OPAQUE}, a`)) nodes.push(node);
  }
  for (const node of nodes) {
    const text = node.nodeValue;
    LTR_RUN.lastIndex = 0;
    if (!LTR_RUN.test(text)) continue;
    LTR_RUN.lastIndex = 0;
    const parts = document.createDocumentFragment();
    let at = 0;
    for (const match of text.matchAll(LTR_RUN)) {
      if (match.index > at) parts.append(text.slice(at, match.index));
      parts.append(ltr_span(match[0]));
      at = match.index + match[0].length;
    }
    if (at < text.length) parts.append(text.slice(at));
    node.replaceWith(parts);
  }
  // Inline code and links that show an address run left to right as a unit.
  for (const code of root.querySelectorAll("code")) if (!code.closest("pre")) code.dir = "ltr";
  for (const link of root.querySelectorAll("a")) if (/^\s*(https?:\/\/|www\.)/i.test(link.textContent)) link.dir = "ltr";
}

// Plain text (a user's message, an error) laid out like an answer: its own
// base direction, its runs isolated.
export function show_plain(container, text, fallback) {
  container.textContent = text;
  isolate_runs(container);
  container.dir = text_direction(text, fallback);
}

// A program's message (an error, a fix): `code` between backticks shown as
// code, the rest as plain text laid out like show_plain.
export function show_message(container, text, fallback) {
  container.replaceChildren();
  String(text ?? "").split(/`([^`\n]+)`/).forEach((part, index) => {
    if (index % 2 === 0) {
      container.append(part);
      return;
    }
    const code = document.createElement("code");
    code.dir = "ltr";
    code.textContent = part;
    container.append(code);
  });
  isolate_runs(container);
  container.dir = text_direction(text, fallback);
}

// Gives each top-level block of a rendered answer its own base direction;
// nested blocks (list items, quoted paragraphs, cells) follow their block,
// so list bullets stay on the block's side inside the bubble.
export function direct_blocks(nodes, fallback) {
  for (const node of nodes) {
    if (node.nodeType !== Node.ELEMENT_NODE || node.matches("pre, .code-block, hr")) continue;
    node.dir = element_direction(node, fallback);
  }
}
