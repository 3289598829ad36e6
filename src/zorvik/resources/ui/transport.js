// The one way the page reaches the program. In the desktop window the host
// offers a script message handler that answers each call with a promise;
// in a browser (zorvik --browser) calls go to the loopback server with the
// per-run token taken from the address's fragment.
//
// Both forms offer call(method, args) → promise of the result (rejected
// with the program's error message), and deliver the program's events
// (answer.delta) to the handler given to listen(). Approvals reach the
// page's window.zorvikApproval either way.

export class CallError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

const TOKEN_KEY = "zorvik.token";

function window_handler() {
  return window.webkit?.messageHandlers?.zorvik ?? null;
}

class WindowTransport {
  constructor(handler) {
    this.kind = "window";
    this.handler = handler;
  }

  has_access() {
    return true;
  }

  async call(method, args = null) {
    let answer;
    try {
      answer = await this.handler.postMessage({ method, args });
    } catch (error) {
      throw new CallError(error?.message ?? String(error));
    }
    // The host answers with the result's JSON text.
    return JSON.parse(answer);
  }

  // The host calls window.zorvikEvent for every event.
  listen(on_event) {
    window.zorvikEvent = (event) => on_event(event);
  }
}

// Reads the token from "#token=..." once, removes it from the address bar
// and keeps it for reloads of this tab only.
function take_token() {
  const match = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(location.hash);
  if (match) {
    history.replaceState(null, "", location.pathname + location.search);
    try {
      sessionStorage.setItem(TOKEN_KEY, match[1]);
    } catch {
      // Kept in memory only; a reload will need the full address again.
    }
    return match[1];
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

// Splits a server-sent event stream into {event, data} records.
export function parse_events(buffer) {
  const events = [];
  let rest = buffer.replace(/\r\n/g, "\n");
  let end;
  while ((end = rest.indexOf("\n\n")) !== -1) {
    const block = rest.slice(0, end);
    rest = rest.slice(end + 2);
    let name = "message";
    const data = [];
    for (const line of block.split("\n")) {
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon === -1 ? line : line.slice(0, colon);
      const value = colon === -1 ? "" : line.slice(colon + 1).replace(/^ /, "");
      if (field === "event") name = value;
      if (field === "data") data.push(value);
    }
    if (data.length > 0) events.push({ event: name, data: data.join("\n") });
  }
  return { events, rest };
}

class BrowserTransport {
  constructor() {
    this.kind = "browser";
    this.token = take_token();
  }

  has_access() {
    return this.token !== "";
  }

  headers() {
    return { "Authorization": `Bearer ${this.token}`, "Content-Type": "application/json" };
  }

  async call(method, args = null) {
    let response;
    try {
      response = await fetch(`/api/${encodeURIComponent(method)}`, {
        method: "POST",
        headers: this.headers(),
        body: JSON.stringify(args),
        cache: "no-store",
      });
    } catch (error) {
      throw new CallError(error?.message ?? String(error));
    }
    let body = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    if (response.ok && body && "result" in body) return body.result;
    const message = body && typeof body.error === "string" ? body.error : `HTTP ${response.status}`;
    throw new CallError(message, response.status);
  }

  // Reads /api/events for as long as the page lives, reconnecting after a
  // pause when the stream ends. `on_state(connected)` reports the link.
  listen(on_event, on_state = () => {}) {
    const run = async () => {
      for (;;) {
        try {
          await this.read_events(on_event, on_state);
        } catch {
          // Reconnected below.
        }
        on_state(false);
        await new Promise((resolve) => setTimeout(resolve, 1000));
      }
    };
    if (this.has_access()) run();
  }

  async read_events(on_event, on_state) {
    const response = await fetch("/api/events", { headers: { "Authorization": `Bearer ${this.token}` }, cache: "no-store" });
    if (!response.ok || !response.body) throw new CallError(`HTTP ${response.status}`, response.status);
    on_state(true);
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      const parsed = parse_events(buffer + value);
      buffer = parsed.rest;
      for (const record of parsed.events) this.dispatch(record, on_event);
    }
  }

  dispatch(record, on_event) {
    let data;
    try {
      data = JSON.parse(record.data);
    } catch {
      return;
    }
    if (record.event === "approval") {
      this.answer_approval(data);
      return;
    }
    on_event(data);
  }

  async answer_approval(request) {
    let approved = false;
    try {
      const { id, ...asked } = request;
      approved = Boolean(await window.zorvikApproval({ ...asked, approval_id: request.approval_id ?? id }));
    } catch {
      approved = false;
    }
    try {
      await this.call("approval", { id: request.id, approved });
    } catch {
      // The server refuses an approval it no longer waits for.
    }
  }
}

export function create_transport() {
  const handler = window_handler();
  return handler ? new WindowTransport(handler) : new BrowserTransport();
}
