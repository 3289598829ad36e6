// Answers rendered as Markdown: markdown-it with raw HTML off, DOMPurify
// over its output, highlight.js for code. When the libraries are missing
// the answer is shown as plain text; model text never reaches innerHTML
// any other way.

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

// Fills `container` with the rendered answer. Code blocks get a copy
// button labelled `copy_label`; `on_link(url)` receives clicked links.
export function render_markdown(container, text, { copy_label, copied_label, on_link }) {
  container.replaceChildren();
  if (!renderer || !sanitizer) {
    container.textContent = text;
    container.classList.add("plain");
    return;
  }
  const clean = sanitizer.sanitize(renderer.render(text), {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select"],
    FORBID_ATTR: ["style"],
  });
  container.innerHTML = clean;
  for (const element of container.querySelectorAll("p, li, td, th, blockquote, h1, h2, h3, h4, h5, h6")) {
    element.setAttribute("dir", "auto");
  }
  for (const block of container.querySelectorAll("pre")) add_copy_button(block, copy_label, copied_label);
  for (const link of container.querySelectorAll("a[href]")) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      on_link(link.href);
    });
  }
}

function add_copy_button(block, copy_label, copied_label) {
  block.setAttribute("dir", "ltr");
  const wrapper = document.createElement("div");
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

async function copy_text(text) {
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
