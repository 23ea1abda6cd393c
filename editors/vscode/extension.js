// Starts `lirn lsp` for .lirn files and connects VS Code to it.
const vscode = require('vscode');
const { LanguageClient, TransportKind } = require('vscode-languageclient/node');

let client;

function activate(context) {
  const command = vscode.workspace.getConfiguration('lirn').get('server.path', 'lirn');
  const server = { command, args: ['lsp'], transport: TransportKind.stdio };
  client = new LanguageClient('lirn', 'Lirn', server, { documentSelector: [{ language: 'lirn' }] });
  context.subscriptions.push(client);
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
