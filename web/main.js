// The playground page: the editor, the controls, the output views and the
// machine's state, talking to the engine's worker.
import examples from 'duostack-examples';
import { commands, raw } from 'duostack-language';
import { CATEGORY_CLASSES } from './codemap.js';
import { createEditor } from './editor.js';
import { OutputView } from './output.js';
import { EngineWorker } from './engine.js';
import { OUTPUT_CAP } from './limits.js';
import { readFragment, writeFragment } from './permalink.js';
import { referenceTable } from './reference.js';

const $ = (id) => document.getElementById(id);
const SOURCE_NAME = 'code.txt';
const SAVE_KEY = 'duostack.playground';
const THEME_KEY = 'duostack.theme';
const INTRO_KEY = 'duostack.intro';
// The speed control's stops, in steps a second; 0 is full speed.
const SPEEDS = [1, 2, 5, 10, 30, 100, 1000, 10000, 100000, 0];
const decoder = new TextDecoder();

let mode = 'idle'; // as the worker reports it, or idle without a run
let lastState = null; // the latest state the worker sent
let lastHow = null; // what the last go asked for
// The run whose updates the page shows; a new run, Stop or a restart of the
// engine moves it on, so updates still queued from before only bring their
// output.
let currentRun = 0;
let checkId = 0;
let checkTimer = null;
let saveTimer = null;

// Counts grouped by thousands, as 7,474,630,038, whatever the browser's locale.
const grouped = (n) => n.toLocaleString('en-US');
const plural = (n, word, words = `${word}s`) => `${grouped(n)} ${n === 1 ? word : words}`;

const output = new OutputView({ plain: $('output'), transcript: $('transcript'), bytes: $('bytes') }, $('output-note'));
const engine = new EngineWorker(new URL('worker.js', document.baseURI), {
  update: onUpdate,
  checked: onChecked,
  crashed(message) {
    currentRun += 1;
    setMode('idle', `The engine failed (${message}) and was restarted`);
  },
  failed(message) {
    setMode('idle', `The engine could not start in this browser: ${message}`);
    for (const id of ['run', 'continue', 'step', 'to-cursor']) $(id).disabled = true;
  },
});

// --- The language on the page -------------------------------------------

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
  $('reference-table').append(referenceTable());
}

// --- The program --------------------------------------------------------

// The program and input to start with: the link's, else the last session's,
// else the first example. An edit made after opening a link is saved with
// the link it came from, so a reload keeps the edit.
function initial() {
  const fromLink = readFragment(location.hash);
  let saved = null;
  try {
    saved = JSON.parse(localStorage.getItem(SAVE_KEY));
  } catch {
    // Storage may be off or hold something else: start afresh.
  }
  const usable = saved && typeof saved.code === 'string';
  if (fromLink.code !== undefined && !(usable && saved.from === location.hash)) {
    return { code: fromLink.code, input: fromLink.input ?? '' };
  }
  if (usable) return saved;
  const hello = examples.find((e) => e.name === 'hello.txt') ?? examples[0];
  return { code: hello ? exampleCode(hello) : '', input: '' };
}

// An example file's final line feed is the file's, not the program's.
function exampleCode(example) {
  return example.code.replace(/\r?\n$/, '');
}

fillLegend();
const start = initial();
$('input').value = start.input ?? '';
const editor = createEditor($('editor'), start.code, {
  onChange: programChanged,
  onBreakpoints: breakpointsChanged,
  onRefused: (why) => refused(why),
});

for (const example of examples) {
  const option = document.createElement('option');
  option.value = example.name;
  option.textContent = example.name;
  option.title = example.description;
  $('examples').append(option);
}
// The example last chosen; the menu names it while the editor holds its
// text, and says "edited" once the text is changed.
let chosenExample = null;
$('examples').addEventListener('change', () => {
  const example = examples.find((e) => e.name === $('examples').value);
  if (!example) return;
  chosenExample = example;
  fileName = null;
  if (isLive()) stop('Stopped: another program was chosen');
  editor.setText(exampleCode(example));
  $('input').value = example.input ?? '';
  save();
  syncExample();
});

function syncExample() {
  const text = editor.text();
  const same = examples.find((e) => exampleCode(e) === text && (!chosenExample || e === chosenExample)) ??
    examples.find((e) => exampleCode(e) === text);
  const menu = $('examples');
  const placeholder = menu.options[0];
  if (same) {
    chosenExample = same;
    menu.value = same.name;
    placeholder.textContent = 'choose…';
    $('example-note').textContent = same.description;
    $('example-note').title = same.description;
  } else {
    menu.value = '';
    placeholder.textContent = chosenExample ? `${chosenExample.name}, edited` : 'choose…';
    $('example-note').textContent = '';
    $('example-note').title = '';
  }
}

// A note under the editor: why something was not done.
function refused(text) {
  $('refused').replaceChildren(...withPlaces(text));
}

function programChanged(text) {
  updateCounts();
  syncExample();
  $('refused').textContent = '';
  clearTimeout(checkTimer);
  checkTimer = setTimeout(() => engine.post({ op: 'check', id: ++checkId, code: text }), 60);
  // The run was of the text before: it ends, and says so.
  if (isLive()) stop('Stopped: the program was edited');
  save();
}

function save() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    const code = editor.text();
    const input = $('input').value;
    try {
      localStorage.setItem(SAVE_KEY, JSON.stringify({ code, input, from: location.hash }));
    } catch {
      // A full or disabled storage only loses the autosave.
    }
    // An address that holds a program follows the edits, so that it never
    // brings back an older text.
    if (readFragment(location.hash).code !== undefined) {
      history.replaceState(null, '', writeFragment({ code, input }));
      if (!$('share').hidden) shareFields();
      try {
        localStorage.setItem(SAVE_KEY, JSON.stringify({ code, input, from: location.hash }));
      } catch {
        // As above.
      }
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
  $('counts').textContent = [
    plural(map.characters, 'character'),
    plural(map.bytes.length, 'UTF-8 byte'),
    plural(map.length, 'instruction'),
  ].join(' · ');
}

// A touch screen has no Alt-click: the hint says what works there.
const touch = matchMedia('(pointer: coarse)');
const narrow = matchMedia('(max-width: 760px)');
function updateHint() {
  $('hint').textContent = touch.matches
    ? 'Long-press a character: breakpoint'
    : 'Alt-click a character: breakpoint';
  $('intro-help').textContent = touch.matches
    ? 'Tap a character to see what it does.'
    : 'Point at a character to see what it does.';
}
touch.addEventListener('change', updateHint);

// --- Breakpoints --------------------------------------------------------

function breakpointsChanged() {
  sendBreakpoints();
  renderBreakpoints();
}

function sendBreakpoints() {
  engine.post({
    op: 'breakpoints',
    list: editor.breakpoints().map(({ position, condition, value }) => ({ position, condition, value })),
  });
}

const CONDITION_LABELS = { always: 'always', top: 'when the top is', steps: 'from step' };

function renderBreakpoints() {
  const map = editor.map();
  const items = editor.breakpoints().map((b) => {
    const item = document.createElement('li');
    const go = document.createElement('button');
    go.type = 'button';
    go.className = 'link';
    const character = decoder.decode(map.code.subarray(b.position, b.position + 1));
    go.textContent = `${map.place(b.position)} ${character}`;
    go.title = 'Show it in the program';
    go.addEventListener('click', () => editor.reveal(b.from));
    const condition = document.createElement('select');
    condition.setAttribute('aria-label', `Condition of the breakpoint at ${map.place(b.position)}`);
    for (const [value, label] of Object.entries(CONDITION_LABELS)) {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = label;
      condition.append(option);
    }
    condition.value = b.condition;
    const number = document.createElement('input');
    number.type = 'number';
    number.min = '0';
    number.value = String(b.value ?? 0);
    number.hidden = b.condition === 'always';
    number.setAttribute('aria-label', `Value of the condition at ${map.place(b.position)}`);
    const apply = () => editor.setCondition(b.from, condition.value, Math.max(0, Math.floor(Number(number.value) || 0)));
    condition.addEventListener('change', apply);
    number.addEventListener('change', apply);
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'small';
    remove.textContent = 'Remove';
    remove.setAttribute('aria-label', `Remove the breakpoint at ${map.place(b.position)}`);
    remove.addEventListener('click', () => {
      editor.reveal(b.from);
      editor.toggleAtCursor();
    });
    item.append(go, ' ', condition, ' ', number, ' ', remove);
    return item;
  });
  $('breakpoint-list').replaceChildren(...items);
  $('no-breakpoints').hidden = items.length > 0;
  $('clear-breakpoints').disabled = items.length === 0;
}
$('clear-breakpoints').addEventListener('click', () => editor.clearBreakpoints());

// --- Runs ---------------------------------------------------------------

function isLive() {
  return mode === 'running' || mode === 'paused' || mode === 'input';
}

function load() {
  output.clear();
  $('typed').replaceChildren();
  $('rate').textContent = '';
  lastState = null;
  // Until the worker reports, the page is busy with the new run.
  setMode('running', 'Starting');
  engine.post({ op: 'speed', stepsPerSecond: SPEEDS[Number($('speed').value)] });
  currentRun += 1;
  engine.post({ op: 'load', run: currentRun, code: editor.text(), input: $('input').value, name: SOURCE_NAME });
  sendBreakpoints();
  sendWatches();
}

function watchedNames() {
  return [...new TextEncoder().encode($('watch').value)];
}

function sendWatches() {
  engine.post({ op: 'watch', names: watchedNames() });
}
$('watch').addEventListener('input', sendWatches);

function go(how, extra = {}) {
  lastHow = how;
  if (!isLive()) load();
  engine.post({ op: 'go', how, ...extra });
}

const actions = {
  run() {
    lastHow = 'run';
    load();
    engine.post({ op: 'go', how: 'continue' });
    // On a phone the output is below the fold: it is brought up when the
    // run ends or waits for input, or once it has run for a second. A pause
    // keeps the code and the stacks in sight instead.
    clearTimeout(revealTimer);
    revealOutput = narrow.matches;
    if (revealOutput) {
      revealTimer = setTimeout(() => {
        if (revealOutput && mode === 'running') showOutput();
      }, 1000);
    }
  },
  continue: () => go('continue'),
  step() {
    lastHow = 'step';
    // The first step only loads: the run waits before its first instruction.
    if (!isLive()) load();
    else engine.post({ op: 'go', how: 'step' });
  },
  over: () => go('over'),
  out: () => go('out'),
  cursor() {
    // A place that never runs would run the program to its end: say so
    // instead, as a breakpoint there is refused.
    const position = editor.cursorInstruction();
    const why = position < 0 ? 'no instruction at the cursor' : editor.neverRuns(position);
    if (why) {
      refused(`Cannot run to ${position < 0 ? 'the cursor' : `the cursor at ${place(position)}`}: ${why}`);
      return;
    }
    refused('');
    go('cursor', { position });
  },
  pause: () => engine.post({ op: 'pause' }),
  back() {
    lastHow = 'back';
    setMode('running', 'Stepping back');
    engine.post({ op: 'back' });
  },
  stop: () => stop('Stopped'),
  breakpoint: () => editor.toggleAtCursor(),
};

const BUTTONS = {
  run: 'run',
  continue: 'continue',
  step: 'step',
  over: 'over',
  out: 'out',
  'to-cursor': 'cursor',
  pause: 'pause',
  back: 'back',
  stop: 'stop',
  'toggle-breakpoint': 'breakpoint',
};
for (const [id, action] of Object.entries(BUTTONS)) $(id).addEventListener('click', () => actions[action]());

// Keyboard shortcuts, wherever the focus is; each only where its button
// would act. Escape closes the keys' popover.
const SHORTCUTS = [
  { key: 'Enter', ctrl: true, button: 'run' },
  { key: 'F8', button: 'continue' },
  { key: 'F6', button: 'pause' },
  { key: 'F7', button: 'back' },
  { key: 'F10', ctrl: true, button: 'to-cursor' },
  { key: 'F10', button: 'over' },
  { key: 'F11', button: 'step' },
  { key: 'F11', shift: true, button: 'out' },
  { key: 'F5', shift: true, button: 'stop' },
  { key: 'F9', button: 'toggle-breakpoint' },
];
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && !$('keys-help').hidden) {
    toggleKeys(false);
    $('keys').focus();
    return;
  }
  const ctrl = event.ctrlKey || event.metaKey;
  const shortcut = SHORTCUTS.find(
    (s) => s.key === event.key && !!s.ctrl === ctrl && !!s.shift === event.shiftKey && !event.altKey,
  );
  if (!shortcut) return;
  // Taken before the editor sees it (its Ctrl+Enter would insert a line).
  event.preventDefault();
  event.stopPropagation();
  const button = $(shortcut.button);
  if (!button.disabled) button.click();
}, true);

function toggleKeys(open = $('keys-help').hidden) {
  $('keys-help').hidden = !open;
  $('keys').setAttribute('aria-expanded', String(open));
}
$('keys').addEventListener('click', () => toggleKeys());
document.addEventListener('click', (event) => {
  if (!$('keys-help').hidden && !$('keys-help').contains(event.target) && event.target !== $('keys')) toggleKeys(false);
});

function stop(text) {
  if (!isLive()) return;
  mode = 'stopping';
  currentRun += 1;
  engine.stop().then((hard) => {
    setMode('idle', hard ? `${text} (the engine was restarted)` : text);
  });
}

function typed(text, className) {
  const item = document.createElement('li');
  item.textContent = text;
  if (className) item.className = className;
  $('typed').append(item);
}

$('line-form').addEventListener('submit', (event) => {
  event.preventDefault();
  if (!isLive()) return;
  const text = $('line').value;
  $('line').value = '';
  typed(text);
  engine.post({ op: 'line', text });
});
$('eof').addEventListener('click', () => {
  if (!isLive()) return;
  typed('(end of input)', 'eof');
  engine.post({ op: 'end' });
});

function speedChanged() {
  const rate = SPEEDS[Number($('speed').value)];
  $('speed-label').textContent = rate === 0 ? 'full speed' : `${plural(rate, 'step')}/s`;
  $('speed').setAttribute('aria-valuetext', $('speed-label').textContent);
  engine.post({ op: 'speed', stepsPerSecond: rate });
}
$('speed').addEventListener('input', speedChanged);

// --- Views --------------------------------------------------------------

for (const radio of document.querySelectorAll('input[name=view]')) {
  radio.addEventListener('change', () => output.show(radio.value));
}

const FILE_NAMES = { plain: 'output.txt', transcript: 'transcript.txt', bytes: 'output.bin' };
$('copy').addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(output.text());
    $('output-note').textContent = 'Copied.';
  } catch {
    $('output-note').textContent = 'The browser refused the clipboard: use Download.';
  }
});
$('download').addEventListener('click', () => {
  const url = URL.createObjectURL(new Blob([output.bytes()], { type: 'application/octet-stream' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = FILE_NAMES[output.view];
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
});
$('clear').addEventListener('click', () => output.clearKept());

// Enables each control only where it acts.
function setMode(next, text) {
  mode = next;
  const status = $('status');
  status.dataset.state = next;
  if (status.textContent !== text) status.replaceChildren(...withPlaces(text));
  const live = isLive();
  // A control that disables itself (Stop, Pause) would drop the focus to
  // the page: it goes to the control that acts next instead.
  const focused = document.activeElement;
  if (next === 'idle') editor.debug(null);
  const paused = next === 'paused';
  const finished = next === 'ended' || next === 'error';
  const steps = lastState ? lastState.steps : 0;
  const enable = {
    run: true,
    step: next !== 'running' && next !== 'input',
    continue: paused,
    over: paused,
    out: paused && lastState !== null && lastState.depth > 0,
    'to-cursor': next !== 'running' && next !== 'input',
    pause: next === 'running',
    stop: live,
    back: (paused || finished || next === 'input') && steps > 0,
    send: live,
    eof: live,
  };
  for (const [id, on] of Object.entries(enable)) $(id).disabled = !on;
  if (focused && focused.disabled && focused.closest('.toolbar, .typing')) {
    const after = FOCUS_AFTER[focused.id];
    if (after && !$(after).disabled) $(after).focus();
    else refocus = focused.id;
  }
  // A stepping control is off only while its step runs: the focus comes
  // back to it, so that Enter or Space steps again; else to Step or Run.
  const lost = !document.activeElement || document.activeElement === document.body || document.activeElement.disabled;
  if (refocus && next !== 'running') {
    if (lost) $([refocus, 'step', 'run'].find((id) => !$(id).disabled)).focus();
    refocus = null;
  }
  $('edit-note').hidden = !live;
  $('hint').style.visibility = live ? 'hidden' : '';
  $('line').placeholder = next === 'input' ? 'the program waits for a line: type it here' : 'a line of input';
  if (next === 'input') $('line').focus();
}

// Where the focus goes when the control that has it is disabled for good
// (the others get it back, see setMode).
const FOCUS_AFTER = { stop: 'run', pause: 'continue', continue: 'pause', send: 'run', eof: 'run' };
let refocus = null;

function place(p) {
  return editor.map().place(p);
}

// The text with each place in it ("at 2:7") a link that puts the cursor
// there.
function withPlaces(text) {
  const parts = [];
  let last = 0;
  for (const m of text.matchAll(/(?<= at )(\d+):(\d+)\b/g)) {
    parts.push(text.slice(last, m.index));
    parts.push(placeLink(m[0], Number(m[1]), Number(m[2])));
    last = m.index + m[0].length;
  }
  parts.push(text.slice(last));
  return parts.filter((p) => p !== '');
}

function placeLink(text, line, column) {
  const link = document.createElement('button');
  link.type = 'button';
  link.className = 'link place';
  link.textContent = text;
  link.title = 'Go there in the program';
  link.addEventListener('click', () => editor.goToPlace(line, column));
  return link;
}

function statusText(next, state, message) {
  const steps = state ? state.steps : 0;
  const at = state && state.programPosition >= 0 ? ` at ${place(state.programPosition)}` : '';
  switch (next) {
    case 'running':
      return 'Running';
    case 'paused': {
      if (message.pause === 'cursor') return `Paused at step ${grouped(steps)}${at}, at the cursor`;
      if (lastHow === 'back' && message.truncate) return `Stepped back to step ${grouped(steps)}${at}`;
      const why = {
        position: 'at a breakpoint',
        define: `just after a definition of ${characterName(lastDefined(state))}`,
        depth: lastHow === 'out' ? 'after stepping out of the macro' : 'after stepping over',
      }[state.breakReason];
      const skip = state.skip ? '; the next instruction is skipped' : '';
      return `Paused at step ${grouped(steps)}${at}${why ? `, ${why}` : ''}${skip}`;
    }
    case 'input':
      return `Waiting for a line of input at step ${grouped(steps)}${at}`;
    case 'ended':
      return `Ended after ${plural(steps, 'step')}`;
    case 'error': {
      if (!state || !state.stop) return 'Stopped with an error';
      const where = state.stop.programPosition >= 0 ? ` at ${place(state.stop.programPosition)}` : '';
      return `${state.stop.message}${where}`;
    }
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

// Updates are taken in order, their output a piece at a time (OUTPUT_PIECE
// bytes a task), so that a flood of output never holds the page's thread
// for long; each update's state shows once its output is in. Output queued
// beyond what the views keep (OUTPUT_CAP of each stream) would only be
// dropped later: it is dropped at once, so a program that writes faster
// than the page can take costs neither memory nor time.
const OUTPUT_PIECE = 16 << 10;
const STREAMS = ['plain', 'transcript'];
const updates = [];
const pumpChannel = new MessageChannel();
let pumping = false;

function onUpdate(message) {
  updates.push({ message, at: { plain: 0, transcript: 0 }, dropped: [0, 0], begun: false });
  STREAMS.forEach((stream, k) => {
    let excess = updates.reduce((n, u) => n + u.message[stream].length - u.at[stream], 0) - OUTPUT_CAP;
    for (const u of updates) {
      if (excess <= 0) break;
      const take = Math.min(excess, u.message[stream].length - u.at[stream]);
      u.at[stream] += take;
      u.dropped[k] += take;
      excess -= take;
    }
  });
  if (!pumping) {
    pumping = true;
    pump();
  }
}

pumpChannel.port1.onmessage = pump;

function pump() {
  let budget = OUTPUT_PIECE;
  while (updates.length > 0 && budget > 0) {
    const u = updates[0];
    const m = u.message;
    let skipped = u.dropped;
    if (!u.begun) {
      u.begun = true;
      if (m.reset) output.clear();
      if (m.truncate) output.truncate(m.truncate);
      skipped = [m.skipped[0] + u.dropped[0], m.skipped[1] + u.dropped[1]];
    }
    u.dropped = [0, 0];
    const plain = m.plain.subarray(u.at.plain, u.at.plain + budget);
    budget -= plain.length;
    const transcript = m.transcript.subarray(u.at.transcript, u.at.transcript + Math.max(budget, 0));
    budget -= transcript.length;
    output.append(plain, transcript, skipped);
    u.at.plain += plain.length;
    u.at.transcript += transcript.length;
    if (u.at.plain < m.plain.length || u.at.transcript < m.transcript.length) break;
    updates.shift();
    if (m.run === currentRun) applyUpdate(m);
  }
  if (updates.length > 0) pumpChannel.port2.postMessage(null);
  else pumping = false;
}

function applyUpdate(message) {
  // A run at full speed is drawn once a frame; a pause at once, with its state.
  if (message.mode !== 'running') output.flush();
  const state = message.state;
  if (state) {
    lastState = state;
    renderState(state, message.mode);
  }
  $('steps').textContent = state ? grouped(state.steps) : '0';
  $('steps').dataset.steps = state ? String(state.steps) : '0';
  $('steps-word').textContent = state && state.steps === 1 ? 'step' : 'steps';
  if (message.mode === 'running' && message.rate > 0) {
    $('rate').textContent = `${formatRate(message.rate)} steps/s`;
  } else if (message.rate > 0) {
    $('rate').textContent = `${formatRate(message.rate)} steps/s when it last ran`;
  }
  if (message.notice) refused(message.notice);
  setMode(message.mode, statusText(message.mode, state, message));
  // A run loads paused before its first step; a later pause keeps the code
  // in sight.
  const settled = message.mode === 'ended' || message.mode === 'error' || message.mode === 'input';
  if (revealOutput && (settled || (message.mode === 'paused' && state && state.steps > 0))) {
    revealOutput = false;
    clearTimeout(revealTimer);
    // After the editor has drawn, and scrolled to its marks.
    if (settled) requestAnimationFrame(() => setTimeout(showOutput));
  }
}

let revealOutput = false;
let revealTimer = null;
function showOutput() {
  const view = document.querySelector('.outview:not([hidden])');
  const box = view.getBoundingClientRect();
  if (box.bottom > innerHeight || box.top < 0) view.scrollIntoView({ block: 'end' });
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
  // The marks are those of this state, however fast the run goes: while it
  // runs, of the latest state the page has.
  const finished = runMode === 'error' || runMode === 'ended';
  const marks = {
    current: finished ? -1 : state.programPosition,
    running: runMode === 'running',
    skip: state.skip && !finished,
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

// The cells of each stack the page has (the state's top cells), and how
// many of them are drawn: at first only a few more than the list shows, the
// rest as it is scrolled towards them, so that a state with many cells costs
// a few rows of DOM, not hundreds.
const FIRST_ROWS = 24;
const MORE_ROWS = 64;
const shownStacks = {};

function cellItem(value) {
  const item = document.createElement('li');
  const number = document.createElement('span');
  number.className = 'num';
  number.textContent = String(value);
  const character = document.createElement('span');
  character.className = 'chr';
  character.textContent = cellCharacter(value);
  item.append(number, character);
  return item;
}

function renderStack(id, stack, active) {
  const list = $(id);
  // The same cells again (a loop at full speed often shows them) cost nothing.
  const key = `${active} ${stack.count} ${stack.top.join(',')}`;
  if (shownStacks[id] && shownStacks[id].key === key) return;
  shownStacks[id] = { key, stack, drawn: 0 };
  // Stepping keeps the list where it was scrolled to: rows enough to fill it.
  const scrolled = list.scrollTop;
  list.replaceChildren();
  drawRows(id, FIRST_ROWS);
  if (scrolled > 0) {
    while (undrawn(id) && list.scrollHeight < scrolled + 2 * list.clientHeight) drawRows(id, MORE_ROWS);
    list.scrollTop = scrolled;
  }
  list.dataset.count = String(stack.count);
  $(`${id}-title`).textContent = `Stack ${id.slice(-1)}${active ? ' (active)' : ''}: ${plural(stack.count, 'cell')}`;
}

// True while some of the cells the page has are not drawn yet.
const undrawn = (id) => shownStacks[id].drawn < shownStacks[id].stack.top.length;

// Draws up to `rows` more of the cells the page has, and says how many lie
// below the last one drawn.

function drawRows(id, rows) {
  const drawing = shownStacks[id];
  const list = $(id);
  const { top, count } = drawing.stack;
  const end = Math.min(top.length, drawing.drawn + rows);
  if (end === drawing.drawn && drawing.drawn > 0) return;
  list.querySelector(':scope > .more')?.remove();
  list.append(...top.slice(drawing.drawn, end).map(cellItem));
  drawing.drawn = end;
  if (count > end) {
    const more = document.createElement('li');
    more.className = 'more';
    more.textContent = `… ${plural(count - end, 'more cell', 'more cells')}`;
    list.append(more);
  }
}

for (const id of ['stack0', 'stack1']) {
  const list = $(id);
  list.addEventListener('scroll', () => {
    if (shownStacks[id] && undrawn(id) && list.scrollTop + 2 * list.clientHeight >= list.scrollHeight) drawRows(id, MORE_ROWS);
  });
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
    more.textContent = `… ${plural(state.framesOmitted, 'more call')}`;
    items.push(more);
  }
  for (const frame of state.frames) {
    const item = document.createElement('li');
    item.append(...withPlaces(`${characterName(frame.invoker)} called at ${frame.position >= 0 ? place(frame.position) : 'an earlier program'}`));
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
    where.textContent = offset >= 0 ? `${place(offset)}–${place(offset + length - 1)}` : '';
    row.append(nameCell, body, where);
    return row;
  });
  $('macros').querySelector('tbody').replaceChildren(...rows);
  $('no-macros').hidden = rows.length > 0;
}

// --- Theme ----------------------------------------------------------------

const THEMES = ['auto', 'light', 'dark'];
function applyTheme(theme) {
  if (theme === 'auto') delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = theme;
  $('theme-name').textContent = theme;
  $('theme').setAttribute('aria-label', `Theme: ${theme}`);
}
$('theme').addEventListener('click', () => {
  const now = document.documentElement.dataset.theme ?? 'auto';
  const next = THEMES[(THEMES.indexOf(now) + 1) % THEMES.length];
  applyTheme(next);
  try {
    if (next === 'auto') localStorage.removeItem(THEME_KEY);
    else localStorage.setItem(THEME_KEY, next);
  } catch {
    // Only the choice is lost.
  }
});
applyTheme(document.documentElement.dataset.theme ?? 'auto');

// --- Permalink ------------------------------------------------------------

// The address of the program as it stands, and the iframe that embeds it.
function shareFields() {
  $('permalink-url').value = location.href;
  $('embed').value = `<iframe src="${location.href.replaceAll('"', '%22')}" title="duostack playground" width="100%" height="640" style="border: 1px solid #c9c9c3"></iframe>`;
}

async function copy(text, done) {
  try {
    await navigator.clipboard.writeText(text);
    $('share-note').textContent = done;
  } catch {
    $('share-note').textContent = 'The browser did not allow copying: select the text and copy it.';
  }
}

$('permalink').addEventListener('click', async () => {
  const fragment = writeFragment({ code: editor.text(), input: $('input').value });
  history.replaceState(null, '', fragment);
  save();
  shareFields();
  $('share').hidden = false;
  $('permalink').setAttribute('aria-expanded', 'true');
  $('share-note').textContent = '';
  $('permalink-url').select();
  await copy(location.href, 'Link copied.');
});
$('copy-embed').addEventListener('click', () => {
  $('embed').select();
  copy($('embed').value, 'Embed copied.');
});

// --- Files ----------------------------------------------------------------

let fileName = null;
$('open-file').addEventListener('click', () => $('file').click());
$('file').addEventListener('change', async () => {
  const file = $('file').files[0];
  if (!file) return;
  const text = await file.text();
  $('file').value = '';
  if (isLive()) stop('Stopped: another program was opened');
  fileName = file.name;
  chosenExample = null;
  editor.setText(text.replace(/\r?\n$/, ''));
  syncExample();
});
$('save-file').addEventListener('click', () => {
  // A file ends with a line end; the editor's text does not.
  const text = editor.text();
  const blob = new Blob([text.endsWith('\n') || text === '' ? text : `${text}\n`], { type: 'text/plain' });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName ?? chosenExample?.name ?? 'program.txt';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
});

// --- Getting started --------------------------------------------------------

function showIntro() {
  let dismissed = false;
  try {
    dismissed = localStorage.getItem(INTRO_KEY) === 'dismissed';
  } catch {
    // Without storage the strip shows on each visit.
  }
  $('intro').hidden = dismissed;
}
$('intro-close').addEventListener('click', () => {
  $('intro').hidden = true;
  try {
    localStorage.setItem(INTRO_KEY, 'dismissed');
  } catch {
    // It comes back on the next visit.
  }
  editor.view.focus();
});
$('intro-commands').addEventListener('click', () => {
  $('reference').open = true;
  $('reference').scrollIntoView({ block: 'start' });
  $('reference').querySelector('summary').focus();
});

window.addEventListener('hashchange', () => {
  const link = readFragment(location.hash);
  if (link.code === undefined) return;
  if (isLive()) stop('Stopped: another program was opened');
  editor.setText(link.code);
  $('input').value = link.input ?? '';
});

speedChanged();
showIntro();
syncExample();
updateCounts();
updateHint();
renderBreakpoints();
setMode('idle', 'Ready');
engine.post({ op: 'check', id: ++checkId, code: editor.text() });
engine.ready.then(() => {
  document.body.dataset.engine = 'ready';
});
