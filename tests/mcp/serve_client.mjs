// Drives `lirn mcp serve` with the reference TypeScript client: lists the tools, calls AGENT
// with INPUT, calls OTHER twice at once, gives up on a call to SLOW (which cancels it), makes
// the CALLS (a JSON list of [tool, arguments] pairs), and prints what came back as one JSON line.
// usage: node serve_client.mjs LIRN SCRIPT AGENT INPUT OTHER SLOW [CALLS]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [lirn, script, agent, input, other, slow, calls = "[]"] = process.argv.slice(2);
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
const started = Date.now();
const abandoned = await client
  .callTool({ name: slow, arguments: { input } }, undefined, { signal: AbortSignal.timeout(300) })
  .then(() => "answered", () => "abandoned");
const after = await client.callTool({ name: other, arguments: { input: "still there" } });
const results = [];
for (const [name, args] of JSON.parse(calls)) results.push(await client.callTool({ name, arguments: args }));
// The server ends once its calls have answered; the cancelled one must not hold it.
await client.close();
const seconds = (Date.now() - started) / 1000;
console.log(JSON.stringify({
  version: client.getServerVersion()?.name,
  tools: tools.map((t) => t.name).sort(),
  schemas: Object.fromEntries(tools.map((t) => [t.name, { description: t.description, input: t.inputSchema }])),
  answer,
  concurrent: [first.content[0].text, second.content[0].text],
  missing,
  abandoned,
  after: after.content[0].text,
  quick: seconds < 10,
  results,
}));
