// The page's WebAssembly tier against the step-at-a-time loop: the engine
// module run under Node, each program in slices of varied budgets, once by
// the reference loop and once with hot loops compiled at their first back
// jump; after every slice the whole state and the output must agree.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { root } from './harness.mjs';

const enginePath =
  process.env.DUOSTACK_ENGINE ?? path.join(root, 'build', 'web', 'src', 'web', 'engine.js');

// The module is built for a worker: give it what it looks for there.
async function loadEngine() {
  globalThis.importScripts ??= () => {};
  globalThis.self ??= globalThis;
  globalThis.location ??= { href: 'file:///engine/' };
  const createEngine = new Function(`${readFileSync(enginePath, 'utf8')}\nreturn createEngine;`)();
  return createEngine();
}

const REFERENCE = 0;
const LOOPS = 2;

// A small generator with a seed, so that a failure names its case.
function random(seed) {
  let s = seed >>> 0 || 1;
  return (n) => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s % n;
  };
}

describe('WebAssembly loops', () => {
  let M;
  before(async () => {
    M = await loadEngine();
  });

  function withBytes(text, fn) {
    const bytes = new TextEncoder().encode(text);
    const p = M._malloc(bytes.length + 1);
    M.HEAPU8.set(bytes, p);
    try {
      return fn(p, bytes.length);
    } finally {
      M._free(p);
    }
  }

  function output() {
    const n = M._ds_output_size(0);
    const p = M._ds_output_data(0);
    const text = Buffer.from(M.HEAPU8.subarray(p, p + n)).toString('latin1');
    M._ds_take_output();
    return text;
  }

  // Every state a run passes through at the ends of its slices.
  function run(code, tier, budgets, total) {
    M._ds_set_tier(tier, 0);
    withBytes(code, (p, n) => M._ds_load(p, n, p, 0));
    const states = [];
    let status = 3;
    for (let i = 0; status === 3 && M._ds_steps() < total; i++) {
      status = M._ds_resume(budgets[i % budgets.length]);
      states.push(`${status} ${M.UTF8ToString(M._ds_state(4096))} ${JSON.stringify(output())}`);
    }
    return { states, compiles: M._ds_loop_compiles(), entries: M._ds_loop_entries() };
  }

  function agree(code, budgets, total = 30000) {
    const reference = run(code, REFERENCE, budgets, total);
    const loops = run(code, LOOPS, budgets, total);
    assert.equal(loops.states.length, reference.states.length, `slices of ${JSON.stringify(code)}`);
    for (let i = 0; i < reference.states.length; i++) {
      assert.equal(loops.states[i], reference.states[i], `${JSON.stringify(code)}, slice ${i}`);
    }
    return loops;
  }

  // [program, what it shows]; each has a loop the tier takes.
  const cases = [
    ['&iiii,,[&@+X<@d]:', 'the counting round: swap, add, drop second, rotate'],
    ['&iiiiii[d&ii@-X&iii*X]:', 'subtract and multiply wrap around'],
    ['&iii,,,,,,,,,,,,,[&ii,,,,,,,,q~xd]:', 'squares over the limit give 0'],
    ['&i,,,,,,,,,,,,,,,[&d@,,,,,,,,,,,,,,,,x.....]:', 'shifts by 16 and more'],
    ['&iiiiii[&ii,,,%X/xxd]:', 'division and remainder while the divisor holds'],
    ['&iiiiii[&ii@-&ii,,,/xxx@xd]:', 'a division by zero some rounds in stops the run where the interpreter does'],
    ['&&&iiii[n$d]:', '"$" moves cells below the bottom until the store runs out'],
    ['&iii&ii&i[sd]:', '"s" on three cells and more'],
    ['&i&ii[s&@=X@d]:', '"s" on two cells swaps them'],
    ['&iiiii&(xd&iii>Xx&=X)x:', 'until loops, comparisons'],
    ['&ii,,,,,,,,,,,,,,[d]&i[i]:', 'a loop that runs past slices'],
    ['&iiiii[&i,,,,,,,,[d]xd]:', 'an inner loop entered again and again'],
    ['&iiiii[&iiii[&&xxd]xd]:', 'pushes and drops, the loop nested'],
    ['&i[&i]', 'pushes until the storage is full: the interpreter makes room'],
    ['&iiii,,,,,,,[&ii[d]xd]:', 'a loop that mostly ends at once goes back to the interpreter'],
  ];
  for (const [code, what] of cases) {
    test(what, () => {
      for (const budgets of [[1 << 20], [1, 7, 100, 33331], [64, 65]]) {
        const loops = agree(code, budgets);
        assert.ok(loops.compiles > 0 && loops.entries > 0, `${code}: no loop compiled`);
      }
    });
  }

  test('loops it does not take run as before', () => {
    for (const code of ['&iii[d:]', '&iii[d{a}]', '&iii[d?i]', '&iii[d&ii,,[d]x]']) {
      const loops = agree(code, [1000]);
      // The inner loop of the last one is taken; the others are not.
      assert.equal(loops.compiles > 0, code.endsWith('x]'), code);
    }
  });

  test('random loops', () => {
    const ops = ['i', 'd', ',', '.', '<', 'q', '~', '+', '-', '*', '/', '%', '>', '=', 'x', 'X', '@', '$', 's', 'n', '&', '&i', '&ii', 'ii', 'dd'];
    const budgetsOf = [[1 << 16], [3, 50, 999], [1, 2, 5, 11, 4096]];
    // DUOSTACK_LOOP_SEEDS=first:count runs other or more cases, as a fuzzer.
    const [first, count] = (process.env.DUOSTACK_LOOP_SEEDS ?? '1:400').split(':').map(Number);
    for (let seed = first; seed < first + count; seed++) {
      const r = random(seed);
      let code = '';
      for (let i = r(4); i >= 0; i--) code += `&${'i'.repeat(r(6))}${','.repeat(r(3))}`;
      const loops = 1 + r(2);
      for (let l = 0; l < loops; l++) {
        const [open, close] = r(4) === 0 ? ['(', ')'] : ['[', ']'];
        let body = '';
        for (let i = 1 + r(8); i > 0; i--) body += ops[r(ops.length)];
        // Most bodies count a cell down, so that loops end.
        if (r(3) !== 0) body += open === '[' ? 'd' : 'i';
        code += `${open}${body}${close}`;
        if (r(2) === 0) code += ':';
      }
      agree(code, budgetsOf[seed % budgetsOf.length], 50000);
    }
  });
});
