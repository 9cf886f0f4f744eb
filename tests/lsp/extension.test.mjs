// The VS Code extension as staged for packing, against the built language
// server: the semantic token types the server names are the ones the
// manifest declares and maps onto the grammar's scopes, so that themes
// colour them as the grammar does; the bundled extension.js loads with no
// node_modules beside it; and activation starts the language client on
// `duostack --lsp` for duostack documents. Needs DUOSTACK_BINARY and
// DUOSTACK_EXTENSION_DIR (CTest sets both). VS Code itself is not here: the
// editor's API is a stand-in, so what the client then does in VS Code is
// not tested.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {copyFileSync, mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {test} from 'node:test';

const binary = process.env.DUOSTACK_BINARY;
const staged = process.env.DUOSTACK_EXTENSION_DIR;
const skip = !binary || !staged ? 'DUOSTACK_BINARY and DUOSTACK_EXTENSION_DIR must be set' : false;

function frame(message) {
  const body = Buffer.from(JSON.stringify(message));
  return Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]);
}

// The server's answer to initialize.
function initialize() {
  return new Promise((resolve, reject) => {
    const server = spawn(binary, ['--lsp'], {stdio: ['pipe', 'pipe', 'inherit']});
    let out = Buffer.alloc(0);
    server.stdout.on('data', (chunk) => {
      out = Buffer.concat([out, chunk]);
      const end = out.indexOf('\r\n\r\n');
      const length = end < 0 ? NaN : Number(/Content-Length: *(\d+)/i.exec(out.subarray(0, end))[1]);
      if (end >= 0 && out.length >= end + 4 + length) {
        resolve(JSON.parse(out.subarray(end + 4, end + 4 + length)));
        server.stdin.end(frame({jsonrpc: '2.0', method: 'exit'}));
      }
    });
    server.on('error', reject);
    server.stdin.write(frame({jsonrpc: '2.0', id: 1, method: 'initialize', params: {capabilities: {}}}));
  });
}

// Every scope name the grammar gives anything.
function grammarScopes(grammar) {
  const names = new Set();
  const walk = (value) => {
    if (Array.isArray(value)) value.forEach(walk);
    else if (value && typeof value === 'object') {
      if (typeof value.name === 'string') names.add(value.name);
      Object.values(value).forEach(walk);
    }
  };
  walk(grammar);
  return names;
}

test('each semantic token type is declared and coloured as the grammar colours', {skip}, async () => {
  const response = await initialize();
  const legend = response.result.capabilities.semanticTokensProvider.legend.tokenTypes;
  const manifest = JSON.parse(readFileSync(join(staged, 'package.json'), 'utf8'));
  const grammar = JSON.parse(readFileSync(join(staged, 'syntaxes/duostack.tmLanguage.json'), 'utf8'));
  const declared = new Set(manifest.contributes.semanticTokenTypes.map((type) => type.id));
  const [mapping] = manifest.contributes.semanticTokenScopes;
  assert.equal(mapping.language, 'duostack');
  const scopes = grammarScopes(grammar);
  // The protocol's own types need no declaration.
  const standard = new Set(['macro', 'string']);
  for (const type of legend) {
    assert.ok(standard.has(type) || declared.has(type), `${type} is not declared`);
    const mapped = mapping.scopes[type];
    assert.ok(mapped && mapped.length > 0, `${type} has no scope`);
    for (const scope of mapped) assert.ok(scopes.has(scope), `${type}: the grammar has no ${scope}`);
  }
  assert.deepEqual(Object.keys(mapping.scopes).sort(), [...legend].sort());
});

// The editor's API as far as activation uses it, recording what is
// registered.
function fakeEditor(settings) {
  const registered = {};
  const vscode = {
    workspace: {
      getConfiguration: (section) => ({get: (key) => (section === 'duostack' ? settings[key] : undefined)}),
    },
    debug: {
      registerDebugAdapterDescriptorFactory: (type, factory) => (registered.factory = {type, factory}),
      registerDebugConfigurationProvider: (type, provider) => (registered.provider = {type, provider}),
    },
    DebugAdapterExecutable: class {
      constructor(command, args) {
        Object.assign(this, {command, args});
      }
    },
    window: {activeTextEditor: {document: {languageId: 'duostack'}}},
  };
  return {vscode, registered};
}

// Runs `body` while require() answers `modules` by name.
function withModules(require, modules, body) {
  const Module = require('node:module');
  const load = Module._load;
  Module._load = function (request, ...rest) {
    return request in modules ? modules[request] : load.call(this, request, ...rest);
  };
  try {
    return body();
  } finally {
    Module._load = load;
  }
}

test('activation starts the language client on duostack --lsp, unless it is turned off', {skip}, async () => {
  const source = new URL('../../editors/vscode/extension.js', import.meta.url);
  const require = createRequire(source);
  for (const languageServer of [undefined, true, false]) {
    const clients = [];
    class LanguageClient {
      constructor(id, name, server, options) {
        Object.assign(this, {id, name, server, options, started: false, stopped: false});
        clients.push(this);
      }
      start() {
        this.started = true;
        return Promise.resolve();
      }
      stop() {
        this.stopped = true;
        return Promise.resolve();
      }
    }
    const {vscode} = fakeEditor({executable: '/opt/duostack', languageServer});
    const path = require.resolve(source.pathname);
    delete require.cache[path];
    const extension = withModules(require, {vscode, 'vscode-languageclient/node': {LanguageClient}},
                                  () => require(path));
    const context = {subscriptions: []};
    await extension.activate(context);
    if (languageServer === false) {
      assert.equal(clients.length, 0);
      continue;
    }
    assert.equal(clients.length, 1);
    const [client] = clients;
    assert.deepEqual(client.server, {command: '/opt/duostack', args: ['--lsp']});
    assert.deepEqual(client.options.documentSelector, [{language: 'duostack'}]);
    assert.ok(client.started);
    assert.ok(context.subscriptions.includes(client), 'the client is not disposed with the extension');
    await extension.deactivate();
    assert.ok(client.stopped);
  }
});

test('the bundled extension loads alone and starts the debug adapter', {skip}, () => {
  // A folder of its own, so that no node_modules above it can help.
  const dir = mkdtempSync(join(tmpdir(), 'duostack-extension-'));
  try {
    copyFileSync(join(staged, 'extension.js'), join(dir, 'extension.js'));
    const {vscode, registered} = fakeEditor({executable: '/opt/duostack', languageServer: false});
    // The client library reads classes of the editor's API as it loads.
    const api = new Proxy(vscode, {get: (t, k) => (k in t ? t[k] : k === 'then' ? undefined : class {})});
    const require = createRequire(join(dir, 'extension.js'));
    const extension = withModules(require, {vscode: api}, () => require(join(dir, 'extension.js')));
    const context = {subscriptions: []};
    extension.activate(context);
    assert.equal(context.subscriptions.length, 2);
    assert.equal(registered.factory.type, 'duostack');
    const descriptor = registered.factory.factory.createDebugAdapterDescriptor();
    assert.deepEqual([descriptor.command, descriptor.args], ['/opt/duostack', ['--dap']]);
    const config = registered.provider.provider.resolveDebugConfiguration(undefined, {});
    assert.equal(config.program, '${file}');
  } finally {
    rmSync(dir, {recursive: true, force: true});
  }
});
