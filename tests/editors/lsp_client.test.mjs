// `lirn lsp` driven by the protocol's reference client library: open, change, hover,
// completion, definition, references and shutdown, over the real stdio framing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import protocol from 'vscode-languageserver-protocol/node';

const {
  createProtocolConnection, StreamMessageReader, StreamMessageWriter, InitializeRequest, InitializedNotification,
  DidOpenTextDocumentNotification, DidChangeTextDocumentNotification, PublishDiagnosticsNotification, HoverRequest,
  CompletionRequest, DefinitionRequest, ReferencesRequest, DocumentSymbolRequest, ShutdownRequest, ExitNotification,
} = protocol;

const here = path.dirname(fileURLToPath(import.meta.url));
const lirn = process.env.LIRN_BIN ?? path.join(here, '..', '..', 'build', 'lirn');

// The cursor position of the n-th occurrence of `needle` (UTF-16 columns, as JavaScript counts).
function at(text, needle, n = 1, shift = 0) {
  let index = -1;
  for (let i = 0; i < n; i++) index = text.indexOf(needle, index + 1);
  assert.ok(index >= 0, `no ${needle}`);
  const before = text.slice(0, index);
  const line = before.split('\n').length - 1;
  return { line, character: index - before.lastIndexOf('\n') - 1 + shift };
}

const script = `flow Main { input = "😀 wide" }
agent Writer {
  provider ollama
  model llama3.2
  task Draft { prompts = ["Write about {input}"] }
}
func greet(name) { return "hi " + name }
main {
  emoji = "😀😀" d = Writer->Draft(greet(__input__))
  return file->read("notes.txt")
}
`;

test('a session with the reference client', { skip: !existsSync(lirn) && `no lirn binary at ${lirn}` }, async () => {
  const server = spawn(lirn, ['lsp'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
  const connection = createProtocolConnection(new StreamMessageReader(server.stdout), new StreamMessageWriter(server.stdin));
  const published = [];
  let notifyPublished = () => {};
  connection.onNotification(PublishDiagnosticsNotification.type, (params) => {
    published.push(params);
    notifyPublished();
  });
  const diagnosticsOf = (version) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no diagnostics for version ${version}`)), 10000);
    const look = () => {
      const found = published.find((p) => p.version === version);
      if (found) {
        clearTimeout(timer);
        resolve(found.diagnostics);
      }
    };
    notifyPublished = look;
    look();
  });
  connection.listen();

  const init = await connection.sendRequest(InitializeRequest.type, { processId: process.pid, rootUri: null, capabilities: {} });
  assert.equal(init.capabilities.textDocumentSync.change, 1);
  assert.ok(init.capabilities.hoverProvider && init.capabilities.definitionProvider);
  await connection.sendNotification(InitializedNotification.type, {});

  const uri = 'file:///tmp/lirn-client-test/main.lirn';
  const doc = { textDocument: { uri } };
  const broken = script.replace('task Draft {', 'task Draft {{');
  await connection.sendNotification(DidOpenTextDocumentNotification.type,
    { textDocument: { uri, languageId: 'lirn', version: 1, text: broken } });
  const errors = await diagnosticsOf(1);
  assert.ok(errors.length > 0, 'the broken script has diagnostics');
  assert.equal(errors[0].severity, 1);
  assert.ok(errors[0].range.start.line >= 4, JSON.stringify(errors[0]));

  await connection.sendNotification(DidChangeTextDocumentNotification.type,
    { textDocument: { uri, version: 2 }, contentChanges: [{ text: script }] });
  assert.deepEqual(await diagnosticsOf(2), []);

  const hover = await connection.sendRequest(HoverRequest.type, { ...doc, position: at(script, 'Writer->', 1, 2) });
  assert.match(hover.contents.value, /agent Writer/);
  assert.match(hover.contents.value, /`model`: llama3\.2/);
  // Wide characters earlier on the line count as two UTF-16 units each.
  assert.deepEqual(hover.range, { start: at(script, 'Writer->'), end: at(script, 'Writer->', 1, 6) });

  const moduleHover = await connection.sendRequest(HoverRequest.type, { ...doc, position: at(script, 'read(', 1, 1) });
  assert.match(moduleHover.contents.value, /file->read\(path/);

  const definition = await connection.sendRequest(DefinitionRequest.type, { ...doc, position: at(script, 'Draft(', 1, 2) });
  assert.equal(definition.uri, uri);
  assert.deepEqual(definition.range.start, at(script, 'Draft {'));
  const greet = await connection.sendRequest(DefinitionRequest.type, { ...doc, position: at(script, 'greet(', 2) });
  assert.deepEqual(greet.range.start, at(script, 'greet(name'));

  const references = await connection.sendRequest(ReferencesRequest.type,
    { ...doc, position: at(script, 'Writer {'), context: { includeDeclaration: true } });
  assert.equal(references.length, 2);

  const symbols = await connection.sendRequest(DocumentSymbolRequest.type, doc);
  assert.deepEqual(symbols.map((s) => s.name), ['Main', 'Writer', 'greet', 'main']);
  assert.deepEqual(symbols[1].children.map((s) => s.name), ['Draft']);

  // Typing `file->` and then `Writer.` in a new line: the text no longer parses.
  const typing = script.replace('  return file', '  x = file->\n  y = Writer.\n  return file');
  await connection.sendNotification(DidChangeTextDocumentNotification.type,
    { textDocument: { uri, version: 3 }, contentChanges: [{ text: typing }] });
  await diagnosticsOf(3);
  const moduleItems = await connection.sendRequest(CompletionRequest.type, { ...doc, position: at(typing, 'file->\n', 1, 6) });
  const moduleLabels = moduleItems.items.map((i) => i.label);
  assert.ok(moduleLabels.includes('read') && moduleLabels.includes('write'), moduleLabels.join());
  const taskItems = await connection.sendRequest(CompletionRequest.type, { ...doc, position: at(typing, 'Writer.\n', 1, 7) });
  assert.deepEqual(taskItems.items.map((i) => i.label), ['Draft']);

  assert.equal(await connection.sendRequest(ShutdownRequest.type), null);
  await connection.sendNotification(ExitNotification.type);
  assert.equal(await exited, 0);
  connection.dispose();
});
