// Starts what a page test needs: the fake model server, `zorvik --browser
// --port 0` on a fresh temporary application home that points at it, and
// Debian's chromium driven by playwright-core with a fresh profile.
//
// The programs come from ZORVIK_BINARY and FAKE_MODEL_SERVER (CTest sets
// them), else from the dev build folder. Nothing but loopback is used: the
// settings name the fake by its 127.0.0.1 address, and the browser runs with
// its background traffic switched off.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "../peers/node_modules/playwright-core/index.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const zorvik_binary = process.env.ZORVIK_BINARY ?? path.join(root, "build/zorvik");
const fake_binary = process.env.FAKE_MODEL_SERVER ?? path.join(root, "build/tests/fakes/fake_model_server");

const BROWSER_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// Resolves with the first stdout line matching `pattern`, or rejects when
// the process ends first or `timeout_ms` passes.
function first_line(child, pattern, what, timeout_ms = 20000) {
  return new Promise((resolve, reject) => {
    let seen = "";
    let errors = "";
    const timer = setTimeout(() => reject(new Error(`${what}: no start-up line in ${timeout_ms} ms:\n${seen}${errors}`)), timeout_ms);
    child.stderr.on("data", (chunk) => (errors += chunk));
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const match = pattern.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended with ${code} before starting:\n${seen}${errors}`));
    });
  });
}

// The environment of a started program: no API keys or proxies of ours.
function clean_env(extra) {
  return { PATH: process.env.PATH ?? "/usr/bin:/bin", LANG: "C.UTF-8", ...extra };
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

export class Session {
  // Starts the fake model server and zorvik --browser. The fake is left out
  // with { model_server: false } (the settings then name a closed port);
  // with `reply` it answers every message that is not a file request with
  // that text, one word every `word_delay_ms`.
  static async start({ model_server = true, reply = null, word_delay_ms = 0, roots = true, language = null } = {}) {
    const session = new Session();
    try {
      await session.launch(model_server, { reply, word_delay_ms, roots, language });
    } catch (error) {
      await session.close();
      throw error;
    }
    return session;
  }

  async launch(model_server, { reply, word_delay_ms, roots, language }) {
    this.home = mkdtempSync(path.join(tmpdir(), "zorvik-ui-"));
    this.files = path.join(this.home, "files");
    mkdirSync(this.files, { recursive: true });
    let model_url = "http://127.0.0.1:9";
    this.fake_output = "";
    if (model_server) {
      const args = ["--port", "0"];
      if (reply !== null) {
        writeFileSync(path.join(this.home, "reply.md"), reply);
        args.push("--reply-file", path.join(this.home, "reply.md"), "--word-delay", String(word_delay_ms));
      }
      this.fake = spawn(fake_binary, args, { env: clean_env({}), stdio: ["ignore", "pipe", "pipe"] });
      this.fake.stdout.on("data", (chunk) => (this.fake_output += chunk));
      model_url = (await first_line(this.fake, /fake model server on (http:\/\/127\.0\.0\.1:\d+)/, "fake model server"))[1];
    }
    mkdirSync(path.join(this.home, "config"), { recursive: true });
    const settings = {
      schema_version: 14,
      // The other local servers at a closed loopback port: nothing of
      // anyone else's is asked.
      models: { ollama_url: model_url, llama_cpp_url: "http://127.0.0.1:9/v1", vllm_url: "http://127.0.0.1:9/v1", timeout_seconds: 5 },
      policy: roots ? { read_roots: [this.files], write_roots: [this.files] } : { read_roots: [], write_roots: [] },
    };
    if (language) settings.identity = { language };
    writeFileSync(path.join(this.home, "config/zorvik.json"), JSON.stringify(settings, null, 2));
    this.zorvik = spawn(zorvik_binary, ["--browser", "--port", "0"], {
      env: clean_env({ ZORVIK_HOME: this.home, HOME: this.home }),
      stdio: ["ignore", "pipe", "pipe"],
    });
    const line = await first_line(this.zorvik, /Zorvik: (http:\/\/127\.0\.0\.1:(\d+)\/)#token=([0-9a-f]+)/, "zorvik --browser");
    this.base = line[1];
    this.token = line[3];
    this.url = `${this.base}#token=${this.token}`;
    this.profile = mkdtempSync(path.join(tmpdir(), "zorvik-ui-profile-"));
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: BROWSER_FLAGS,
      locale: "ar",
    });
  }

  // A new tab on the page (with the token unless told otherwise), ready
  // when the page says so.
  async open({ with_token = true } = {}) {
    const page = await this.context.newPage();
    await page.goto(with_token ? this.url : this.base);
    await page.waitForFunction(() => document.documentElement.dataset.ready);
    return page;
  }

  // Waits until the fake model server has printed `text`.
  async fake_said(text, timeout_ms = 10000) {
    const deadline = Date.now() + timeout_ms;
    while (!this.fake_output.includes(text)) {
      if (Date.now() > deadline) throw new Error(`the fake model server never said "${text}":\n${this.fake_output}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  // The processes zorvik has started that still run.
  children() {
    try {
      return readFileSync(`/proc/${this.zorvik.pid}/task/${this.zorvik.pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean);
    } catch {
      return [];
    }
  }

  async stop_model_server() {
    await stop(this.fake);
  }

  async stop_zorvik() {
    await stop(this.zorvik);
  }

  async close() {
    await this.context?.close().catch(() => undefined);
    await stop(this.zorvik);
    await stop(this.fake);
    for (const folder of [this.profile, this.home]) if (folder) rmSync(folder, { recursive: true, force: true });
  }
}

// Types `text` into the prompt and sends it with Enter.
// Declares a test that runs `body(session, page)` with a fresh session
// (started with `options`) and page, closed after; `timeout` in ms.
export function with_page(name, body, options = {}, timeout = 120000) {
  test(name, { timeout }, async () => {
    const session = await Session.start(options);
    try {
      const page = await session.open();
      await body(session, page);
    } finally {
      await session.close();
    }
  });
}

export async function send(page, text) {
  await page.fill("#prompt", text);
  await page.press("#prompt", "Enter");
}

// The turn has ended when Send is back in Stop's place.
export async function turn_ended(page, timeout = 30000) {
  await page.waitForFunction(() => !document.getElementById("send").hidden && !document.getElementById("send").disabled &&
    document.querySelector(".message.assistant:last-child .message-text:not(.pending):not(.streaming)"), null, { timeout });
}

// The last answer's text once its call has ended.
export async function last_answer(page) {
  await turn_ended(page);
  // Rendered blocks end in line feeds of their own; the words are what count.
  return (await page.textContent(".message.assistant:last-child .message-text")).trim();
}

// Calls the program as the page does (browser mode, the page's token).
export function call(page, method, args = null) {
  return page.evaluate(async ([name, values]) => {
    const token = sessionStorage.getItem("zorvik.token");
    const response = await fetch(`/api/${name}`, {
      method: "POST", headers: { "Authorization": `Bearer ${token}`, "Content-Type": "application/json" }, body: JSON.stringify(values),
    });
    return (await response.json()).result;
  }, [method, args]);
}
