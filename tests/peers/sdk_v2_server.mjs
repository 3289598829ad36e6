// A small MCP server written on the official TypeScript SDK v2, for the
// client's tests: it speaks 2026-07-28 and falls back to 2025-11-25.
//   node sdk_v2_server.mjs stdio   over its standard streams
//   node sdk_v2_server.mjs http    on 127.0.0.1 at a free port, reported on
//                                  standard error as "listening on 127.0.0.1:PORT"
// Tools: echo {text}, sum {a, b} (structured), fail (an error result),
// env {name} (whether that variable is set in its environment).
import http from "node:http";

import { McpServer, createMcpHandler } from "@modelcontextprotocol/server";
import { serveStdio } from "@modelcontextprotocol/server/stdio";
import { z } from "zod";

function build() {
  const server = new McpServer({ name: "zorvik-sdk-v2-peer", version: "2.5.0" }, { capabilities: { tools: {} } });
  server.registerTool(
    "echo",
    { description: "Echoes the text", inputSchema: z.object({ text: z.string() }) },
    async ({ text }) => ({ content: [{ type: "text", text: `Echo: ${text}` }] }),
  );
  server.registerTool(
    "sum",
    {
      description: "Adds two numbers",
      inputSchema: z.object({ a: z.number(), b: z.number() }),
      outputSchema: z.object({ sum: z.number() }),
    },
    async ({ a, b }) => ({ content: [{ type: "text", text: String(a + b) }], structuredContent: { sum: a + b } }),
  );
  server.registerTool("fail", { description: "Always fails" }, async () => ({
    content: [{ type: "text", text: "it went wrong" }],
    isError: true,
  }));
  server.registerTool(
    "env",
    { description: "Whether a variable is set", inputSchema: z.object({ name: z.string() }) },
    async ({ name }) => ({ content: [{ type: "text", text: name in process.env ? "set" : "unset" }] }),
  );
  return server;
}

// node:http in front of the web-standard handler.
async function serveHttp() {
  const handler = createMcpHandler(build);
  const server = http.createServer(async (incoming, outgoing) => {
    const chunks = [];
    for await (const chunk of incoming) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    const headers = new Headers();
    for (const [name, value] of Object.entries(incoming.headers)) {
      headers.set(name, Array.isArray(value) ? value.join(", ") : value);
    }
    const request = new Request(`http://127.0.0.1${incoming.url}`, {
      method: incoming.method,
      headers,
      body: body.length > 0 && incoming.method !== "GET" && incoming.method !== "HEAD" ? body : undefined,
    });
    const response = await handler.fetch(request);
    outgoing.writeHead(response.status, Object.fromEntries(response.headers));
    if (response.body) {
      for await (const chunk of response.body) outgoing.write(chunk);
    }
    outgoing.end();
  });
  server.listen(0, "127.0.0.1", () => {
    process.stderr.write(`listening on 127.0.0.1:${server.address().port}\n`);
  });
}

if (process.argv[2] === "http") {
  await serveHttp();
} else {
  serveStdio(build);
}
