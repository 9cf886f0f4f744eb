// The playground page: the editor, the controls, the output views and the
// machine's state, talking to the engine's worker.
import examples from 'duostack-examples';
import { commands, raw } from 'duostack-language';
import { CATEGORY_CLASSES } from './codemap.js';
import { createEditor } from './editor.js';
import { OutputView } from './output.js';
import { EngineWorker } from './engine.js';
import { readFragment, writeFragment } from './permalink.js';

const $ = (id) => document.getElementById(id);
const SOURCE_NAME = 'code.txt';
const SAVE_KEY = 'duostack.playground';
// The speed control's stops, in steps a second; 0 is full speed.
const SPEEDS = [1, 2, 5, 10, 30, 100, 1000, 10000, 100000, 0];
const decoder = new TextDecoder();

let mode = 'idle'; // as the worker reports it, or idle without a run
let checkId = 0;
let checkTimer = null;
let saveTimer = null;

const output = new OutputView({ plain: $('output'), transcript: $('transcript'), bytes: $('bytes') }, $('output-note'));
const engine = new EngineWorker(new URL('worker.js', document.baseURI), {
  update: onUpdate,
  checked: onChecked,
  crashed(message) {
    setMode('idle', `The engine failed (${message}) and was restarted`);
  },
  failed(message) {
    setMode('idle', `The engine could not start in this browser: ${message}`);
    for (const id of ['run', 'continue', 'step']) $(id).disabled = true;
  },
});

// The program and input to start with: the link's, else the last session's,
// else the first example.
// The colour legend: each class with the characters the engine's table
// gives it.
const LEGEND = [
  ['number', 'numbers'],
  ['stack', 'stack'],
  ['arith', 'arithmetic'],
  ['flow', 'flow'],
  ['io', 'input and output'],
  ['text', 'text'],
  ['macro', 'definitions'],
  ['call', 'macro use'],
  ['mode', 'stacks and raw'],
];

function fillLegend() {
  const legend = $('legend');
  for (const [cls, label] of LEGEND) {
    const chars = [...commands, raw]
      .filter((c) => CATEGORY_CLASSES[c.category] === cls)
      .map((c) => c.character)
      .join('');
    const span = document.createElement('span');
    span.className = `k-${cls}`;
    span.textContent = cls === 'call' ? 'a' : cls === 'text' ? `${chars}text${chars}` : chars;
    legend.append(span);
    if (cls === 'macro') {
      const name = document.createElement('span');
      name.className = 'k-name';
      name.textContent = 'a';
      legend.append(name);
    }
    legend.append(` ${label} `);
  }
}

function initial() {
  const fromLink = readFragment(location.hash);
  if (fromLink.code !== undefined) return { code: fromLink.code, input: fromLink.input ?? '' };
  try {
    const saved = JSON.parse(localStorage.getItem(SAVE_KEY));
    if (saved && typeof saved.code === 'string') return saved;
  } catch {
    // Storage may be off or hold something else: start afresh.
  }
  const hello = examples.find((e) => e.name === 'hello.txt') ?? examples[0];
  return { code: hello ? hello.code : '', input: '' };
}

fillLegend();
const start = initial();
$('input').value = start.input ?? '';
const editor = createEditor($('editor'), start.code, {
  onChange: programChanged,
  onBreakpoints: sendBreakpoints,
});

for (const example of examples) {
  const option = document.createElement('option');
  option.value = example.name;
  option.textContent = example.name;
  option.title = example.description;
  $('examples').append(option);
}
$('examples').addEventListener('change', () => {
  const example = examples.find((e) => e.name === $('examples').value);
  if (!example) return;
  if (isLive()) stop();
  editor.setText(example.code);
  $('input').value = example.input ?? '';
  $('example-note').textContent = example.description;
  save();
});

function programChanged(text) {
  updateCounts();
  clearTimeout(checkTimer);
  checkTimer = setTimeout(() => engine.post({ op: 'check', id: ++checkId, code: text }), 60);
  save();
}

function save() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    try {
      localStorage.setItem(SAVE_KEY, JSON.stringify({ code: editor.text(), input: $('input').value }));
    } catch {
      // A full or disabled storage only loses the autosave.
    }
  }, 300);
}
$('input').addEventListener('input', save);

function onChecked(result) {
  if (result.id !== checkId) return;
  editor.check(result);
  // A byte above 127 inside quoted text prints as a character of its own.
  const code = editor.map().code;
  let wide = false;
  for (let i = 0; i < result.texts.length && !wide; i += 2) {
    for (let p = result.texts[i]; p <= result.texts[i + 1]; p++) {
      if (code[p] >= 0x80) wide = true;
    }
  }
  $('utf8-note').hidden = !wide;
}

function updateCounts() {
  const map = editor.map();
  const bytes = map.bytes.length;
  $('counts').textContent =
    `${map.characters} characters · ${bytes} UTF-8 bytes · ${map.length} instructions`;
}

// --- Runs ---------------------------------------------------------------

function isLive() {
  return mode === 'running' || mode === 'paused' || mode === 'input';
}

function load() {
  output.clear();
  $('typed').replaceChildren();
  $('rate').textContent = '';
  // Until the worker reports, the page is busy with the new run.
  setMode('running', 'Starting');
  editor.lock(true);
  engine.post({ op: 'speed', stepsPerSecond: SPEEDS[Number($('speed').value)] });
  engine.post({ op: 'load', code: editor.text(), input: $('input').value, name: SOURCE_NAME });
  sendBreakpoints();
  sendWatches();
}

function sendBreakpoints() {
  engine.post({ op: 'breakpoints', positions: editor.breakpoints() });
}

function watchedNames() {
  return [...new TextEncoder().encode($('watch').value)];
}

function sendWatches() {
  engine.post({ op: 'watch', names: watchedNames() });
}
$('watch').addEventListener('input', sendWatches);

function go(how, extra = {}) {
  if (!isLive()) load();
  engine.post({ op: 'go', how, ...extra });
}

$('run').addEventListener('click', () => {
  load();
  engine.post({ op: 'go', how: 'continue' });
});
$('continue').addEventListener('click', () => go('continue'));
$('step').addEventListener('click', () => {
  // The first step only loads: the run waits before its first instruction.
  if (!isLive()) load();
  else engine.post({ op: 'go', how: 'step' });
});
$('over').addEventListener('click', () => go('over'));
$('out').addEventListener('click', () => go('out'));
$('to-cursor').addEventListener('click', () => {
  const position = editor.cursorInstruction();
  go('cursor', { position });
});
$('pause').addEventListener('click', () => engine.post({ op: 'pause' }));
$('back').addEventListener('click', () => {
  // The worker re-runs the program from its start, which may take a while.
  setMode('running', 'Stepping back: running again from the start');
  engine.post({ op: 'back' });
});
$('stop').addEventListener('click', stop);
$('toggle-breakpoint').addEventListener('click', () => editor.toggleAtCursor());

function stop() {
  engine.stop().then((hard) => {
    setMode('idle', hard ? 'Stopped (the engine was restarted)' : 'Stopped');
  });
}

$('line-form').addEventListener('submit', (event) => {
  event.preventDefault();
  if (!isLive()) return;
  const text = $('line').value;
  $('line').value = '';
  const item = document.createElement('li');
  item.textContent = text;
  $('typed').append(item);
  engine.post({ op: 'line', text });
});
$('eof').addEventListener('click', () => {
  if (!isLive()) return;
  const item = document.createElement('li');
  item.textContent = '(end of input)';
  item.className = 'eof';
  $('typed').append(item);
  engine.post({ op: 'end' });
});

function speedChanged() {
  const rate = SPEEDS[Number($('speed').value)];
  $('speed-label').textContent = rate === 0 ? 'full speed' : `${rate} steps/s`;
  engine.post({ op: 'speed', stepsPerSecond: rate });
}
$('speed').addEventListener('input', speedChanged);

// --- Views --------------------------------------------------------------

for (const radio of document.querySelectorAll('input[name=view]')) {
  radio.addEventListener('change', () => output.show(radio.value));
}

function setMode(next, text) {
  mode = next;
  const status = $('status');
  status.dataset.state = next;
  status.textContent = text;
  const live = isLive();
  if (!live) {
    editor.lock(false);
    if (next === 'idle') editor.debug(null);
  }
  $('stop').disabled = !live;
  $('pause').disabled = next !== 'running';
  for (const id of ['back', 'over', 'out']) $(id).disabled = next !== 'paused' && next !== 'ended' && next !== 'error';
  $('send').disabled = !live;
  $('eof').disabled = !live;
  $('line').placeholder = next === 'input' ? 'the program waits for a line: type it here' : 'a line of input';
  if (next === 'input') $('line').focus();
}

function statusText(next, state) {
  const steps = state ? state.steps : 0;
  switch (next) {
    case 'running':
      return 'Running';
    case 'paused': {
      const why = {
        position: 'at a breakpoint',
        define: `after a definition of ${characterName(lastDefined(state))}`,
        depth: 'back from the macro',
      }[state.breakReason];
      return `Paused at step ${steps}${why ? ` ${why}` : ''}`;
    }
    case 'input':
      return 'Waiting for a line of input';
    case 'ended':
      return `Ended after ${steps} steps`;
    case 'error':
      return state && state.stop ? state.stop.message : 'Stopped with an error';
    default:
      return 'Ready';
  }
}

// The macro the step just taken defined, as the engine says.
function lastDefined(state) {
  return state.defined >= 0 ? state.defined : null;
}

function characterName(code) {
  if (code === null || code === undefined) return 'a macro';
  return code > 32 && code < 127 ? `'${String.fromCharCode(code)}'` : `character ${code}`;
}

function onUpdate(message) {
  if (message.reset) output.clear();
  output.append(message.plain, message.transcript, message.dropped);
  if (message.mode === 'ended' || message.mode === 'error') output.finish();
  const state = message.state;
  if (state) renderState(state, message.mode);
  $('steps').textContent = state ? String(state.steps) : '0';
  if (message.mode === 'running' && message.rate > 0) {
    $('rate').textContent = `${formatRate(message.rate)} steps/s`;
  } else if (message.rate > 0) {
    $('rate').textContent = `${formatRate(message.rate)} steps/s when it last ran`;
  }
  setMode(message.mode, statusText(message.mode, state));
}

function formatRate(rate) {
  if (rate >= 1e6) return `${(rate / 1e6).toFixed(1)} M`;
  if (rate >= 1e3) return `${(rate / 1e3).toFixed(1)} k`;
  return String(Math.round(rate));
}

function renderState(state, runMode) {
  renderStack('stack0', state.stack0, state.mode === 0);
  renderStack('stack1', state.stack1, state.mode === 1);
  $('mode').textContent = String(state.mode);
  $('skip').textContent = state.skip ? 'on' : 'off';
  $('raw').textContent = state.raw ? 'on' : 'off';
  $('depth').textContent = String(state.depth);
  renderFrames(state);
  renderMacros(state);
  if (runMode === 'running' && SPEEDS[Number($('speed').value)] === 0) return;
  const marks = {
    current: runMode === 'error' || runMode === 'ended' ? -1 : state.programPosition,
    body: state.macro >= 0 && state.code[0] >= 0 ? state.code : null,
    frames: state.frames.map((f) => f.position).filter((p) => p >= 0),
    error: state.stop ? state.stop.programPosition : -1,
  };
  if (state.stop && state.stop.macro >= 0 && state.stop.code[0] >= 0) marks.body = state.stop.code;
  editor.debug(marks);
}

const CONTROL = { 0: '\\0', 9: '\\t', 10: '\\n', 13: '\\r' };

function cellCharacter(value) {
  if (value < 32) return CONTROL[value] ?? `^${String.fromCharCode(64 + value)}`;
  if (value === 127) return '^?';
  if (value >= 0x80 && value < 0xa0) return '';
  if (value >= 0xd800 && value <= 0xdfff) return '\ufffd';
  return String.fromCharCode(value);
}

function renderStack(id, stack, active) {
  const list = $(id);
  const items = stack.top.map((value) => {
    const item = document.createElement('li');
    const number = document.createElement('span');
    number.className = 'num';
    number.textContent = String(value);
    const character = document.createElement('span');
    character.className = 'chr';
    character.textContent = cellCharacter(value);
    item.append(number, character);
    return item;
  });
  if (stack.count > stack.top.length) {
    const more = document.createElement('li');
    more.className = 'more';
    more.textContent = `… ${stack.count - stack.top.length} more`;
    items.push(more);
  }
  list.replaceChildren(...items);
  list.dataset.count = String(stack.count);
  $(`${id}-title`).textContent = `Stack ${id.slice(-1)}${active ? ' (active)' : ''}: ${stack.count} cell${stack.count === 1 ? '' : 's'}`;
}

function bodyText(offset, length) {
  const map = editor.map();
  if (offset < 0) return '';
  return decoder.decode(map.code.subarray(offset, offset + length));
}

function renderFrames(state) {
  const items = [];
  const main = document.createElement('li');
  main.textContent = 'main program';
  items.push(main);
  if (state.framesOmitted > 0) {
    const more = document.createElement('li');
    more.className = 'more';
    more.textContent = `… ${state.framesOmitted} more calls`;
    items.push(more);
  }
  for (const frame of state.frames) {
    const item = document.createElement('li');
    item.textContent = `${characterName(frame.invoker)} called at instruction ${frame.position}`;
    items.push(item);
  }
  $('frames').replaceChildren(...items);
}

function renderMacros(state) {
  const rows = state.macros.map(([name, offset, length]) => {
    const row = document.createElement('tr');
    if (name === state.macro) row.className = 'running';
    const nameCell = document.createElement('td');
    nameCell.textContent = characterName(name);
    const body = document.createElement('td');
    body.className = 'body';
    body.textContent = bodyText(offset, length);
    const where = document.createElement('td');
    where.textContent = offset >= 0 ? `${offset}–${offset + length - 1}` : '';
    row.append(nameCell, body, where);
    return row;
  });
  $('macros').querySelector('tbody').replaceChildren(...rows);
  $('no-macros').hidden = rows.length > 0;
}

// --- Permalink ------------------------------------------------------------

$('permalink').addEventListener('click', () => {
  const fragment = writeFragment({ code: editor.text(), input: $('input').value });
  history.replaceState(null, '', fragment);
  $('permalink-url').value = location.href;
  $('permalink-url').hidden = false;
  $('permalink-url').select();
  navigator.clipboard?.writeText(location.href).catch(() => {});
});

window.addEventListener('hashchange', () => {
  const link = readFragment(location.hash);
  if (link.code === undefined) return;
  if (isLive()) stop();
  editor.setText(link.code);
  $('input').value = link.input ?? '';
});

speedChanged();
updateCounts();
setMode('idle', 'Ready');
engine.post({ op: 'check', id: ++checkId, code: editor.text() });
engine.ready.then(() => {
  document.body.dataset.engine = 'ready';
});
