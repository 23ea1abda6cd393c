// Drives `lirn mcp serve` with the reference TypeScript client: lists the tools, calls AGENT
// with INPUT, calls OTHER twice at once, and prints what came back as one JSON line.
// usage: node serve_client.mjs LIRN SCRIPT AGENT INPUT OTHER
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [lirn, script, agent, input, other] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: lirn,
  args: ["mcp", "serve", "--echo-provider", "ollama", script],
  stderr: "ignore",
});
const client = new Client({ name: "lirn-test", version: "1.0.0" });
await client.connect(transport);
const { tools } = await client.listTools();
const answer = await client.callTool({ name: agent, arguments: { input } });
const [first, second] = await Promise.all([
  client.callTool({ name: other, arguments: { input: "one" } }),
  client.callTool({ name: other, arguments: { input: "two" } }),
]);
const missing = await client.callTool({ name: "NoSuchAgent", arguments: { input } }).then(
  () => "answered",
  (error) => String(error.code),
);
await client.close();
console.log(JSON.stringify({
  version: client.getServerVersion()?.name,
  tools: tools.map((t) => t.name).sort(),
  answer,
  concurrent: [first.content[0].text, second.content[0].text],
  missing,
}));
