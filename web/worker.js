// Runs the engine off the page's thread, in slices, so that the page stays
// responsive and a pause or stop is honoured between two slices. The
// protocol is described in docs/design.md ("The web front end").
import createEngine from 'duostack-engine';
import { runStatuses } from 'duostack-language';

const encoder = new TextEncoder();

// What ds_resume answers (TRunStatus), by the engine's names.
const ENDED = runStatuses.indexOf('ended');
const STOPPED = runStatuses.indexOf('stopped');
const WAITING = runStatuses.indexOf('input');
const BUDGET = runStatuses.indexOf('budget');
const BREAKPOINT = runStatuses.indexOf('breakpoint');

// A slice at full speed aims at this many milliseconds of work.
const SLICE_MS = 12;
// Updates to the page during a fast run, at most this often.
const UPDATE_MS = 100;
// Cells of each stack the state shows, from the top.
const MAX_CELLS = 256;
// Output bytes of each stream the page gets; the rest is only counted.
const MAX_OUTPUT = 1 << 20;

let M = null;

// The loaded program and everything needed to run it again from the start
// to any step: its text, and when each piece of input was delivered.
let session = null;
let mode = 'idle'; // idle, running, paused, input, ended, error
let goal = null; // what a run aims at: {kind: 'continue'|'steps', until}
let rate = 0; // steps a second; 0: full speed
let breakpoints = new Set(); // instruction positions
let temporary = -1; // run to cursor
let watched = new Set(); // macro names that pause when defined
let sliceBudget = 100000;
let lastUpdate = 0;
let pendingPlain = [];
let pendingTranscript = [];
let sent = [0, 0]; // output bytes handed on, per stream
let dropped = [0, 0];
let rateWindow = { time: 0, steps: 0, rate: 0 };
let timer = null;

function withBytes(bytes, fn) {
  const p = M._malloc(bytes.length + 1);
  M.HEAPU8.set(bytes, p);
  try {
    return fn(p, bytes.length);
  } finally {
    M._free(p);
  }
}

function state() {
  return JSON.parse(M.UTF8ToString(M._ds_state(MAX_CELLS)));
}

// Moves the output the engine collected since the last call into the
// pending lists.
function collectOutput() {
  for (const [which, list] of [[0, pendingPlain], [1, pendingTranscript]]) {
    const size = M._ds_output_size(which);
    const kept = Math.min(size, MAX_OUTPUT - sent[which]);
    if (kept > 0) {
      const p = M._ds_output_data(which);
      list.push(M.HEAPU8.slice(p, p + kept));
      sent[which] += kept;
    }
    dropped[which] += size - kept;
  }
  M._ds_take_output();
}

function resetOutput() {
  pendingPlain.length = 0;
  pendingTranscript.length = 0;
  sent = [0, 0];
  dropped = [0, 0];
}

function joined(list) {
  let size = 0;
  for (const part of list) size += part.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const part of list) {
    out.set(part, at);
    at += part.length;
  }
  list.length = 0;
  return out;
}

function currentSteps() {
  return M._ds_steps();
}

function post(extra = {}) {
  collectOutput();
  const plain = joined(pendingPlain);
  const transcript = joined(pendingTranscript);
  const message = {
    op: 'update',
    mode,
    rate: rateWindow.rate,
    plain,
    transcript,
    dropped,
    state: session ? state() : null,
    ...extra,
  };
  postMessage(message, [plain.buffer, transcript.buffer]);
  lastUpdate = performance.now();
}

function applyDebugging() {
  M._ds_clear_breakpoints();
  for (const p of breakpoints) M._ds_set_breakpoint(p, 1);
  if (temporary >= 0) M._ds_set_breakpoint(temporary, 1);
  for (let c = 0; c < 256; c++) M._ds_break_on_define(c, watched.has(c) ? 1 : 0);
}

function load(code, input, name) {
  resetOutput();
  session = {
    code: encoder.encode(code),
    name: encoder.encode(name),
    events: [], // {step, bytes} or {step, end: true}, in delivery order
    delivered: 0, // how many of them the current run has had
  };
  withBytes(session.code, (p, n) =>
    withBytes(session.name, (q, m) => M._ds_load(p, n, q, m)),
  );
  if (input.length > 0) {
    // The input box holds whole lines; a last line without its line end
    // gets one, as a line typed later does.
    deliver({ step: 0, bytes: encoder.encode(input.endsWith('\n') ? input : `${input}\n`) });
  }
  applyDebugging();
  rateWindow = { time: performance.now(), steps: 0, rate: 0 };
}

// Hands a piece of input to the run and records when it came.
function deliver(event) {
  if (session.delivered < session.events.length) {
    // Stepping back left recorded input ahead of the run; new input
    // replaces what had followed.
    session.events.length = session.delivered;
  }
  session.events.push(event);
  feed(event);
}

function feed(event) {
  session.delivered += 1;
  if (event.end) M._ds_end_input();
  else withBytes(event.bytes, (p, n) => M._ds_supply(p, n));
}

// Input recorded for this step, from a run that was stepped back, goes in
// again at the same step.
function feedRecorded(steps) {
  while (session.delivered < session.events.length && session.events[session.delivered].step <= steps) {
    feed(session.events[session.delivered]);
  }
}

// The most steps the next resume may take without passing recorded input.
function untilRecorded(steps, budget) {
  if (session.delivered >= session.events.length) return budget;
  const gap = session.events[session.delivered].step - steps;
  return budget < 0 ? gap : Math.min(gap, budget);
}

function resume(budget) {
  const steps = currentSteps();
  feedRecorded(steps);
  let allowed = untilRecorded(steps, budget);
  if (allowed === 0) allowed = budget;
  return M._ds_resume(allowed);
}

function endDebugPause() {
  M._ds_pause_at_depth(-1);
  if (temporary >= 0) {
    temporary = -1;
    applyDebugging();
  }
}

function settle(status) {
  const now = performance.now();
  if (now - rateWindow.time >= 50) {
    rateWindow.rate = ((currentSteps() - rateWindow.steps) * 1000) / (now - rateWindow.time);
  }
  if (status === ENDED) mode = 'ended';
  else if (status === STOPPED) mode = 'error';
  else if (status === WAITING) mode = 'input';
  else mode = 'paused';
  if (mode !== 'input') endDebugPause();
  cancelTimer();
}

// Every scheduled slice carries the generation it was scheduled in; one
// from before the last cancel is dropped, so there is never more than one
// chain of slices.
let generation = 0;

function cancelTimer() {
  generation += 1;
  if (timer !== null) {
    clearTimeout(timer);
    timer = null;
  }
}

// A zero-delay turn of the event loop that is not clamped like nested
// timeouts, so a full-speed run loses little between slices.
const channel = new MessageChannel();
channel.port1.onmessage = (event) => {
  if (event.data === generation) slice();
};

function schedule() {
  cancelTimer();
  if (mode !== 'running') return;
  if (rate === 0 || goal.kind === 'steps') {
    channel.port2.postMessage(generation);
  } else {
    // Slow motion: a tick at most every 16 ms, with as many steps as the
    // rate gives for the time between ticks.
    const interval = Math.max(1000 / rate, 16);
    timer = setTimeout(slice, interval);
  }
}

// Slow motion keeps to the clock: the steps due since the pace was set,
// less those done. A run that fell behind by more than a quarter of a
// second does not race to catch up.
let pace = { time: 0, steps: 0 };

function setPace() {
  pace = { time: performance.now(), steps: currentSteps() };
}

function stepsDue(done) {
  const now = performance.now();
  const due = Math.floor(((now - pace.time) * rate) / 1000) - (done - pace.steps);
  const most = Math.max(1, Math.ceil(rate / 4));
  if (due > most) {
    pace = { time: now, steps: done + most };
    return most;
  }
  return Math.max(due, 0);
}

function slice() {
  timer = null;
  if (mode !== 'running' || !session) return;
  const before = currentSteps();
  // At full speed a slice of about SLICE_MS; in slow motion the steps due
  // by the clock, so that late timers do not slow the pace.
  // A single step goes at once, whatever the speed.
  const perSlice = rate === 0 || goal.kind === 'steps' ? sliceBudget : stepsDue(before);
  const budget = goal.kind === 'steps' ? Math.min(Math.max(goal.until - before, 0), perSlice) : perSlice;
  const started = performance.now();
  const status = budget === 0 ? BUDGET : resume(budget);
  const now = performance.now();
  const after = currentSteps();
  if (rate === 0 && status === BUDGET && budget === sliceBudget) {
    // Keep a slice near SLICE_MS whatever a step costs here.
    const spent = Math.max(now - started, 0.1);
    sliceBudget = Math.max(1000, Math.min(sliceBudget * 4, Math.round((sliceBudget * SLICE_MS) / spent)));
  }
  if (now - rateWindow.time >= 500) {
    rateWindow.rate = ((after - rateWindow.steps) * 1000) / (now - rateWindow.time);
    rateWindow.time = now;
    rateWindow.steps = after;
  }
  const reached = goal.kind === 'steps' && after >= goal.until;
  if (status !== BUDGET || reached) {
    settle(status);
    post();
    return;
  }
  if (rate !== 0 || now - lastUpdate >= UPDATE_MS) post();
  schedule();
}

function start(kind, until = 0) {
  goal = { kind, until };
  mode = 'running';
  setPace();
  rateWindow = { time: performance.now(), steps: currentSteps(), rate: 0 };
  post();
  schedule();
}

// Runs a fresh copy of the program to `target` steps with the same input at
// the same steps, then pauses there: every step is as exact as the first time.
function rewind(target) {
  const events = session.events;
  const code = session.code;
  const name = session.name;
  session = { code, name, events, delivered: 0 };
  withBytes(code, (p, n) => withBytes(name, (q, m) => M._ds_load(p, n, q, m)));
  // No breakpoints on the way back.
  let status = BUDGET;
  for (let steps = 0; steps < target; ) {
    status = resume(target - steps);
    steps = currentSteps();
    if (status === ENDED || status === STOPPED) break;
    if (status === WAITING && untilRecorded(steps, -1) !== 0) break;
  }
  feedRecorded(currentSteps());
  applyDebugging();
  resetOutput();
  return status;
}

const handlers = {
  check({ id, code }) {
    const bytes = encoder.encode(code);
    const result = withBytes(bytes, (p, n) => JSON.parse(M.UTF8ToString(M._ds_check(p, n))));
    postMessage({ op: 'checked', id, ...result });
  },
  load({ code, input, name }) {
    cancelTimer();
    load(code, input, name);
    mode = 'paused';
    post({ reset: true });
  },
  // how: continue, step, over, out, cursor (with `position`)
  go({ how, position }) {
    if (!session || mode === 'ended' || mode === 'error' || mode === 'running') return;
    const s = state();
    if (how === 'step') return start('steps', s.steps + 1);
    if (how === 'over') M._ds_pause_at_depth(s.depth);
    if (how === 'out') {
      if (s.depth === 0) return start('continue');
      M._ds_pause_at_depth(s.depth - 1);
    }
    if (how === 'cursor' && position >= 0) {
      temporary = position;
      applyDebugging();
    }
    start('continue');
  },
  pause() {
    if (mode !== 'running') return;
    cancelTimer();
    mode = 'paused';
    endDebugPause();
    post();
  },
  stop() {
    cancelTimer();
    session = null;
    mode = 'idle';
    postMessage({ op: 'stopped' });
  },
  back() {
    if (!session || mode === 'running') return;
    const steps = currentSteps();
    if (steps === 0) {
      post();
      return;
    }
    cancelTimer();
    const status = rewind(steps - 1);
    mode = status === WAITING ? 'input' : status === ENDED ? 'ended' : status === STOPPED ? 'error' : 'paused';
    // The page gets the whole output again: it is that of the shorter run.
    collectOutput();
    post({ reset: true });
  },
  line({ text }) {
    if (!session) return;
    deliver({ step: currentSteps(), bytes: encoder.encode(`${text}\n`) });
    if (mode === 'input') start(goal ? goal.kind : 'continue', goal ? goal.until : 0);
    else post();
  },
  end() {
    if (!session) return;
    deliver({ step: currentSteps(), end: true });
    if (mode === 'input') start(goal ? goal.kind : 'continue', goal ? goal.until : 0);
    else post();
  },
  breakpoints({ positions }) {
    breakpoints = new Set(positions);
    if (session) applyDebugging();
  },
  watch({ names }) {
    watched = new Set(names);
    if (session) applyDebugging();
  },
  speed({ stepsPerSecond }) {
    rate = stepsPerSecond;
    if (session) setPace();
    if (mode === 'running') schedule();
  },
};

let queue = [];
onmessage = (event) => {
  if (!M) {
    queue.push(event.data);
    return;
  }
  handle(event.data);
};

function handle(message) {
  try {
    handlers[message.op](message);
  } catch (error) {
    // A trap in the engine leaves the module unusable: the page starts a
    // new worker.
    mode = 'idle';
    session = null;
    postMessage({ op: 'crashed', message: String(error && error.message ? error.message : error) });
  }
}

// A module that cannot start may throw at once or reject later; both are
// reported the same way.
Promise.resolve()
  .then(() => createEngine())
  .then(
    (module) => {
      M = module;
      postMessage({ op: 'ready' });
      for (const message of queue) handle(message);
      queue = [];
    },
    (error) => postMessage({ op: 'failed', message: String(error && error.message ? error.message : error) }),
  );
