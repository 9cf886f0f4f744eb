// The editor side: VS Code starts `duostack --dap` for a debug session of
// type "duostack", and `duostack --lsp` for duostack documents (diagnostics,
// hover, go to definition, the outline, semantic colours) through
// vscode-languageclient; everything else (the language, its colours, the
// launch attributes) is declared in package.json. The build bundles this
// file with the client into one (stage.mjs).
'use strict';

const vscode = require('vscode');
const {LanguageClient} = require('vscode-languageclient/node');

function executable() {
  return vscode.workspace.getConfiguration('duostack').get('executable') || 'duostack';
}

let client;

function activate(context) {
  context.subscriptions.push(
    vscode.debug.registerDebugAdapterDescriptorFactory('duostack', {
      createDebugAdapterDescriptor() {
        return new vscode.DebugAdapterExecutable(executable(), ['--dap']);
      },
    }),
    vscode.debug.registerDebugConfigurationProvider('duostack', {
      // F5 without a launch.json debugs the program in the editor.
      resolveDebugConfiguration(folder, config) {
        if (!config.type && !config.request && !config.name) {
          const editor = vscode.window.activeTextEditor;
          if (editor && editor.document.languageId === 'duostack') {
            return {
              type: 'duostack',
              request: 'launch',
              name: 'Debug the current program',
              program: '${file}',
              stopOnEntry: true,
            };
          }
        }
        return config;
      },
    }),
  );
  if (vscode.workspace.getConfiguration('duostack').get('languageServer') === false) return;
  client = new LanguageClient(
    'duostack',
    'duostack',
    {command: executable(), args: ['--lsp']},
    {documentSelector: [{language: 'duostack'}]},
  );
  // The client stops with the extension; start() fails visibly by itself
  // when the command cannot be run.
  context.subscriptions.push(client);
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = {activate, deactivate};
