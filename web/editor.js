// The program editor: CodeMirror with every character coloured by what it
// does, help over each character, the partner of the pair at the cursor,
// unmatched pairs, breakpoints (with conditions) on single characters, and
// the debugger's marks (the next instruction, one about to be skipped, the
// running macro's body, the callers, an error stop).
import { EditorState, RangeSetBuilder, StateEffect, StateField } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, hoverTooltip, keymap, lineNumbers } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { search, searchKeymap } from '@codemirror/search';
import { classify, mapCode } from './codemap.js';
import { instructionHelp } from './reference.js';

// The engine's reading of the text (see ds_check): set when it matches the
// document it was made for.
const setCheck = StateEffect.define();
// {current, body, frames, error}: instruction positions (or stretches) of
// the paused run, or null to clear.
const setDebug = StateEffect.define();
const toggleBreakpoint = StateEffect.define();
// {from, condition: 'always'|'top'|'steps', value}
const setCondition = StateEffect.define();
const clearBreakpoints = StateEffect.define();

const analysis = StateField.define({
  create(state) {
    return analyse(state.doc.toString(), null);
  },
  update(value, tr) {
    let next = tr.docChanged ? analyse(tr.newDoc.toString(), null) : value;
    for (const e of tr.effects) {
      if (e.is(setCheck) && e.value.length === next.map.length) next = analyse(next.text, e.value);
    }
    return next;
  },
});

function analyse(text, check) {
  const map = mapCode(text);
  const partners = new Map();
  const unmatched = new Set();
  if (check) {
    for (let i = 0; i < check.pairs.length; i += 2) {
      const [a, b] = [check.pairs[i], check.pairs[i + 1]];
      partners.set(a, b);
      if (!partners.has(b)) partners.set(b, a);
    }
    for (const p of check.unmatched) unmatched.add(p);
  }
  return { text, map, check, partners, unmatched, classes: classify(map.code, check) };
}

const markCache = new Map();
function mark(className) {
  if (!markCache.has(className)) markCache.set(className, Decoration.mark({ class: className }));
  return markCache.get(className);
}

// Colours for what is on screen only, so a long program stays fast.
const colours = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = this.build(view);
    }
    update(u) {
      if (u.docChanged || u.viewportChanged || u.startState.field(analysis) !== u.state.field(analysis)) {
        this.decorations = this.build(u.view);
      }
    }
    build(view) {
      const a = view.state.field(analysis);
      const builder = new RangeSetBuilder();
      for (const { from, to } of view.visibleRanges) {
        let p = a.map.docToCode[from];
        let last = -1;
        while (p < a.map.length) {
          const [start, end] = a.map.span(p);
          if (start >= to) break;
          if (start !== last) {
            const kind = a.classes[p];
            const className = kind ? `k-${kind}` : '';
            if (a.unmatched.has(p)) {
              const attributes = { 'data-pos': String(p), title: 'no partner' };
              builder.add(start, end, Decoration.mark({ class: `${className} cm-unmatched`, attributes }));
            } else if (className) {
              builder.add(start, end, mark(className));
            }
            last = start;
          }
          p += 1;
        }
      }
      return builder.finish();
    }
  },
  { decorations: (v) => v.decorations },
);

// The partner of the paired character at the cursor (the one after it, or
// else the one before it), and that character itself.
const partnerMarks = EditorView.decorations.compute([analysis, 'selection'], (state) => {
  const a = state.field(analysis);
  const head = state.selection.main.head;
  for (const offset of [head, head - 1]) {
    const p = a.map.instructionAt(offset);
    if (p >= 0 && a.partners.has(p)) {
      const q = a.partners.get(p);
      const spans = [a.map.span(p), a.map.span(q)].sort((x, y) => x[0] - y[0]);
      const builder = new RangeSetBuilder();
      for (const [from, to] of spans) builder.add(from, to, mark('cm-partner'));
      return builder.finish();
    }
  }
  return Decoration.none;
});

const debugMarks = StateField.define({
  create() {
    return Decoration.none;
  },
  update(value, tr) {
    let next = value.map(tr.changes);
    for (const e of tr.effects) {
      if (e.is(setDebug)) next = debugDecorations(tr.state, e.value);
    }
    if (tr.docChanged) next = Decoration.none;
    return next;
  },
  provide: (f) => EditorView.decorations.from(f),
});

function debugDecorations(state, debug) {
  if (!debug) return Decoration.none;
  const a = state.field(analysis);
  const ranges = [];
  const stretch = (from, length, className) => {
    if (from < 0 || length <= 0 || from + length > a.map.length) return;
    const start = a.map.span(from)[0];
    const end = a.map.span(from + length - 1)[1];
    ranges.push(mark(className).range(start, end));
  };
  const single = (p, className, attributes) => {
    if (p < 0 || p >= a.map.length) return;
    const [from, to] = a.map.span(p);
    ranges.push(Decoration.mark({ class: className, attributes }).range(from, to));
  };
  if (debug.body) stretch(debug.body[0], debug.body[1], 'cm-body');
  for (const p of debug.frames ?? []) single(p, 'cm-frame', { 'data-pos': String(p) });
  if (debug.current >= 0) {
    // While a run goes on at full speed, the position of the latest state
    // the page has, drawn as such; a skip flag set means that instruction
    // is passed over, not run.
    const className = `cm-current${debug.running ? ' cm-running' : ''}${debug.skip ? ' cm-skipped' : ''}`;
    const attributes = { 'data-pos': String(debug.current) };
    if (debug.skip) attributes.title = 'skipped: the instruction before set the skip flag';
    single(debug.current, className, attributes);
  }
  if (debug.error >= 0) single(debug.error, 'cm-error', { 'data-pos': String(debug.error) });
  return Decoration.set(ranges, true);
}

// Breakpoints sit on characters and move with edits; a character deleted
// takes its breakpoint with it. Each carries its condition in its spec.
function breakpointMark(condition = 'always', value = 0) {
  const attributes = { 'data-condition': condition };
  if (condition !== 'always') attributes.title = condition === 'top' ? `pauses when the top is ${value}` : `pauses from step ${value}`;
  return Decoration.mark({ class: `cm-breakpoint${condition !== 'always' ? ' cm-conditional' : ''}`, attributes, condition, value });
}
const breakpoints = StateField.define({
  create() {
    return Decoration.none;
  },
  update(value, tr) {
    let next = value.map(tr.changes);
    for (const e of tr.effects) {
      if (e.is(clearBreakpoints)) next = Decoration.none;
      if (e.is(setCondition)) {
        const { from, condition, value: n } = e.value;
        let to = -1;
        next.between(from, from + 1, (f, t) => {
          if (f === from) to = t;
        });
        if (to >= 0) {
          next = next.update({ filter: (f) => f !== from, add: [breakpointMark(condition, n).range(from, to)], sort: true });
        }
      }
      if (!e.is(toggleBreakpoint)) continue;
      const [from, to] = e.value;
      let found = false;
      next.between(from, from + 1, (f) => {
        if (f === from) found = true;
      });
      next = found
        ? next.update({ filter: (f) => f !== from })
        : next.update({ add: [breakpointMark().range(from, to)], sort: true });
    }
    if (tr.docChanged) next = next.update({ filter: (f, t) => t > f });
    return next;
  },
  provide: (f) => EditorView.decorations.from(f),
});

// The breakpoints: instruction position, document offset, condition.
function breakpointList(state) {
  const a = state.field(analysis);
  const out = [];
  const iter = state.field(breakpoints).iter();
  for (; iter.value; iter.next()) {
    const p = a.map.instructionAt(iter.from);
    if (p >= 0) out.push({ position: p, from: iter.from, condition: iter.value.spec.condition, value: iter.value.spec.value });
  }
  return out;
}

// Why instruction p can never run, or null: quoted text is written, and a
// macro's name only names it.
function neverRuns(a, p) {
  const kind = a.classes[p];
  if (kind === 'text' && a.map.code[p] !== 0x22) return 'quoted text is written, never run';
  if (kind === 'name') return "a macro's name is never run";
  return null;
}

// The character under a click: the one whose box holds the point.
function characterAt(view, x, y) {
  const pos = view.posAtCoords({ x, y });
  if (pos === null) return null;
  const doc = view.state.doc;
  for (const at of [pos, pos - 1]) {
    if (at < 0 || at >= doc.length) continue;
    const box = view.coordsAtPos(at, 1);
    const next = view.coordsAtPos(Math.min(at + 1, doc.length), -1);
    if (box && next && x >= box.left - 1 && x <= Math.max(next.right, box.right) + 1 && y >= box.top && y <= box.bottom) {
      return at;
    }
  }
  return null;
}

// Sets or clears the breakpoint at the character at `offset`. Answers null
// when done, else why not.
function toggleAt(view, offset) {
  const a = view.state.field(analysis);
  const p = a.map.instructionAt(offset);
  if (p < 0) return 'no character there';
  const [from, to] = a.map.span(p);
  let set = false;
  view.state.field(breakpoints).between(from, from + 1, (f) => {
    if (f === from) set = true;
  });
  const why = set ? null : neverRuns(a, p);
  if (why) return `No breakpoint at ${a.map.place(p)}: ${why}`;
  view.dispatch({ effects: toggleBreakpoint.of([from, to]) });
  return null;
}

// The definitions of the macro that instruction p names, as the text
// stands: each body and where it starts. A brace's partner is the engine's.
const OPEN_BRACE = 0x7b;
function definitionsOf(a, doc, p) {
  const out = [];
  for (const [q, end] of a.partners) {
    if (a.map.code[q] !== OPEN_BRACE || end < q + 2 || a.map.code[q + 1] !== a.map.code[p]) continue;
    const from = q + 2 <= end ? a.map.span(q + 1)[1] : a.map.span(end)[0];
    out.push({ body: doc.sliceString(from, a.map.span(end)[0]), place: a.map.place(q) });
  }
  return out.sort((x, y) => x.place.localeCompare(y.place, 'en', { numeric: true }));
}

// Help over the character under the pointer.
const help = hoverTooltip(
  (view, pos, side) => {
    const a = view.state.field(analysis);
    const offset = side < 0 && pos > 0 ? pos - 1 : pos;
    const p = a.map.instructionAt(offset);
    if (p < 0) return null;
    const [from, to] = a.map.span(p);
    const character = view.state.doc.sliceString(from, to);
    return {
      pos: from,
      end: to,
      above: true,
      create() {
        const dom = document.createElement('div');
        dom.className = 'char-help';
        dom.setAttribute('role', 'tooltip');
        const where = document.createElement('div');
        where.className = 'help-place';
        where.textContent = a.map.place(p);
        const kind = a.classes[p];
        dom.append(where, instructionHelp(character, kind, kind === 'call' ? definitionsOf(a, view.state.doc, p) : []));
        return { dom };
      },
    };
  },
  { hoverTime: 150 },
);

export function createEditor(parent, text, { onChange, onBreakpoints, onRefused }) {
  let pressTimer = null;
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: text,
      extensions: [
        history(),
        lineNumbers(),
        search({ top: true }),
        keymap.of([...searchKeymap, ...defaultKeymap, ...historyKeymap]),
        EditorView.lineWrapping,
        analysis,
        colours,
        partnerMarks,
        debugMarks,
        breakpoints,
        help,
        EditorView.contentAttributes.of({ 'aria-label': 'Program', 'aria-multiline': 'true' }),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) onChange(u.state.doc.toString());
          if (u.startState.field(breakpoints) !== u.state.field(breakpoints)) onBreakpoints();
        }),
        EditorView.domEventHandlers({
          // Alt-click sets or clears a breakpoint on the character clicked.
          mousedown(event, v) {
            if (!event.altKey) return false;
            const at = characterAt(v, event.clientX, event.clientY);
            if (at !== null) report(toggleAt(v, at));
            event.preventDefault();
            return true;
          },
          // On a touch screen, a long press does the same.
          touchstart(event, v) {
            clearTimeout(pressTimer);
            if (event.touches.length !== 1) return false;
            const { clientX, clientY } = event.touches[0];
            pressTimer = setTimeout(() => {
              pressTimer = null;
              const at = characterAt(v, clientX, clientY);
              if (at !== null) report(toggleAt(v, at));
            }, 500);
            return false;
          },
          touchmove() {
            clearTimeout(pressTimer);
            return false;
          },
          touchend() {
            clearTimeout(pressTimer);
            return false;
          },
          contextmenu(event) {
            // The long press is the breakpoint's, not the menu's.
            if (event.pointerType === 'touch' || (event.sourceCapabilities && event.sourceCapabilities.firesTouchEvents)) {
              event.preventDefault();
              return true;
            }
            return false;
          },
        }),
      ],
    }),
  });
  function report(why) {
    if (why && onRefused) onRefused(why);
  }
  return {
    view,
    text: () => view.state.doc.toString(),
    setText(t) {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: t } });
    },
    check(result) {
      view.dispatch({ effects: setCheck.of(result) });
    },
    debug(marks) {
      const effects = [setDebug.of(marks)];
      const a = view.state.field(analysis);
      const focus = !marks ? -1 : marks.error >= 0 ? marks.error : marks.current;
      // A run going on does not move the editor: the reader may be looking elsewhere.
      if (focus >= 0 && focus < a.map.length && !marks.running) {
        effects.push(EditorView.scrollIntoView(a.map.span(focus)[0], { y: 'nearest' }));
      }
      view.dispatch({ effects });
    },
    breakpoints: () => breakpointList(view.state),
    setCondition(from, condition, value) {
      view.dispatch({ effects: setCondition.of({ from, condition, value }) });
    },
    clearBreakpoints() {
      view.dispatch({ effects: clearBreakpoints.of(null) });
    },
    // Puts the cursor on a character and the editor in sight of it.
    reveal(from) {
      view.dispatch({ selection: { anchor: from }, effects: EditorView.scrollIntoView(from, { y: 'center' }) });
      view.focus();
    },
    // Line and column as the command line gives them (a column is a byte).
    goToPlace(line, column) {
      const doc = view.state.doc;
      const l = doc.line(Math.min(Math.max(1, line), doc.lines));
      let bytes = 1;
      let at = l.from;
      while (at < l.to && bytes < column) {
        const cp = l.text.codePointAt(at - l.from);
        bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        at += cp > 0xffff ? 2 : 1;
      }
      this.reveal(at);
    },
    neverRuns: (p) => neverRuns(view.state.field(analysis), p),
    cursorInstruction() {
      const a = view.state.field(analysis);
      const head = view.state.selection.main.head;
      const p = a.map.instructionAt(head);
      return p >= 0 ? p : a.map.instructionAt(head - 1);
    },
    toggleAtCursor() {
      const a = view.state.field(analysis);
      const head = view.state.selection.main.head;
      const at = a.map.instructionAt(head) >= 0 ? head : head - 1;
      report(toggleAt(view, at));
    },
    map: () => view.state.field(analysis).map,
  };
}
