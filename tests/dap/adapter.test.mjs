// duostack --dap as an editor meets it: the built binary, driven by the
// DAP client of @vscode/debugadapter-testsupport (pinned in
// editors/vscode/package-lock.json) over its standard input and output.
// Needs DUOSTACK_BINARY (CTest sets it) and the extension's packages.
import assert from 'node:assert/strict';
import {existsSync, mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

const binary = process.env.DUOSTACK_BINARY;
const packages = new URL('../../editors/vscode/package.json', import.meta.url);
const installed = existsSync(new URL('node_modules/@vscode/debugadapter-testsupport', packages));
const skip = !binary
  ? 'DUOSTACK_BINARY is not set (ctest sets it to the built duostack)'
  : !installed
    ? 'the extension packages are not installed: npm ci in editors/vscode'
    : false;
const {DebugClient} = installed
  ? createRequire(packages)('@vscode/debugadapter-testsupport')
  : {};
// The pass without machine code runs the adapter's programs without it too.
const noJit = !['', '0', undefined].includes(process.env.DUOSTACK_TEST_NO_JIT);

let dir;
before(() => {
  dir = mkdtempSync(join(tmpdir(), 'duostack-dap-'));
});
after(() => rmSync(dir, {recursive: true, force: true}));

function program(name, text) {
  const path = join(dir, name);
  writeFileSync(path, text);
  return path;
}

async function withClient(body) {
  const client = new DebugClient(binary, '--dap', 'duostack');
  client.defaultTimeout = 10000;
  await client.start();
  try {
    await body(client);
  } finally {
    await client.stop();
  }
}

async function frames(client) {
  const {body} = await client.stackTraceRequest({threadId: 1});
  return body.stackFrames.map((f) => `${f.name}@${f.line}:${f.column}`);
}

// Each scope's variables as NAME=VALUE, by the scope's name.
async function scopes(client, frameId) {
  const {body} = await client.scopesRequest({frameId});
  const out = {};
  for (const scope of body.scopes) {
    const vars = await client.variablesRequest({variablesReference: scope.variablesReference});
    out[scope.name] = vars.body.variables.map((v) => `${v.name}=${v.value}`);
  }
  return out;
}

// Sends a request and waits for the stop it leads to.
async function stopAfter(client, request) {
  const [stopped] = await Promise.all([client.waitForEvent('stopped'), request()]);
  return stopped.body;
}

async function launch(client, args) {
  await Promise.all([
    client.configurationSequence(),
    client.launch({noJit, ...args}),
  ]);
}

describe('duostack --dap', {skip}, () => {
  test('a breakpoint in a macro body: frames and both stacks through variables', async () => {
    // Line 2 defines m; line 3 fills both stacks and calls it; m's "t"
    // copies to stack 1.
    const path = program('break.ds', '#!/usr/bin/env duostack\n{m&ii t:}\n&i|&iii|m\n');
    await withClient(async (client) => {
      const location = {path, line: 2, column: 7};
      await client.hitBreakpoint({program: path, noJit}, location);
      assert.deepEqual(await frames(client), ["macro 'm'@2:7", 'main@3:9']);
      const state = await scopes(client, 0);
      // Cells from the top; "t" has not run yet.
      assert.deepEqual(state['Stack 0'], ['0=2', '1=1']);
      assert.deepEqual(state['Stack 1'], ['0=3']);
      assert.deepEqual(state.Machine, ['mode=0', 'skip=false', 'raw=false', 'steps=14', 'depth=1']);
      assert.deepEqual(state.Macros, ['m=&ii t:']);

      const stepped = await stopAfter(client, () => client.stepInRequest({threadId: 1}));
      assert.equal(stepped.reason, 'step');
      const later = await scopes(client, 0);
      assert.deepEqual(later['Stack 1'], ['0=2', '1=3']);
      await Promise.all([
        client.waitForEvent('terminated'),
        client.assertOutput('stdout', '2'),
        client.continueRequest({threadId: 1}),
      ]);
    });
  });

  test('step in, over and out across a macro call', async () => {
    const path = program('steps.ds', '{a&ii:}\n&i\na\n:\n');
    await withClient(async (client) => {
      const [entry] = await Promise.all([
        client.waitForEvent('stopped'),
        launch(client, {program: path, stopOnEntry: true}),
      ]);
      assert.equal(entry.body.reason, 'entry');
      assert.deepEqual(await frames(client), ['main@1:1']);
      const next = () => stopAfter(client, () => client.nextRequest({threadId: 1}));
      // The definition is one step; then the two instructions of line 2.
      for (const at of ['main@2:1', 'main@2:2', 'main@3:1']) {
        assert.equal((await next()).reason, 'step');
        assert.deepEqual(await frames(client), [at]);
      }
      assert.equal((await stopAfter(client, () => client.stepInRequest({threadId: 1}))).reason, 'step');
      assert.deepEqual(await frames(client), ["macro 'a'@1:3", 'main@3:1']);
      await next();
      assert.deepEqual(await frames(client), ["macro 'a'@1:4", 'main@3:1']);
      assert.equal((await stopAfter(client, () => client.stepOutRequest({threadId: 1}))).reason, 'step');
      assert.deepEqual(await frames(client), ['main@4:1']);
      assert.deepEqual((await scopes(client, 0))['Stack 0'], ['0=2', '1=1']);
      // Over a macro call: from line 3 straight to line 4.
      const [exited] = await Promise.all([
        client.waitForEvent('exited'),
        client.waitForEvent('terminated'),
        client.continueRequest({threadId: 1}),
      ]);
      assert.equal(exited.body.exitCode, 0);
    });
    await withClient(async (client) => {
      await client.hitBreakpoint({program: path, noJit}, {path, line: 3});
      assert.equal((await stopAfter(client, () => client.nextRequest({threadId: 1}))).reason, 'step');
      assert.deepEqual(await frames(client), ['main@4:1']);
    });
  });

  test('a run to its end: the output as written, in order, then the exit', async () => {
    const path = program('out.ds', '"Hi, "\'&i+:"!"&i,,i,;`;');
    await withClient(async (client) => {
      const output = [];
      client.on('output', (event) => {
        if (event.body.category === 'stdout') output.push(event.body.output);
      });
      const [exited] = await Promise.all([
        client.waitForEvent('exited'),
        client.waitForEvent('terminated'),
        launch(client, {program: path, input: '41\né\n'}),
      ]);
      assert.equal(exited.body.exitCode, 0);
      // "é" read by "`" is one character, written back as UTF-8.
      assert.equal(output.join(''), 'Hi, 42!\né');
    });
  });

  test('an error stop is an exception with its message, and the run ends with status 1', async () => {
    const path = program('error.ds', '{d&&i/}\n"a"d\n');
    await withClient(async (client) => {
      const stderr = [];
      client.on('output', (event) => {
        if (event.body.category === 'stderr') stderr.push(event.body.output);
      });
      const [stopped] = await Promise.all([
        client.waitForEvent('stopped'),
        launch(client, {program: path}),
      ]);
      assert.equal(stopped.body.reason, 'exception');
      assert.equal(stopped.body.text, 'ERROR: division by zero');
      assert.deepEqual(await frames(client), ["macro 'd'@1:6", 'main@2:4']);
      const {body: info} = await client.exceptionInfoRequest({threadId: 1});
      assert.equal(info.exceptionId, 'division-by-zero');
      assert.deepEqual(stderr, [`${path}:1:6: ERROR: division by zero\n`]);
      const [exited] = await Promise.all([
        client.waitForEvent('exited'),
        client.continueRequest({threadId: 1}),
      ]);
      assert.equal(exited.body.exitCode, 1);
    });
  });

  test('a breakpoint on quoted text moves to code that runs; a line of text alone is refused', async () => {
    const path = program('moved.ds', '"a[b"&i:\n"text"\n');
    await withClient(async (client) => {
      await launch(client, {program: path, stopOnEntry: true});
      const {body} = await client.setBreakpointsRequest({
        source: {path},
        breakpoints: [{line: 1, column: 3}, {line: 2, column: 2}],
      });
      assert.deepEqual(
        body.breakpoints.map((b) => [b.verified, b.line, b.column ?? null]),
        [[true, 1, 6], [false, 2, null]],
      );
      assert.equal(body.breakpoints[1].message, 'no instruction that can run on this line from this column');
      const {body: places} = await client.customRequest('breakpointLocations', {source: {path}, line: 1});
      assert.deepEqual(places.breakpoints.map((b) => b.column), [1, 6, 7, 8]);
      assert.equal((await stopAfter(client, () => client.continueRequest({threadId: 1}))).reason, 'breakpoint');
      assert.deepEqual(await frames(client), ['main@1:6']);
    });
  });

  test('step back, reverse continue, watches and a line in the debug console', async () => {
    const path = program('back.ds', '&iii[:d]\n');
    await withClient(async (client) => {
      const {body: caps} = await client.initializeRequest();
      assert.equal(caps.supportsStepBack, true);
      assert.equal(caps.supportsEvaluateForHovers, true);
      const output = [];
      client.on('output', (event) => {
        if (event.body.category === 'stdout') output.push(event.body.output);
      });
      await Promise.all([
        client.waitForEvent('stopped'),
        client.launchRequest({program: path, noJit}),
        client.waitForEvent('initialized')
          .then(() => client.setBreakpointsRequest({source: {path}, breakpoints: [{line: 1, column: 6}]}))
          .then(() => client.configurationDoneRequest()),
      ]);
      const watch = async (expression) =>
        (await client.evaluateRequest({expression, context: 'watch'})).body.result;
      assert.equal(await watch('s0'), '3');
      await stopAfter(client, () => client.continueRequest({threadId: 1}));
      assert.equal(await watch('s0'), '2');
      assert.equal(await watch('steps'), '9');
      const back = await stopAfter(client, () => client.stepBackRequest({threadId: 1}));
      assert.equal(back.reason, 'step');
      assert.deepEqual(await frames(client), ['main@1:5']);
      assert.equal(await watch('s0[0]'), '2');
      const reverse = await stopAfter(client, () => client.reverseContinueRequest({threadId: 1}));
      assert.equal(reverse.reason, 'breakpoint');
      assert.equal(await watch('steps'), '5');
      // Written once, though the run went past the ":" again.
      await stopAfter(client, () => client.continueRequest({threadId: 1}));
      assert.equal(output.join(''), '3');
      const line = await client.evaluateRequest({expression: 'ii', context: 'repl'});
      assert.equal(line.body.result, 's0 (active): 4\ns1: empty');
      await client.setBreakpointsRequest({source: {path}, breakpoints: []});
      await Promise.all([
        client.waitForEvent('terminated'),
        client.continueRequest({threadId: 1}),
      ]);
      assert.equal(output.join(''), '34321');
    });
  });

  test('terminate ends the run with exited, then terminated', async () => {
    const path = program('forever.ds', '&i[]');
    await withClient(async (client) => {
      await launch(client, {program: path});
      const events = [];
      const seen = (name) => client.waitForEvent(name).then(() => events.push(name));
      await Promise.all([seen('exited'), seen('terminated'), client.terminateRequest()]);
      assert.deepEqual(events, ['exited', 'terminated']);
    });
  });

  test('pause stops a run that never ends, and continue goes on', async () => {
    const path = program('endless.ds', '&i[]');
    await withClient(async (client) => {
      await launch(client, {program: path});
      for (let round = 0; round < 2; round++) {
        const paused = await stopAfter(client, () => client.pauseRequest({threadId: 1}));
        assert.equal(paused.reason, 'pause');
        assert.match((await frames(client))[0], /^main@1:[34]$/);
        await client.continueRequest({threadId: 1});
      }
    });
  });
});
