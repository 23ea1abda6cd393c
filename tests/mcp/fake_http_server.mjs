// A small streamable HTTP MCP server for what the reference server does not show: answers on
// event streams that stay open after the answer, a request of the server's own (ping) sent on
// such a stream before the answer, a session it forgets (then answers 404, as the protocol
// says), a stream that stalls, and the DELETE that ends a session. Each request is logged to
// LOG as "METHOD SESSION WHAT".
// usage: node fake_http_server.mjs PORT LOG
import fs from "node:fs";
import http from "node:http";

const [port, log] = process.argv.slice(2);
const sessions = new Set();
let nextSession = 1;
const waiting = new Map(); // id of a ping this server sent -> what to do with the answer

const note = (line) => fs.appendFileSync(log, line + "\n");
const event = (res, message) => res.write(`event: message\ndata: ${JSON.stringify({ jsonrpc: "2.0", ...message })}\n\n`);

function answerCall(res, message) {
  const { name, arguments: args } = message.params;
  res.writeHead(200, { "Content-Type": "text/event-stream" });
  event(res, { method: "notifications/message", params: { level: "info", data: "working" } });
  if (name === "stall") return; // no answer, and the stream never ends
  const ping = `ping-${message.id}`;
  waiting.set(ping, (answer) => {
    const text = `${name} ${args.message ?? ""} (ping answered with ${JSON.stringify(answer.result)})`;
    event(res, { id: message.id, result: { content: [{ type: "text", text }] } });
    if (name === "forget") sessions.clear();
    // The stream stays open: a client with its answer must not wait for the end.
  });
  event(res, { id: ping, method: "ping" });
}

http
  .createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const session = req.headers["mcp-session-id"] ?? "-";
      if (req.method === "DELETE") {
        note(`DELETE ${session}`);
        sessions.delete(session);
        res.writeHead(200).end();
        return;
      }
      if (req.method !== "POST") return res.writeHead(405).end();
      const message = JSON.parse(body);
      note(`POST ${session} ${message.method ?? "answer"}`);
      if (message.method === "initialize") {
        const id = `s${nextSession++}`;
        sessions.add(id);
        res.writeHead(200, { "Content-Type": "application/json", "Mcp-Session-Id": id });
        res.end(JSON.stringify({ jsonrpc: "2.0", id: message.id, result: {
          protocolVersion: message.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: "fake-http", version: "1" } } }));
        return;
      }
      if (!sessions.has(session)) return res.writeHead(404).end();
      if (message.method === "tools/call") return answerCall(res, message);
      if (message.method === undefined) {
        waiting.get(message.id)?.(message);
        waiting.delete(message.id);
      }
      res.writeHead(202).end();
    });
  })
  .listen(Number(port), "127.0.0.1");
