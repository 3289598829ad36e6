// The page's cost of showing a streamed answer: a 20,000-token Markdown
// answer (paragraphs in Arabic and English, lists, tables, code) rendered
// block by block as it streams, against rendering the whole text once.
// Main-thread time in Debian's chromium, layout included (each rendering
// lays the answer out, as the next frame would). The stream is played in
// virtual time: deltas at a given rate, a rendering whenever the throttle
// says one is due, so that a slow stream's many renderings are counted
// without waiting for them.
//
//   node bench/page_stream_bench.mjs        (ZORVIK_BINARY: the program
//                                            serving the page, default
//                                            build-bench/zorvik)
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "../tests/peers/node_modules/playwright-core/index.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const binary = process.env.ZORVIK_BINARY ?? path.join(root, "build-bench/zorvik");
const TOKENS = Number(process.env.PAGE_STREAM_TOKENS ?? 20000);
const RATES = [20, 50, 200];  // tokens per second
const GOAL_RATIO = 2;

function report(figure) {
  console.log(`ZORVIK_BENCH ${JSON.stringify(figure)}`);
}

const home = mkdtempSync(path.join(tmpdir(), "zorvik-bench-page-"));
const server = spawn(binary, ["--browser", "--port", "0"], {
  env: { PATH: process.env.PATH ?? "/usr/bin:/bin", LANG: "C.UTF-8", ZORVIK_HOME: home, HOME: home },
  stdio: ["ignore", "pipe", "inherit"],
});
let browser;
try {
  const base = await new Promise((resolve, reject) => {
    let seen = "";
    server.stdout.on("data", (chunk) => {
      seen += chunk;
      const match = /Zorvik: (http:\/\/127\.0\.0\.1:\d+\/)/.exec(seen);
      if (match) resolve(match[1]);
    });
    server.on("exit", (code) => reject(new Error(`zorvik --browser ended with ${code}`)));
  });
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update"],
  });
  const page = await browser.newPage({ viewport: { width: 1320, height: 860 } });
  await page.goto(base);
  await page.waitForFunction(() => document.documentElement.dataset.ready);
  const results = await page.evaluate(async ([tokens, rates]) => {
    const markdown = await import("./markdown.js");
    await markdown.load_markdown();
    const options = { copy_label: "نسخ", copied_label: "نُسخ", fallback: "rtl", on_link: () => {} };
    // The answer: sections of mixed prose, a list, a table and code.
    const words = ["زورفيك", "يقرأ", "الملفات", "ويكتب", "التقرير", "Python", "C++", "Node.js", "الدالة", "المجلد", "/home/sara/files/ملاحظات.txt", "`npm test`", "**مهم**", "بسرعة"];
    const pieces = [];
    let count = 0;
    for (let section = 0; count < tokens; section += 1) {
      const sentence = (length) => Array.from({ length }, (_, index) => words[(index * 7 + section) % words.length]).join(" ");
      const block = [
        `## القسم ${section}`, "", `${sentence(40)}.`, "", `${sentence(30)}.`, "",
        `- ${sentence(8)}`, `- ${sentence(8)}`, `- ${sentence(8)}`, "",
        "| العمود | القيمة |", "|---|---|", `| ${sentence(3)} | ${section} |`, `| ${sentence(3)} | ${section + 1} |`, "",
        "```python", `def step_${section}(value):`, "    return value * 2", "```", "",
      ].join("\n");
      pieces.push(block);
      count += block.split(/\s+/).length * 1.3;
    }
    const text = pieces.join("\n");
    // Deltas of about four characters, as a model's tokens come.
    const deltas = text.match(/[\s\S]{1,4}/g);
    // Where an answer lives in the chat view.
    const article = document.createElement("article");
    article.className = "message assistant";
    const host = document.createElement("div");
    host.className = "message-text";
    article.append(host);
    document.getElementById("messages").append(article);
    const once = () => {
      const target = document.createElement("div");
      host.replaceChildren(target);
      const started = performance.now();
      markdown.render_markdown(target, text, options);
      target.getBoundingClientRect();
      return performance.now() - started;
    };
    // The stream in virtual time: a delta every 1/rate seconds, and a
    // rendering whenever the stream's throttle says one is due.
    const incremental = (rate) => {
      const target = document.createElement("div");
      host.replaceChildren(target);
      const stream = new markdown.StreamingAnswer(target, options);
      const step = (1000 * tokens) / (rate * deltas.length);  // ms between deltas
      let spent = 0;
      let last = 0;
      let now = 0;
      for (const delta of deltas) {
        now += step;
        let started = performance.now();
        stream.append(delta);
        stream.cancel();  // the virtual clock decides, not a timer
        spent += performance.now() - started;
        if (now - last < stream.next_delay()) continue;
        started = performance.now();
        stream.render();
        spent += performance.now() - started;
        last = now;
      }
      const started = performance.now();
      stream.finish(text);
      target.getBoundingClientRect();
      spent += performance.now() - started;
      return { ms: spent, kept_ms: stream.kept_ms, overhead_ms: stream.overhead_ms, renderings: stream.renderings };
    };
    once();  // warm up
    const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
    const once_ms = median([once(), once(), once()]);
    const rows = rates.map((rate) => ({ rate, ...incremental(rate) }));
    return { once_ms, rows, characters: text.length, deltas: deltas.length };
  }, [TOKENS, RATES]);
  console.log(`answer: ${results.characters} characters in ${results.deltas} deltas; rendering it once: ${results.once_ms.toFixed(1)} ms`);
  for (const row of results.rows) {
    const ratio = row.ms / results.once_ms;
    console.log(`streamed at ${row.rate} tokens/s: ${row.renderings} renderings, ${row.ms.toFixed(1)} ms (${ratio.toFixed(2)}× once;` +
      ` finished blocks ${row.kept_ms.toFixed(1)} ms, re-rendering and layout ${row.overhead_ms.toFixed(1)} ms)`);
    report({
      benchmark: `page_stream/${row.rate} tokens per s`, ours: row.ms, unit: "ms",
      peer_name: "the whole answer rendered once", peer: results.once_ms, ratio, goal: `≤ ${GOAL_RATIO}× once`, met: ratio <= GOAL_RATIO,
    });
  }
} finally {
  await browser?.close();
  server.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
