// A small MCP server over stdio for what the reference servers do not show: tools/list in two
// pages, and a request of its own (sampling) that the client must refuse rather than ignore.
// The second page's tool describes the answer the client gave to that request.
import readline from "node:readline";

const send = (message) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
let listRequest = null;
let refusal = "";

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const message = JSON.parse(line);
  if (message.method === "initialize") {
    send({ id: message.id, result: { protocolVersion: message.params.protocolVersion, capabilities: { tools: {} },
                                     serverInfo: { name: "fake", version: "1" } } });
  } else if (message.method === "tools/list" && !message.params?.cursor) {
    listRequest = message.id;
    send({ method: "notifications/message", params: { level: "info", data: "listing" } });
    send({ id: "ask", method: "sampling/createMessage", params: { messages: [], maxTokens: 1 } });
  } else if (message.id === "ask") {
    refusal = JSON.stringify(message.error ?? message.result);
    send({ id: listRequest, result: { tools: [{ name: "first", inputSchema: { type: "object" } }], nextCursor: "page2" } });
  } else if (message.method === "tools/list") {
    send({ id: message.id, result: { tools: [{ name: "second", description: refusal, inputSchema: { type: "object" } }] } });
  }
});
