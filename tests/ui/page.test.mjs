// The page in a browser (zorvik --browser) against the fake model server:
// what a user sees and does, and what must never happen (HTML from the
// model run as HTML, calls without the token).
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { Session, last_answer, send, with_page } from "./harness.mjs";

with_page("Arabic first, right to left, the modes of bootstrap, the token out of the address", async (session, page) => {
  assert.equal(await page.getAttribute("html", "lang"), "ar");
  assert.equal(await page.getAttribute("html", "dir"), "rtl");
  const font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
  assert.match(font, /Noto Sans Arabic/);
  const modes = await page.$$eval("#mode option", (options) => options.map((option) => [option.value, option.textContent]));
  assert.deepEqual(modes, [["auto", "ذكي - تلقائي"], ["local", "محلي سريع"], ["deep-local", "محلي عميق"], ["cloud", "سحابي اختياري"]]);
  assert.equal(await page.isVisible("#research"), true);
  assert.equal(await page.evaluate(() => location.hash), "");
  assert.equal(await page.isVisible("#banner"), false);
});

const STREAMED = Array.from({ length: 60 }, (_, index) => `كلمة${index}`).join(" ");

with_page("the answer grows while the call runs, then the final answer replaces it", async (session, page) => {
  await send(page, "اكتب");
  // Lengths of the streamed text seen while the send button is still off.
  const lengths = await page.evaluate(async () => {
    const seen = [];
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && document.getElementById("send").hidden) {
      const streaming = document.querySelector(".message.assistant .message-text.streaming");
      if (streaming) seen.push(streaming.textContent.length);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return seen;
  });
  const distinct = [...new Set(lengths)];
  assert.ok(distinct.length >= 3, `the text grew in steps while the call ran: ${distinct}`);
  assert.ok(distinct.every((length, index) => index === 0 || length > distinct[index - 1]), "it only grew");
  const answer = await last_answer(page);
  assert.equal(answer.trim(), STREAMED);
  assert.equal(await page.$$eval(".message-text.streaming, .message-text.pending", (list) => list.length), 0);
}, { reply: STREAMED, word_delay_ms: 25 });

with_page("a reload in the middle of a turn: the turn finishes and is listed", async (session, page) => {
  const words = Array.from({ length: 40 }, (_, index) => `word${index}`).join(" ");
  await send(page, words);
  await page.waitForSelector(".message-text.streaming");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  await page.click("[data-view=conversations]");
  await page.waitForFunction(() => document.querySelectorAll(".conversation").length === 1, null, { timeout: 30000 });
  // Opened, it holds the question and the whole answer.
  const answer = `I heard: ${words}`;
  for (let attempt = 0; attempt < 50; attempt += 1) {
    await page.click(".conversation .load");
    await page.waitForSelector(".message.user");
    if ((await page.$$(".message.assistant")).length === 1) break;
    await page.waitForTimeout(200);
    await page.click("[data-view=conversations]");
  }
  assert.equal((await page.textContent(".message.assistant .message-text")).trim(), answer);
});

with_page("mixed direction: each message's text takes its own direction", async (session, page) => {
  await send(page, "Hello, this starts in English ثم العربية");
  await last_answer(page);
  await send(page, "مرحباً، أريد تشغيل npm install في المجلد");
  await last_answer(page);
  const directions = await page.$$eval(".message.user .message-text", (texts) =>
    texts.map((text) => [text.getAttribute("dir"), getComputedStyle(text).direction]));
  assert.deepEqual(directions, [["ltr", "ltr"], ["rtl", "rtl"]]);
});

with_page("an approval shows the tool and the file it writes; Approve lets the change happen", async (session, page) => {
  const target = path.join(session.files, "approved.txt");
  await send(page, `أنشئ ملف ${target}`);
  await page.waitForSelector(".dialog.approval");
  assert.equal(await page.textContent(".dialog.approval .tool-name"), "apply_file_change");
  assert.equal(await page.textContent(".dialog.approval .approval-file bdi"), target);
  // The safer choice has the keyboard focus.
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("refuse")), true);
  await page.click(".dialog.approval .approve");
  await last_answer(page);
  assert.equal(existsSync(target), true);
  assert.equal(readFileSync(target, "utf8"), "مرحباً من زورفيك\n");
});

with_page("Escape refuses: nothing is written and the turn still ends with an answer", async (session, page) => {
  const target = path.join(session.files, "refused.txt");
  await send(page, `أنشئ ملف ${target}`);
  await page.waitForSelector(".dialog.approval");
  await page.keyboard.press("Escape");
  const answer = await last_answer(page);
  assert.equal(existsSync(target), false);
  assert.ok(answer.trim().length > 0);
  assert.equal(await page.$$eval(".message.failed", (items) => items.length), 0);
  assert.equal(await page.isVisible(".dialog"), false);
});

with_page("conversations: list, rename, export showing the path, delete after confirmation", async (session, page) => {
  await send(page, "محادثة للاختبار");
  await last_answer(page);
  await page.click("[data-view=conversations]");
  await page.waitForSelector(".conversation");
  assert.equal(await page.$$eval(".conversation", (items) => items.length), 1);

  await page.click(".conversation .rename");
  // The old title is selected, so typing replaces it.
  const selection = await page.$eval(".dialog-input", (input) => [input.value.length > 0, input.selectionStart, input.selectionEnd === input.value.length]);
  assert.deepEqual(selection, [true, 0, true]);
  await page.fill(".dialog-input", "عنوان <b>جديد</b>");
  await page.press(".dialog-input", "Enter");
  await page.waitForFunction(() => document.querySelector(".conversation-title")?.textContent === "عنوان <b>جديد</b>");
  assert.equal(await page.$$eval(".conversation-title b", (bold) => bold.length), 0);

  await page.click(".conversation .export");
  await page.waitForFunction(() => /zorvik-chat\.md/.test(document.getElementById("conversations-status").textContent));
  const status = await page.textContent("#conversations-status");
  const exported = status.slice(status.indexOf("/")).trim();
  assert.equal(path.dirname(exported), path.join(session.home, "exports"));
  assert.match(readFileSync(exported, "utf8"), /^# محادثة زورفيك\n\n## /);

  await page.click(".conversation .delete");
  await page.waitForSelector(".dialog .cancel");
  await page.click(".dialog .cancel");
  assert.equal(await page.$$eval(".conversation", (items) => items.length), 1);
  await page.click(".conversation .delete");
  await page.click(".dialog .confirm");
  await page.waitForSelector(".conversation-list .empty");
  assert.equal(await page.$$eval(".conversation", (items) => items.length), 0);
});

with_page("an empty prompt gets the program's own message", async (session, page) => {
  await send(page, "   ");
  const answer = await last_answer(page);
  assert.equal(answer, "اكتب رسالة أولاً.");
  assert.equal(await page.$$eval(".message.user", (items) => items.length), 0);
  assert.equal(await page.$$eval(".message.failed", (items) => items.length), 1);
});

with_page("the model server down: the failure is shown in the chat and the page goes on", async (session, page) => {
  await session.stop_model_server();
  await send(page, "هل تسمعني؟");
  const answer = await last_answer(page);
  assert.ok(answer.length > 0);
  assert.equal(await page.$$eval(".message.failed", (items) => items.length), 1);
  assert.equal(await page.isEnabled("#send"), true);
  assert.equal(await page.inputValue("#prompt"), "هل تسمعني؟", "the message that was not answered is back in the box");
});

with_page("zorvik gone: the call's failure is shown in the chat", async (session, page) => {
  await session.stop_zorvik();
  await send(page, "مرحبا");
  const answer = await last_answer(page);
  assert.match(answer, /^تعذر الاتصال بزورفيك/);
});

with_page("HTML in a message or an answer is shown as text and never runs", async (session, page) => {
  const hostile = `<script>window.__ran = 1</script><img src=x onerror="window.__ran = 2"> **bold**`;
  await send(page, hostile);
  const answer = await last_answer(page);
  assert.equal(await page.textContent(".message.user .message-text"), hostile);
  assert.match(answer, /<script>window.__ran = 1<\/script><img src=x onerror="window.__ran = 2">/);
  assert.equal(await page.$$eval("#messages img, #messages script", (found) => found.length), 0);
  assert.equal(await page.$$eval(".message.assistant strong", (found) => found.length), 1);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});

with_page("Markdown answers: a code block gets highlighting and a copy button", async (session, page) => {
  await send(page, "مثال:\n```js\nconst answer = 42;\n```");
  await last_answer(page);
  assert.equal(await page.$$eval(".message.assistant .code-block .copy-code", (found) => found.length), 1);
  assert.ok((await page.$$eval(".message.assistant pre code .hljs-keyword", (found) => found.length)) >= 1);
});

with_page("English: the switch turns the page left to right and is remembered", async (session, page) => {
  await page.click("#language-switch");
  await page.waitForFunction(() => document.documentElement.lang === "en");
  assert.equal(await page.getAttribute("html", "dir"), "ltr");
  assert.equal(await page.textContent("[data-view=chat]"), "Chat");
  assert.equal(await page.textContent("#mode option[value=local]"), "Local, fast");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready);
  assert.equal(await page.getAttribute("html", "dir"), "ltr");
  assert.equal(await page.textContent("#send"), "Send");
});

with_page("the settings' language opens the page until the person picks one", async (session, page) => {
  assert.equal(await page.getAttribute("html", "lang"), "en");
  assert.equal(await page.getAttribute("html", "dir"), "ltr");
  assert.equal(await page.textContent("#send"), "Send");
  await page.click("#language-switch");
  await page.waitForFunction(() => document.documentElement.lang === "ar");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready);
  assert.equal(await page.getAttribute("html", "lang"), "ar", "the person's choice wins over the settings");
}, { language: "en" });

test("no token: the page says how to open it, and the server refuses the calls", { timeout: 90000 }, async () => {
  const session = await Session.start();
  try {
    const page = await session.open({ with_token: false });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.ready), "no-access");
    assert.match(await page.textContent("#banner"), /zorvik --browser/);
    const statuses = await page.evaluate(async () => {
      const without = await fetch("/api/bootstrap", { method: "POST", headers: { "Content-Type": "application/json" }, body: "null" });
      const wrong = await fetch("/api/bootstrap", {
        method: "POST", headers: { "Content-Type": "application/json", "Authorization": "Bearer 00" }, body: "null",
      });
      return [without.status, wrong.status];
    });
    assert.deepEqual(statuses, [401, 401]);
  } finally {
    await session.close();
  }
});
