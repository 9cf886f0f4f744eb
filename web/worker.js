// Runs the engine off the page's thread, in slices, so that the page stays
// responsive and a pause or stop is honoured between two slices. The
// protocol is described in docs/design.md ("The web front end").
import createEngine from 'duostack-engine';
import { runStatuses } from 'duostack-language';
import { OUTPUT_CAP } from './limits.js';

const encoder = new TextEncoder();

// What ds_resume answers (TRunStatus), by the engine's names.
const ENDED = runStatuses.indexOf('ended');
const STOPPED = runStatuses.indexOf('stopped');
const WAITING = runStatuses.indexOf('input');
const BUDGET = runStatuses.indexOf('budget');

// A slice at full speed aims at this many milliseconds of work.
const SLICE_MS = 12;
// Updates to the page during a fast run, at most this often.
const UPDATE_MS = 100;
// Cells of each stack the state shows, from the top.
const MAX_CELLS = 256;
// Snapshots for stepping back: one after each SNAPSHOT_MS of running (so a
// step back replays at most about that long), at most MAX_SNAPSHOTS of them
// and SNAPSHOT_BYTES in all; past either, every other one goes and the
// interval doubles.
const SNAPSHOT_MS = 40;
const MAX_SNAPSHOTS = 128;
const SNAPSHOT_BYTES = 64 << 20;

// Breakpoint conditions as ds_set_breakpoint takes them.
const CONDITIONS = { always: 0, top: 1, steps: 2 };

let M = null;

// The loaded program and everything needed to run it again from the start
// to any step: its text, and when each piece of input was delivered.
let session = null;
// The page's number for the run loaded last, sent back with each update so
// that the page can tell a stopped or replaced run's updates from its own.
let run = 0;
let mode = 'idle'; // idle, running, paused, input, ended, error
let goal = null; // what a run aims at: {kind: 'continue'|'steps', until}
let rate = 0; // steps a second; 0: full speed
let breakpoints = []; // [{position, condition, value}]
let temporary = -1; // run to cursor
let watched = new Set(); // macro names that pause when defined
let sliceBudget = 100000;
let lastUpdate = 0;
let rateWindow = { time: 0, steps: 0, rate: 0 };
let timer = null;
let pauseKind = null; // 'cursor' when a run to the cursor got there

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

// The output on its way to the page, per stream: chunks, their size, the
// bytes dropped from their front, and every byte the run wrote so far.
class Pending {
  constructor() {
    this.chunks = [];
    this.size = 0;
    this.skipped = 0;
    this.written = 0;
  }
  push(bytes) {
    this.chunks.push(bytes);
    this.size += bytes.length;
    this.written += bytes.length;
    while (this.size > OUTPUT_CAP) {
      const over = this.size - OUTPUT_CAP;
      const first = this.chunks[0];
      if (first.length <= over) {
        this.chunks.shift();
        this.size -= first.length;
        this.skipped += first.length;
      } else {
        this.chunks[0] = first.subarray(over);
        this.size -= over;
        this.skipped += over;
      }
    }
  }
  take() {
    const out = new Uint8Array(this.size);
    let at = 0;
    for (const part of this.chunks) {
      out.set(part, at);
      at += part.length;
    }
    const skipped = this.skipped;
    this.chunks = [];
    this.size = 0;
    this.skipped = 0;
    return { bytes: out, skipped };
  }
  // Back to `written` bytes in all, with nothing pending.
  reset(written = 0) {
    this.chunks = [];
    this.size = 0;
    this.skipped = 0;
    this.written = written;
  }
}
const pending = [new Pending(), new Pending()];

// Moves the output the engine collected since the last call into `pending`.
function collectOutput() {
  for (const which of [0, 1]) {
    const size = M._ds_output_size(which);
    if (size > 0) {
      const p = M._ds_output_data(which);
      pending[which].push(M.HEAPU8.slice(p, p + size));
    }
  }
  M._ds_take_output();
}

function currentSteps() {
  return M._ds_steps();
}

function post(extra = {}) {
  collectOutput();
  const plain = pending[0].take();
  const transcript = pending[1].take();
  const message = {
    op: 'update',
    run,
    mode,
    rate: rateWindow.rate,
    plain: plain.bytes,
    transcript: transcript.bytes,
    skipped: [plain.skipped, transcript.skipped],
    written: [pending[0].written, pending[1].written],
    state: session ? state() : null,
    snapshots: session ? { count: session.snapshots.length, bytes: session.snapshotBytes } : null,
    pause: pauseKind,
    ...extra,
  };
  pauseKind = null;
  postMessage(message, [plain.bytes.buffer, transcript.bytes.buffer]);
  lastUpdate = performance.now();
}

function applyDebugging() {
  M._ds_clear_breakpoints();
  for (const b of breakpoints) {
    M._ds_set_breakpoint(b.position, 1, CONDITIONS[b.condition] ?? 0, b.value ?? 0);
  }
  if (temporary >= 0) M._ds_set_breakpoint(temporary, 1, 0, 0);
  for (let c = 0; c < 256; c++) M._ds_break_on_define(c, watched.has(c) ? 1 : 0);
}

function load(code, input, name) {
  pending[0].reset();
  pending[1].reset();
  session = {
    code: encoder.encode(code),
    name: encoder.encode(name),
    events: [], // {step, bytes} or {step, end: true}, in delivery order
    delivered: 0, // how many of them the current run has had
    snapshots: [], // {id, step, delivered, input, written, bytes}, by step
    snapshotBytes: 0,
    interval: SNAPSHOT_MS,
    sinceSnapshot: 0, // milliseconds run since the last one
  };
  withBytes(session.code, (p, n) => withBytes(session.name, (q, m) => M._ds_load(p, n, q, m)));
  if (input.length > 0) {
    // The input box holds whole lines; a last line without its line end
    // gets one, as a line typed later does.
    deliver({ step: 0, bytes: encoder.encode(input.endsWith('\n') ? input : `${input}\n`) });
  }
  applyDebugging();
  snapshot();
  rateWindow = { time: performance.now(), steps: 0, rate: 0 };
}

// Hands a piece of input to the run and records when it came.
function deliver(event) {
  if (session.delivered < session.events.length) {
    // Stepping back left recorded input ahead of the run; new input
    // replaces what had followed, and the snapshots taken with it go.
    session.events.length = session.delivered;
    const steps = currentSteps();
    dropSnapshots((s) => s.step > steps || s.delivered > session.delivered);
  }
  session.events.push(event);
  feed(event);
}

function feed(event) {
  session.delivered += 1;
  if (event.end) {
    M._ds_end_input();
    return;
  }
  // A typed line shows in the transcript as a terminal echoes it.
  if (event.typed) withBytes(event.bytes, (p, n) => M._ds_echo(p, n));
  withBytes(event.bytes, (p, n) => M._ds_supply(p, n));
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

// --- Snapshots ------------------------------------------------------------

function snapshot() {
  const id = M._ds_snapshot();
  if (id < 0) return;
  // Saving flushed the console: what it held belongs before the snapshot.
  collectOutput();
  const bytes = M._ds_snapshot_bytes(id);
  session.snapshots.push({
    id,
    step: currentSteps(),
    delivered: session.delivered,
    input: M._ds_input_read(),
    written: [pending[0].written, pending[1].written],
    bytes,
  });
  session.snapshotBytes += bytes;
  session.sinceSnapshot = 0;
  if (session.snapshots.length > MAX_SNAPSHOTS || session.snapshotBytes > SNAPSHOT_BYTES) {
    // Every other one goes (never the first), and they come half as often.
    let k = 0;
    dropSnapshots(() => k++ % 2 === 1);
    session.interval *= 2;
  }
}

function dropSnapshots(which) {
  const kept = [];
  for (const s of session.snapshots) {
    if (which(s)) {
      M._ds_drop_snapshot(s.id);
      session.snapshotBytes -= s.bytes;
    } else {
      kept.push(s);
    }
  }
  session.snapshots = kept;
}

// Runs to `target` steps, giving recorded input at its steps; the last step
// alone, so that one before a skipped instruction pauses there, as a single
// step does. Answers the last status.
function runTo(target) {
  let status = BUDGET;
  const last = target - 1;
  for (let pass = 0; pass < 2; pass++) {
    const until = pass === 0 ? last : target;
    M._ds_pause_before_skips(pass);
    for (let steps = currentSteps(); steps < until; ) {
      status = resume(until - steps);
      steps = currentSteps();
      if (status === ENDED || status === STOPPED) return status;
      if (status === WAITING && untilRecorded(steps, -1) !== 0) return status;
    }
  }
  M._ds_pause_before_skips(0);
  return status;
}

// Back to the latest snapshot at or before `target`, then forward to it:
// the state, the output and the marks are those the run had there.
function rewind(target) {
  let snap = null;
  for (const s of session.snapshots) if (s.step <= target) snap = s;
  // The load's own snapshot is always there, and a restore within the run
  // needs no more memory than the run had since.
  if (!snap || !M._ds_restore(snap.id)) return null;
  M._ds_clear_breakpoints();
  M._ds_pause_at_depth(-1);
  session.delivered = snap.delivered;
  // The input delivered by then, from where the run had read it.
  const given = session.events.slice(0, snap.delivered);
  const bytes = given.filter((e) => !e.end).map((e) => e.bytes);
  const all = new Uint8Array(bytes.reduce((n, b) => n + b.length, 0));
  let at = 0;
  for (const b of bytes) {
    all.set(b, at);
    at += b.length;
  }
  if (all.length > snap.input) withBytes(all.subarray(snap.input), (p, n) => M._ds_supply(p, n));
  if (given.some((e) => e.end)) M._ds_end_input();
  pending[0].reset(snap.written[0]);
  pending[1].reset(snap.written[1]);
  M._ds_take_output();
  const status = runTo(target);
  applyDebugging();
  return { status, written: snap.written };
}

// --- Slices ---------------------------------------------------------------

function endDebugPause() {
  M._ds_pause_at_depth(-1);
  if (temporary >= 0) {
    temporary = -1;
    applyDebugging();
  }
}

function modeOf(status) {
  if (status === ENDED) return 'ended';
  if (status === STOPPED) return 'error';
  if (status === WAITING) return 'input';
  return 'paused';
}

function settle(status) {
  const now = performance.now();
  if (now - rateWindow.time >= 50) {
    rateWindow.rate = ((currentSteps() - rateWindow.steps) * 1000) / (now - rateWindow.time);
  }
  mode = modeOf(status);
  if (temporary >= 0 && mode === 'paused') {
    const s = state();
    if (s.breakReason === 'position' && s.programPosition === temporary) pauseKind = 'cursor';
  }
  if (mode !== 'input') endDebugPause();
  M._ds_pause_before_skips(0);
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
  session.sinceSnapshot += now - started;
  if (session.sinceSnapshot >= session.interval && status !== ENDED && status !== STOPPED) snapshot();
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
  // A single step, or slow motion, shows an instruction being skipped.
  M._ds_pause_before_skips(kind === 'steps' || rate !== 0 ? 1 : 0);
  setPace();
  rateWindow = { time: performance.now(), steps: currentSteps(), rate: 0 };
  post();
  schedule();
}

const handlers = {
  check({ id, code }) {
    const bytes = encoder.encode(code);
    const result = withBytes(bytes, (p, n) => JSON.parse(M.UTF8ToString(M._ds_check(p, n))));
    postMessage({ op: 'checked', id, ...result });
  },
  load({ code, input, name, run: id }) {
    cancelTimer();
    run = id;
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
    M._ds_pause_before_skips(0);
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
    collectOutput();
    const steps = currentSteps();
    if (steps === 0) {
      post();
      return;
    }
    cancelTimer();
    const started = performance.now();
    const back = rewind(steps - 1);
    if (!back) {
      post({ notice: 'Could not go back: no snapshot of the run' });
      return;
    }
    const { status, written } = back;
    mode = modeOf(status);
    // The page drops what came after the snapshot and gets the replay's.
    post({ truncate: written, backMs: performance.now() - started });
  },
  line({ text }) {
    if (!session) return;
    deliver({ step: currentSteps(), bytes: encoder.encode(`${text}\n`), typed: true });
    if (mode === 'input') start(goal ? goal.kind : 'continue', goal ? goal.until : 0);
    else post();
  },
  end() {
    if (!session) return;
    deliver({ step: currentSteps(), end: true });
    if (mode === 'input') start(goal ? goal.kind : 'continue', goal ? goal.until : 0);
    else post();
  },
  // [{position, condition: always|top|steps, value}]
  breakpoints({ list }) {
    breakpoints = list;
    if (session) applyDebugging();
  },
  watch({ names }) {
    watched = new Set(names);
    if (session) applyDebugging();
  },
  speed({ stepsPerSecond }) {
    rate = stepsPerSecond;
    if (session) setPace();
    if (mode === 'running') {
      M._ds_pause_before_skips(goal.kind === 'steps' || rate !== 0 ? 1 : 0);
      schedule();
    }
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
