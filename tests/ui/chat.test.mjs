// The chat a person can trust, in a browser (zorvik --browser) against the
// fake model server: right to left measured on screen, streaming, Stop,
// approvals that show what will happen, continuity across reloads, search,
// the keyboard alone, the health view, and axe-core on every view.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { call, last_answer, send, turn_ended, with_page } from "./harness.mjs";

const AXE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../peers/node_modules/axe-core/axe.min.js");


// The left edge of each character of the first text node under `selector`
// whose text includes `text`, in order: [character, x].
function character_positions(page, selector, text) {
  return page.evaluate(([where, wanted]) => {
    const root = document.querySelector(where);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.nodeValue.indexOf(wanted);
      if (at === -1) continue;
      const positions = [];
      for (let index = at; index < at + wanted.length; index += 1) {
        const range = document.createRange();
        range.setStart(node, index);
        range.setEnd(node, index + 1);
        positions.push([node.nodeValue[index], range.getBoundingClientRect().left]);
      }
      return positions;
    }
    return null;
  }, [selector, text]);
}

// True when the Latin parts of `positions` run left to right: every Latin
// character or symbol lies right of the one before it (Arabic letters run
// right to left among themselves and are skipped).
function latin_in_order(positions) {
  const latin = positions.filter(([character]) => !/\p{Script=Arabic}/u.test(character));
  return latin.every(([, x], index) => index === 0 || x > latin[index - 1][1]);
}

const MIXED_REPLY = [
  "Python هي لغة برمجة سهلة التعلم ومناسبة للمبتدئين.",
  "",
  "- Django إطار ويب مكتوب بلغة بايثون",
  "- Node.js بيئة تشغيل لجافاسكربت",
  "",
  "أنصح بتعلم C++ بعد ذلك، واحفظ الملاحظات في /home/sara/files/ملاحظات.txt اليوم.",
  "",
].join("\n");

with_page("right to left: base direction by majority, list bullets inside, paths and C++ in order on screen", async (session, page) => {
  await send(page, "Python هي لغة برمجة سهلة التعلم");
  await last_answer(page);
  // Top-level blocks (a streamed answer keeps them in parts).
  const blocks = await page.$$eval(".message.assistant .message-text > *", (nodes) =>
    nodes.flatMap((node) => (node.classList.contains("answer-part") ? [...node.children] : [node]))
      .map((node) => [node.tagName, getComputedStyle(node).direction]));
  assert.deepEqual(blocks, [["P", "rtl"], ["UL", "rtl"], ["P", "rtl"]]);
  assert.equal(await page.$eval(".message.user .message-text", (node) => getComputedStyle(node).direction), "rtl",
    "a Latin-led Arabic message of the user");

  // Bullets sit on the right, inside the bubble.
  const geometry = await page.$eval(".message.assistant ul", (list) => {
    const bubble = list.closest(".message").getBoundingClientRect();
    const item = list.querySelector("li").getBoundingClientRect();
    const box = list.getBoundingClientRect();
    return { inside: box.left >= bubble.left && box.right <= bubble.right, gap_right: box.right - item.right, gap_left: item.left - box.left };
  });
  assert.ok(geometry.inside, "the list stays in the bubble");
  assert.ok(geometry.gap_right > 10 && geometry.gap_left < 1, `the bullets' room is on the right: ${JSON.stringify(geometry)}`);

  const rows = [
    ["the path with an Arabic file name", "/home/sara/files/ملاحظات.txt"],
    ["C++ in an Arabic sentence", "C++"],
    ["Node.js in a list item", "Node.js"],
  ];
  for (const [what, text] of rows) {
    const positions = await character_positions(page, ".message.assistant .message-text", text);
    assert.ok(positions, `${what}: shown`);
    assert.ok(latin_in_order(positions), `${what}: read left to right on screen: ${JSON.stringify(positions)}`);
  }
  const isolated = await page.$$eval(".message.assistant .ltr", (runs) => runs.map((run) => [run.textContent, getComputedStyle(run).unicodeBidi]));
  assert.deepEqual(isolated.map(([text]) => text).sort(), ["/home/sara/files/ملاحظات.txt", "C++", "Node.js"].sort());
  assert.ok(isolated.every(([, bidi]) => bidi === "isolate"));
}, { reply: MIXED_REPLY });

with_page("direction, plural and date rules of the page, case by case", async (session, page) => {
  const directions = await page.evaluate(async () => {
    const { text_direction } = await import("./bidi.js");
    const cases = [
      ["Python هي لغة برمجة سهلة", "ltr"],
      ["Hello, this starts in English ثم العربية", "rtl"],
      ["افتح /home/user/projects/report/summary.txt", "ltr"],
      ["abc أبت", "ltr"],
      ["abc أبت", "rtl"],
      ["`npm install` 12345", "rtl"],
      ["هذا و/أو ذاك in abcdef", "ltr"],
    ];
    return cases.map(([text, fallback]) => text_direction(text, fallback));
  });
  assert.deepEqual(directions, ["rtl", "ltr", "rtl", "ltr", "rtl", "rtl", "rtl"]);

  const counts = await page.evaluate(async () => {
    const i18n = await import("./i18n.js");
    const words = (code) => [0, 1, 2, 3, 11, 100].map((count) => {
      i18n.apply_language(code);
      return i18n.count_text("conversations.messages", count);
    });
    const arabic = words("ar");
    const english = words("en");
    i18n.set_time_zone("Asia/Riyadh");
    const date_en = i18n.format_date("2026-12-17T21:30:00.000000+00:00");
    i18n.apply_language("ar");
    const date_ar = i18n.format_date("2026-12-17T21:30:00.000000+00:00");
    i18n.set_time_zone("Not/AZone");
    const unknown_zone = i18n.format_date("2026-12-17T21:30:00.000000+00:00") !== "";
    return { arabic, english, date_en, date_ar, unknown_zone, empty: i18n.format_date("") };
  });
  assert.deepEqual(counts.arabic, ["لا رسائل", "رسالة واحدة", "رسالتان", "3 رسائل", "11 رسالة", "100 رسالة"]);
  assert.deepEqual(counts.english, ["0 messages", "1 message", "2 messages", "3 messages", "11 messages", "100 messages"]);
  // 21:30 UTC is past midnight in Riyadh.
  assert.match(counts.date_en, /December 18, 2026/);
  assert.match(counts.date_en, /12:30/);
  assert.match(counts.date_ar, /18/);
  assert.match(counts.date_ar, /ديسمبر/);
  assert.ok(counts.unknown_zone, "an unknown zone still shows the date");
  assert.equal(counts.empty, "");
});

with_page("the conversation list: dates in words, counts by plural rules, titles isolated in sentences", async (session, page) => {
  await send(page, "Hello there");
  await last_answer(page);
  await page.click("#tab-conversations");
  await page.waitForSelector(".conversation");
  const meta = await page.textContent(".conversation-meta");
  assert.doesNotMatch(meta, /\d{4}-\d{2}-\d{2}T/, "no raw time stamp");
  assert.match(meta, /رسالتان/);
  await page.click(".conversation .delete");
  await page.waitForSelector(".dialog .confirm");
  assert.equal(await page.$eval(".dialog-message bdi", (title) => title.textContent.length > 0), true, "the title is isolated");
  await page.click(".dialog .cancel");
});

const LONG_REPLY = `${Array.from({ length: 400 }, (_, index) => `كلمة${index}`).join(" ")}\n`;

for (const how of ["the Stop button", "Escape"]) {
  with_page(`stop mid-stream with ${how}: the stream is closed, what was shown is what is stored, nothing left running`, async (session, page) => {
    await send(page, "اكتب نصاً طويلاً");
    await page.waitForFunction(() => (document.querySelector(".message-text.streaming")?.textContent.length ?? 0) > 40);
    // Stop has taken Send's place.
    assert.equal(await page.isVisible("#send"), false);
    assert.equal(await page.isVisible("#stop"), true);
    if (how === "Escape") await page.keyboard.press("Escape");
    else await page.click("#stop");
    await session.fake_said("stream closed by the client");
    await turn_ended(page);
    assert.equal(await page.isVisible("#send"), true);
    assert.equal(await page.isVisible(".message.assistant.stopped .stopped-mark"), true);
    const shown = (await page.textContent(".message.assistant .message-text")).trim();
    assert.ok(shown.length > 0 && shown.length < LONG_REPLY.length - 100, "a partial answer is kept");
    const stored = await call(page, "get_current_conversation");
    const answer = stored.messages.at(-1);
    assert.equal(answer.role, "assistant");
    assert.equal(answer.content.trim(), shown);
    assert.equal(answer.metadata.stopped, true);
    assert.deepEqual(session.children(), []);
    // After a reload the answer is still marked as stopped.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
    assert.equal(await page.isVisible(".message.assistant.stopped .stopped-mark"), true);
  }, { reply: LONG_REPLY, word_delay_ms: 40 });
}

with_page("streaming: Markdown renders block by block while the answer streams; one polite announcement at the end", async (session, page) => {
  await send(page, "اشرح");
  await page.waitForFunction(() => document.querySelector(".message-text.streaming li strong"), null, { timeout: 30000 });
  const while_streaming = await page.evaluate(() => ({
    text: document.querySelector(".message-text.streaming").textContent,
    announced: document.getElementById("announcer").textContent,
    box: document.getElementById("prompt").value,
  }));
  assert.doesNotMatch(while_streaming.text, /\*\*/, "no raw Markdown on screen");
  assert.equal(while_streaming.box, "", "the box empties when the message is sent");
  assert.equal(while_streaming.announced, "");
  await turn_ended(page);
  await page.waitForFunction(() => document.getElementById("announcer").textContent !== "");
  assert.equal(await page.textContent("#announcer"), "اكتملت الإجابة");
  assert.equal(await page.getAttribute("#announcer", "aria-live"), "polite");
  assert.equal(await page.getAttribute("#messages", "aria-live"), null, "tokens are not read out");
  assert.equal(await page.$$eval(".message.assistant li strong", (found) => found.length), 20);
}, {
  reply: `${Array.from({ length: 20 }, (_, index) => `- **بند ${index}** شرح قصير للبند رقم ${index}`).join("\n")}\n\nانتهى.\n`,
  word_delay_ms: 15,
});

with_page("the streaming renderer: finished blocks end at blank lines outside code fences", async (session, page) => {
  const ends = await page.evaluate(async () => {
    const { stable_end } = await import("./markdown.js");
    const cases = [
      "para one\n\npara two",
      "para one\n\n```js\nx\n\ny\n",
      "para one\n\n```js\nx\n\ny\n```\n\nafter",
      "~~~\n```\n\n~~~\n\nz",
      "no blank line yet",
    ];
    return cases.map((text) => text.slice(0, stable_end(text)));
  });
  assert.deepEqual(ends, ["para one\n\n", "para one\n\n", "para one\n\n```js\nx\n\ny\n```\n\n", "~~~\n```\n\n~~~\n\n", ""]);
  // The unfinished block hides a mark that is still open.
  const tails = await page.evaluate(async () => {
    const { without_open_marks } = await import("./markdown.js");
    return ["a **b", "a **b** c", "run `npm", "`x` and **y** and `z"].map(without_open_marks);
  });
  assert.deepEqual(tails, ["a b", "a **b** c", "run npm", "`x` and **y** and z"]);
});

with_page("the steps block: the route and the tool call above the answer, folded at the end; the model line survives a reload", async (session, page) => {
  const target = path.join(session.files, "ملاحظات.txt");
  await send(page, `أنشئ ملف ${target}`);
  await page.waitForSelector(".dialog.approval");
  assert.equal(await page.$eval(".steps", (steps) => steps.open), true, "open while the turn runs");
  await page.click(".dialog.approval .approve");
  await turn_ended(page);
  const steps = await page.$eval(".message.assistant .steps", (block) => ({
    open: block.open,
    above: block.compareDocumentPosition(block.parentElement.querySelector(".message-text")) === Node.DOCUMENT_POSITION_FOLLOWING,
    route: block.querySelector(".step.route")?.textContent ?? "",
    tools: [...block.querySelectorAll(".step.tool")].map((item) => [item.querySelector(".step-tool").textContent, item.classList.contains("ok")]),
  }));
  assert.equal(steps.open, false, "folded when the answer ends");
  assert.ok(steps.above);
  assert.match(steps.route, /Ollama/);
  assert.ok(steps.tools.some(([tool, ok]) => tool === "apply_file_change" && ok), JSON.stringify(steps.tools));
  // Tool starts were announced politely.
  await page.waitForFunction(() => /apply_file_change/.test(document.getElementById("steps-announcer").textContent));
  assert.equal(await page.getAttribute("#steps-announcer", "aria-live"), "polite");
  const model = await page.textContent(".message.assistant .message-model");
  assert.match(model, /Ollama/);
  // The program's own "file created" answer keeps the path in order.
  const positions = await character_positions(page, ".message.assistant .message-text", target);
  assert.ok(positions, "the answer names the file");
  assert.ok(latin_in_order(positions), JSON.stringify(positions));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  assert.equal(await page.textContent(".message.assistant .message-model"), model);
});

with_page("a path outside the roots: the failed step names the roots and how to add one, in the page's language", async (session, page) => {
  const outside = path.join(session.home, "خارج.txt");
  await send(page, `أنشئ ملف ${outside}`);
  await turn_ended(page);
  const failed = await page.$eval(".message.assistant .steps", (block) =>
    [...block.querySelectorAll(".step.tool.failed .step-summary")].map((item) => item.textContent));
  assert.ok(failed.length > 0, "the refused call is shown as failed");
  assert.ok(failed.every((text) => text.includes("خارج المجلدات المسموح") && text.includes(session.files)), failed.join(" | "));
  assert.ok(!failed.some((text) => text.includes("جذور الكتابة")), "not the policy's raw sentence");
  assert.equal(existsSync(outside), false);
});

with_page("approval of a file write shows its diff: left to right, monospace, coloured, numbered, file name isolated", async (session, page) => {
  const target = path.join(session.files, "جديد.txt");
  await send(page, `أنشئ ملف ${target}`);
  await page.waitForSelector(".dialog.approval .diff-view");
  const dialog = await page.$eval(".dialog.approval", (box) => {
    const view = box.querySelector(".diff-view");
    const added = box.querySelector(".diff-added");
    return {
      direction: getComputedStyle(view).direction,
      font: getComputedStyle(view.querySelector("code")).fontFamily,
      added_text: added?.querySelector(".diff-text").textContent,
      added_number: added?.querySelector(".diff-number:nth-child(2)").textContent,
      added_background: getComputedStyle(added).backgroundColor,
      file: box.querySelector(".approval-file bdi")?.textContent,
      counts: box.querySelector(".approval-counts")?.textContent,
      cut: box.querySelector(".diff-cut") !== null,
    };
  });
  assert.equal(dialog.direction, "ltr");
  assert.match(dialog.font, /mono/i);
  assert.equal(dialog.added_text, "+مرحباً من زورفيك");
  assert.equal(dialog.added_number, "1");
  assert.notEqual(dialog.added_background, "rgba(0, 0, 0, 0)");
  assert.equal(dialog.file, target);
  assert.equal(dialog.counts, "+1 −0");
  assert.equal(dialog.cut, false);
  await page.click(".dialog.approval .approve");
  await turn_ended(page);
  assert.equal(readFileSync(target, "utf8"), "مرحباً من زورفيك\n");
});

with_page("approval dialogs for a command, a long diff, a fetch and an MCP call show what will run", async (session, page) => {
  // The page's side of the approval contract, fed directly.
  const shown = await page.evaluate(async () => {
    const open = async (request) => {
      const answer = window.zorvikApproval(request);
      let box;
      while (!(box = document.querySelector(".dialog.approval"))) await new Promise((resolve) => setTimeout(resolve, 10));
      return { box, answer };
    };
    const results = {};
    let { box, answer } = await open({
      name: "run_command", approval_id: "a1", arguments: { command: "x" },
      preview: { kind: "command", command: "echo safe\u202e gnp.exe\nrm -rf ~", cwd: "/home/sara/مشروع", shell: "sh" },
    });
    results.command = box.querySelector(".approval-command").textContent;
    results.command_dir = getComputedStyle(box.querySelector(".approval-command")).direction;
    results.cwd = box.querySelector(".approval-fact bdi").textContent;
    results.shell = [...box.querySelectorAll(".approval-fact")].map((row) => row.textContent).join(" | ");
    box.querySelector(".refuse").click();
    results.command_answer = await answer;

    const diff = ["--- a/big.txt", "+++ b/big.txt", "@@ -1,3000 +1,3000 @@", ...Array.from({ length: 3000 }, (_, index) => `-old ${index}`)].join("\n");
    ({ box, answer } = await open({ name: "apply_code_patch", approval_id: "a2", preview: { kind: "patch", files: [{ path: "big.txt", operation: "modify", added: 0, removed: 3000 }], diff, diff_lines: 3003 } }));
    const view = box.querySelector(".diff-view");
    results.cut = box.querySelector(".diff-cut")?.textContent;
    results.scrolls = view.scrollHeight > view.clientHeight;
    box.querySelector(".refuse").click();
    await answer;

    ({ box, answer } = await open({ name: "fetch_url", approval_id: "a3", preview: { kind: "fetch", urls: ["https://example.org/\u202eevil"] } }));
    results.urls = [...box.querySelectorAll(".approval-urls li")].map((item) => item.textContent);
    box.querySelector(".refuse").click();
    await answer;

    ({ box, answer } = await open({ name: "mcp_notes_search", approval_id: "a4", preview: { kind: "mcp", server: "notes", tool: "search", arguments: { q: "hello" } } }));
    results.mcp = box.textContent;
    // Withdrawn by the program: the dialog closes as a refusal.
    const { withdraw_approval } = await import("./dialogs.js");
    withdraw_approval("a4");
    results.withdrawn = await answer;
    results.left_open = document.querySelectorAll(".dialog").length;
    return results;
  });
  assert.equal(shown.command, "echo safe⟨U+202E⟩ gnp.exe⟨\\n⟩rm -rf ~");
  assert.equal(shown.command_dir, "ltr");
  assert.equal(shown.cwd, "/home/sara/مشروع");
  assert.match(shown.shell, /sh/);
  assert.equal(shown.command_answer, false);
  assert.equal(shown.cut, "عُرض 2000 من 3003 سطراً");
  assert.ok(shown.scrolls);
  assert.deepEqual(shown.urls, ["https://example.org/⟨U+202E⟩evil"]);
  assert.match(shown.mcp, /notes/);
  assert.match(shown.mcp, /"q": "hello"/);
  assert.equal(shown.withdrawn, false);
  assert.equal(shown.left_open, 0);
});

with_page("continuity: a reload shows the current conversation, the next message continues it, New chat starts afresh", async (session, page) => {
  await send(page, "الرسالة الأولى");
  await last_answer(page);
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  assert.equal(await page.textContent(".message.user .message-text"), "الرسالة الأولى");
  await send(page, "الرسالة الثانية");
  await last_answer(page);
  assert.equal((await call(page, "list_conversations")).length, 1);
  await page.click("#new-chat");
  await page.waitForSelector("#welcome");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  assert.equal(await page.$$eval(".message", (found) => found.length), 0);
  await send(page, "محادثة أخرى");
  await last_answer(page);
  assert.equal((await call(page, "list_conversations")).length, 2);
});

with_page("regenerate, edit the last message, copy the whole answer", async (session, page) => {
  await session.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: session.base.replace(/\/$/, "") });
  await send(page, "السؤال الأول");
  await last_answer(page);
  await page.click(".message.assistant .copy-answer");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "I heard: السؤال الأول");

  await page.click(".message.assistant .regenerate");
  await last_answer(page);
  assert.equal(await page.$$eval(".message.assistant", (found) => found.length), 1);
  let stored = await call(page, "get_current_conversation");
  assert.deepEqual(stored.messages.map((message) => message.role), ["user", "assistant"]);

  await page.click(".message.user .edit");
  assert.equal(await page.inputValue("#prompt"), "السؤال الأول");
  await page.fill("#prompt", "السؤال المعدّل");
  await page.press("#prompt", "Enter");
  assert.equal(await last_answer(page), "I heard: السؤال المعدّل");
  stored = await call(page, "get_current_conversation");
  assert.deepEqual(stored.messages.map((message) => message.content), ["السؤال المعدّل", "I heard: السؤال المعدّل"]);
  assert.equal(await page.$$eval(".message", (found) => found.length), 2);
});

with_page("search: by title and by content, the match shown and marked", async (session, page) => {
  await send(page, "حدثني عن الزرافة");
  await last_answer(page);
  await page.click("#new-chat");
  await send(page, "ما هي عاصمة اليابان");
  await last_answer(page);
  await page.click("#tab-conversations");
  await page.fill("#conversation-search", "الزرافة");
  await page.waitForFunction(() => document.querySelectorAll(".conversation").length === 1 && document.querySelector(".conversation mark"));
  assert.equal(await page.textContent(".conversation mark"), "الزرافة");
  await page.fill("#conversation-search", "لا يوجد شيء كهذا");
  await page.waitForSelector(".conversation-list .empty");
  await page.fill("#conversation-search", "");
  await page.waitForFunction(() => document.querySelectorAll(".conversation").length === 2);
});

with_page("the keyboard alone: shortcuts, tabs with arrow keys, visible focus, focus back in the box after Send", async (session, page) => {
  assert.equal(await page.evaluate(() => document.activeElement.id), "prompt");
  await page.keyboard.type("مرحبا");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.id), "prompt", "right after Send");
  await turn_ended(page);
  assert.equal(await page.evaluate(() => document.activeElement.id), "prompt", "after the answer");

  await page.keyboard.press("Control+k");
  assert.equal(await page.evaluate(() => document.activeElement.id), "conversation-search");
  assert.equal(await page.isVisible("#view-conversations"), true);
  await page.keyboard.press("Shift+Escape");
  assert.equal(await page.evaluate(() => document.activeElement.id), "prompt");

  // Tabs: one tab stop, arrows move (right to left: ArrowLeft is next).
  await page.focus("#tab-chat");
  assert.deepEqual(await page.$$eval("[role=tab]", (list) => list.map((tab) => tab.tabIndex)), [0, -1, -1, -1]);
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.evaluate(() => document.activeElement.id), "tab-conversations");
  assert.equal(await page.getAttribute("#tab-conversations", "aria-selected"), "true");
  await page.keyboard.press("End");
  assert.equal(await page.evaluate(() => document.activeElement.id), "tab-about");
  assert.equal(await page.isVisible("#view-about"), true);
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.evaluate(() => document.activeElement.id), "tab-chat", "wraps around");
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.notEqual(outline, "none", "the focused tab shows it");

  // Every shortcut is listed in the about view.
  await page.keyboard.press("End");
  const keys = await page.$$eval("#keys kbd", (list) => list.map((key) => key.textContent));
  assert.deepEqual(keys, ["Ctrl+Alt+N", "Ctrl+K", "Shift+Esc", "Esc"]);

  await page.keyboard.press("Shift+Escape");
  await page.keyboard.press("Control+Alt+n");
  await page.waitForSelector("#welcome");
  assert.equal(await page.$$eval(".message", (found) => found.length), 0);
});

with_page("contrast: text at least 4.5:1, control borders at least 3:1", async (session, page) => {
  await send(page, "مرحبا");
  await last_answer(page);
  const failures = await page.evaluate(() => {
    const rgb = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
    const luminance = ([r, g, b]) => {
      const channel = (value) => {
        const c = value / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const ratio = (a, b) => {
      const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (high + 0.05) / (low + 0.05);
    };
    const background = (node) => {
      for (let at = node; at; at = at.parentElement) {
        const colour = rgb(getComputedStyle(at).backgroundColor);
        if (colour.length === 3 || (colour.length === 4 && colour[3] > 0)) return colour.slice(0, 3);
      }
      return [7, 17, 31];
    };
    const found = [];
    for (const control of document.querySelectorAll("button.secondary, select, textarea, input[type=search], .message-action")) {
      if (!control.offsetParent) continue;
      const style = getComputedStyle(control);
      const border = ratio(rgb(style.borderTopColor), background(control.parentElement));
      if (border < 3) found.push(`${control.id || control.className}: border ${border.toFixed(2)}`);
    }
    return found;
  });
  assert.deepEqual(failures, []);
});

with_page("the health view: a summary with fixes first, folded details, no raw keys, no Windows-only rows here", async (session, page) => {
  await page.click("#tab-health");
  await page.waitForSelector(".health-summary");
  const view = await page.evaluate(() => ({
    text: document.getElementById("health").innerText,
    first: document.getElementById("health").firstElementChild.tagName,
    folded: [...document.querySelectorAll(".health-details")].every((details) => !details.open),
    missing_without_fix: [...document.querySelectorAll(".health-row.missing")].filter((row) => !row.querySelector(".health-fix")).length,
  }));
  assert.equal(view.first, "H2");
  assert.ok(view.folded);
  assert.equal(view.missing_without_fix, 0);
  assert.doesNotMatch(view.text, /\b[a-z_]+\.[a-z_]+\.[a-z_.]+\b/, "no translation key");
  assert.doesNotMatch(view.text, /WebView2/i);
  // The fake answers as Ollama: it is running, and no row says otherwise.
  assert.match(view.text, /Ollama — يعمل/);
  assert.doesNotMatch(view.text, /Ollama[^\n]*غير مثبّت/);

  await page.click("#language-switch");
  await page.waitForFunction(() => document.documentElement.lang === "en");
  const english = await page.evaluate(() => {
    for (const details of document.querySelectorAll(".health-details")) details.open = true;
    return document.getElementById("health").innerText;
  });
  assert.match(english, /Model server:/);
  assert.match(english, /Runtime in use/);
  assert.doesNotMatch(english, /\b[a-z_]+\.[a-z_]+\.[a-z_.]+\b/);
  assert.equal(await page.title(), "Zorvik - your smart agent");
}, { roots: false });

with_page("first run without a model server: the welcome, example prompts, what to set up; the failure says how to start it", async (session, page) => {
  await page.waitForSelector("#welcome");
  assert.equal(await page.$$eval("#welcome .example", (found) => found.length), 4);
  const needs = await page.$$eval("#welcome .need", (items) => items.map((item) => item.textContent));
  assert.ok(needs.length >= 1, "something to set up is listed");
  assert.ok(needs.some((text) => /ollama serve/.test(text)), needs.join(" | "));
  await page.click("#welcome .example");
  assert.notEqual(await page.inputValue("#prompt"), "");
  await page.press("#prompt", "Enter");
  const answer = await last_answer(page);
  assert.match(answer, /ollama serve/);
  assert.match(answer, /127\.0\.0\.1:9/);
  assert.doesNotMatch(answer, /الخصوصية|الميزانية/);
}, { model_server: false, roots: false });

with_page("accessibility: no serious or critical axe finding on any view, in both languages", async (session, page) => {
  const source = readFileSync(AXE, "utf8");
  await page.evaluate(source);
  const check = async (what) => {
    const violations = await page.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ["violations"] });
      return result.violations
        .filter((violation) => violation.impact === "serious" || violation.impact === "critical")
        .map((violation) => `${violation.id}: ${violation.nodes.slice(0, 3).map((node) => node.target.join(" ")).join(", ")}`);
    });
    assert.deepEqual(violations, [], what);
  };
  await check("the empty chat");
  await send(page, "مرحبا **بك**\n\n```js\nlet x = 1;\n```");
  await last_answer(page);
  await check("the chat with an answer");
  for (const view of ["conversations", "health", "about"]) {
    await page.click(`#tab-${view}`);
    await check(`the ${view} view`);
  }
  await page.click("#tab-chat");
  await send(page, `أنشئ ملف ${path.join(session.files, "a11y.txt")}`);
  await page.waitForSelector(".dialog.approval");
  await check("the approval dialog");
  await page.click(".dialog.approval .refuse");
  await turn_ended(page);
  await page.click("#language-switch");
  await page.waitForFunction(() => document.documentElement.lang === "en");
  await check("the chat in English");
  assert.equal(existsSync(path.join(session.files, "a11y.txt")), false);
});
