// The VS Code extension as staged for packing, against the built language
// server: the semantic token types the server names are the ones the
// manifest declares and maps onto the grammar's scopes, so that themes
// colour them as the grammar does; and the bundled extension.js loads with
// no node_modules beside it. Needs DUOSTACK_BINARY and
// DUOSTACK_EXTENSION_DIR (CTest sets both).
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

test('the bundled extension loads alone and starts the debug adapter', {skip}, () => {
  // A folder of its own, so that no node_modules above it can help.
  const dir = mkdtempSync(join(tmpdir(), 'duostack-extension-'));
  try {
    copyFileSync(join(staged, 'extension.js'), join(dir, 'extension.js'));
    const registered = {};
    const settings = {executable: '/opt/duostack', languageServer: false};
    const vscode = {
      workspace: {getConfiguration: (section) => ({get: (key) => section === 'duostack' ? settings[key] : undefined})},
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
    // The client library reads classes of the editor's API as it loads.
    const api = new Proxy(vscode, {get: (t, k) => (k in t ? t[k] : k === 'then' ? undefined : class {})});
    const require = createRequire(join(dir, 'extension.js'));
    const Module = require('node:module');
    const load = Module._load;
    Module._load = function (request, ...rest) {
      return request === 'vscode' ? api : load.call(this, request, ...rest);
    };
    try {
      const extension = require(join(dir, 'extension.js'));
      const context = {subscriptions: []};
      extension.activate(context);
      assert.equal(context.subscriptions.length, 2);
      assert.equal(registered.factory.type, 'duostack');
      const descriptor = registered.factory.factory.createDebugAdapterDescriptor();
      assert.deepEqual([descriptor.command, descriptor.args], ['/opt/duostack', ['--dap']]);
      const config = registered.provider.provider.resolveDebugConfiguration(undefined, {});
      assert.equal(config.program, '${file}');
    } finally {
      Module._load = load;
    }
  } finally {
    rmSync(dir, {recursive: true, force: true});
  }
});
