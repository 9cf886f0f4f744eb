// The editor side of the debugger: VS Code starts `duostack --dap` for a
// debug session of type "duostack"; everything else (the language, its
// colours, the launch attributes) is declared in package.json.
'use strict';

const vscode = require('vscode');

function activate(context) {
  context.subscriptions.push(
    vscode.debug.registerDebugAdapterDescriptorFactory('duostack', {
      createDebugAdapterDescriptor() {
        const command = vscode.workspace.getConfiguration('duostack').get('executable') || 'duostack';
        return new vscode.DebugAdapterExecutable(command, ['--dap']);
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
}

function deactivate() {}

module.exports = {activate, deactivate};
