// Starts kvx-lsp for .kvx pages: its diagnostics, symbols, definitions,
// hover and completion reach the editor through the language client.
const vscode = require('vscode');
const { LanguageClient } = require('vscode-languageclient/node');

let client;

function activate(context) {
  const settings = vscode.workspace.getConfiguration('kvx');
  const home = settings.get('home');
  const server = { command: settings.get('server.path') || 'kvx-lsp', args: home ? ['--home', home] : [] };
  client = new LanguageClient('kvx', 'korvex pages', server, {
    documentSelector: [{ scheme: 'file', language: 'kvx' }],
  });
  context.subscriptions.push({ dispose: () => client && client.stop() });
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
