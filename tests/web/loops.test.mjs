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

  // Every state a run passes through at the ends of its slices. A run that
  // waits for input is given the next of `input`'s lines, then its end.
  function run(code, tier, budgets, total, { maxDepth, input = [] } = {}) {
    M._ds_set_tier(tier, 0);
    if (maxDepth !== undefined) M._ds_set_max_depth(maxDepth);
    withBytes(code, (p, n) => M._ds_load(p, n, p, 0));
    const states = [];
    let status = 3;
    let lines = 0;
    for (let i = 0; (status === 3 || status === 2) && M._ds_steps() < total; i++) {
      if (status === 2) {
        if (lines < input.length) {
          withBytes(`${input[lines++]}\n`, (p, n) => M._ds_supply(p, n));
        } else {
          M._ds_end_input();
        }
      }
      status = M._ds_resume(budgets[i % budgets.length]);
      states.push(`${status} ${M.UTF8ToString(M._ds_state(4096))} ${JSON.stringify(output())}`);
    }
    return { states, compiles: M._ds_loop_compiles(), entries: M._ds_loop_entries() };
  }

  function agree(code, budgets, total = 30000, options = {}) {
    const reference = run(code, REFERENCE, budgets, total, options);
    const loops = run(code, LOOPS, budgets, total, options);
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

  test('a loop with something no region takes runs as before', () => {
    // "_" in a round makes no region.
    for (const code of ['&iii[d_:]', '{a_:}&iii[ad]']) {
      const loops = agree(code, [1000]);
      assert.equal(loops.compiles, 0, code);
    }
  });

  // The pushes that make `n` on an empty stack's top: "&", then a bit at a time.
  const number = (n) => `&${n.toString(2).split('').map((bit, k) => (k === 0 ? '' : ',') + (bit === '1' ? 'i' : '')).join('')}`;
  const long = 'id'.repeat(90);

  // [program, what it shows, options]; each has a region the tier takes.
  const regions = [
    ['&iiiii[&iiii[:d]xd]', 'a loop nest that writes numbers'],
    ['&iiii[&i,,,,,,i;"ab"&i,,i,;xxd]', 'characters, quoted text and line feeds'],
    [`&iii[${'"0123456789"'.repeat(700)}d]`, 'output past the console\'s buffer'],
    ['&i,,,,,,,,,,,,,,[&ii,,,,,,,,,;xd]', 'characters the console writes itself'],
    ['{ai:}{bx}&iiii[&abd]', 'macro bodies inlined'],
    [`{a${long}:}{b&a}&iii[bxd]`, 'a macro body called as a function, from an inlined one'],
    [`{rd[r]}${number(60)}[&+rxxd]`, 'recursion up to the nesting limit', { maxDepth: 60 }],
    ['{rd[r]}&i[&+rxxi]', 'recursion deeper each round, until past the nesting limit', { maxDepth: 60 }],
    [`{rd[r]}&ii[${number(1500)}rxd]`, 'recursion deeper than WebAssembly calls nest in one entry'],
    ['&iiiii[&ii?d!d:x&?ix&!ixd]', 'skips by the top cell'],
    ['&iiii[&?[d]&!(i)xxd]', 'skips over loops, whose bodies then run at once'],
    ['{a&?}{b&i!}&iiii[a:xb:xd]', 'a body ending on a skip skips its caller\'s next instruction'],
    [`{a${long}&?}&iiii[ai:xd]`, 'a called body ending on a skip'],
    ['&iiii[?d]', 'a skip over the closing bracket ends the loop'],
    ['&iiii[&d??ii:xd]', 'a skip over a skip'],
    ['&iii|&ii|[t|d:x|d]', 'both stacks, "|" and "t"'],
    ['&iiii|&i,|[|$s:|d]', '"$" and "s" on the other stack'],
    ["&iii['&i+:xx`:xd]", 'reads: numbers, characters, the end of input', { input: ['5', 'x', '300', '', 'ab'] }],
    ['&iii[{ai:}ad{ax}]', 'definitions in a round'],
    ['&iiiii[&ii,,,,[&i/x]xd]', 'a division by zero inside a nest'],
  ];
  for (const [code, what, options] of regions) {
    test(what, () => {
      for (const budgets of [[1 << 20], [1, 7, 100, 33331], [64, 65]]) {
        const loops = agree(code, budgets, 200000, options);
        assert.ok(loops.compiles > 0 && loops.entries > 0, `${code}: no region compiled`);
      }
    });
  }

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

  // Programs as people write them: definitions (short bodies inlined, long
  // ones called, one calling itself), loop nests, skips, both stacks,
  // output and input, under a nesting limit now and then.
  test('random regions', () => {
    const ops = ['i', 'd', ',', '.', '<', 'q', '~', '+', '-', '*', '/', '%', '>', '=', 'x', 'X', '@', '$', 's', 'n', '&', '&i', 'ii', 't', ':', ';', '?', '!', '"ab"', '"x\ny"'];
    const budgetsOf = [[1 << 16], [3, 50, 999], [1, 2, 5, 11, 4096], [64, 65]];
    const lineOf = ['7', '300', 'x', '', '65535', 'ab'];
    // DUOSTACK_REGION_SEEDS=first:count runs other or more cases, as a fuzzer.
    const [first, count] = (process.env.DUOSTACK_REGION_SEEDS ?? '1:300').split(':').map(Number);
    let compiled = 0;
    for (let seed = first; seed < first + count; seed++) {
      const r = random(seed * 7919);
      const names = ['a', 'b', 'c'].slice(0, r(4));
      const items = (depth, callable) => {
        let code = '';
        for (let n = 1 + r(6); n > 0; n--) {
          const pick = r(20);
          if (pick < 12) code += ops[r(ops.length)];
          else if (pick < 14 && depth > 0) {
            const [open, close] = r(3) === 0 ? ['(', 'i)'] : ['[', 'd]'];
            code += `${open}${items(depth - 1, callable)}${close}`;
          } else if (pick < 16 && callable.length > 0) code += callable[r(callable.length)];
          else if (pick === 16) code += `|${items(0, callable)}|`;
          else if (pick === 17 && r(3) === 0) code += r(2) === 0 ? "'" : '`';
          else if (pick === 18 && names.length > 0 && r(2) === 0) code += `{${names[r(names.length)]}${items(0, [])}}`;
          else code += 'i';
        }
        return code;
      };
      let code = '';
      const defined = [];
      for (const name of names) {
        let body = items(1, defined);
        if (r(3) === 0) body = 'id'.repeat(90) + body;  // long: called, not inlined
        code += `{${name}${body}}`;
        defined.push(name);
      }
      if (r(3) === 0) {
        code += r(2) === 0 ? '{rd[r]}' : '{rd?r}';
        defined.push('r');
      }
      for (let i = r(3); i >= 0; i--) code += `&${'i'.repeat(r(6))}${','.repeat(r(3))}${r(4) === 0 ? '|' : ''}`;
      if (code.split('|').length % 2 === 0) code += '|';
      for (let l = 1 + r(2); l > 0; l--) {
        const [open, close] = r(4) === 0 ? ['(', 'i)'] : ['[', 'd]'];
        code += `${open}${items(2, defined)}${close}`;
        if (r(2) === 0) code += ':';
      }
      const options = {
        maxDepth: r(3) === 0 ? 2 + r(40) : undefined,
        input: Array.from({ length: r(4) }, () => lineOf[r(lineOf.length)]),
      };
      if (agree(code, budgetsOf[seed % budgetsOf.length], 20000, options).compiles > 0) compiled++;
    }
    // The generator is for the tier: most programs must give it a region.
    console.log(`compiled ${compiled} of ${count}`);
    assert.ok(compiled >= count / 2, `regions compiled in ${compiled} of ${count} programs`);
  });
});
