// The page's output store against a model that rescans the whole history a
// byte at a time: the kept bytes and every row, through drops at the cap,
// bytes the worker skipped, steps back, and row chunks filled and freed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ByteStore } from '../../web/output.js';

const ROW_BYTES = 256;

// What a store should hold after `ops`, from first principles: rows end
// after a line feed, or at the first character start 256 bytes or more
// into a longer line; skipped bytes and bytes past the cap in one append
// start the rows afresh where the stream goes on.
// Every byte written, by absolute offset (shared: a model's runs stay far
// below its size).
const history = new Uint8Array(1 << 25);

class Model {
  constructor(cap) {
    this.cap = cap;
    this.end = 0;
    this.start = 0;
    this.rows = [0];
  }

  restart(at) {
    this.start = at;
    this.end = at;
    this.rows = [at];
  }

  append(bytes, skipped) {
    if (skipped > 0) this.restart(this.end + skipped);
    if (bytes.length > this.cap) {
      this.restart(this.end + bytes.length - this.cap);
      bytes = bytes.subarray(bytes.length - this.cap);
    }
    for (const b of bytes) {
      const p = this.end++;
      history[p] = b;
      const open = this.rows.at(-1);
      if (p >= open + ROW_BYTES && b !== 10 && (b & 0xc0) !== 0x80) this.rows.push(p);
      if (b === 10) this.rows.push(p + 1);
    }
  }

  // Drops from the front as the store does once it is past its cap.
  dropTo(at) {
    this.start = at;
    let first = 0;
    while (first + 1 < this.rows.length && this.rows[first + 1] <= at) first++;
    this.rows = this.rows.slice(first);
  }

  truncate(total) {
    if (total >= this.end) return;
    if (total <= this.start) {
      this.restart(total);
      return;
    }
    this.end = total;
    this.rows = this.rows.filter((r) => r <= total);
  }

  // Rows as [from, to), the first from where the kept bytes begin.
  kept() {
    const spans = [];
    this.rows.forEach((r, i) => {
      const to = i + 1 < this.rows.length ? this.rows[i + 1] : this.end;
      if (to > this.start || i === this.rows.length - 1) spans.push([Math.max(r, this.start), to]);
    });
    return spans;
  }
}

function check(store, model) {
  assert.equal(store.end, model.end, 'end');
  // The store drops a quarter more than needed at its cap: its start is
  // its own, and what it keeps must match the model from there.
  model.dropTo(store.start);
  const want = model.kept();
  assert.equal(store.rowCount, want.length, 'row count');
  for (let i = 0; i < want.length; i++) {
    const [from, to] = store.rowSpan(i);
    if (from !== want[i][0] || to !== want[i][1]) assert.deepEqual([from, to], want[i], `row ${i}`);
  }
  const bytes = store.bytes();
  assert.equal(bytes.length, model.end - store.start);
  for (let p = store.start; p < model.end; p += 97) assert.equal(bytes[p - store.start], history[p], `byte ${p}`);
}

// A small deterministic generator, so that a failure names its seed.
function random(seed) {
  let x = seed >>> 0 || 1;
  return (n) => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) % n;
  };
}

// Text of `n` bytes: line feeds, ASCII, and two-, three- and four-byte
// characters, in proportions that give short lines, long ones, or both.
function text(r, n, lineEvery) {
  const out = [];
  while (out.length < n) {
    const k = r(lineEvery);
    if (k === 0) out.push(10);
    else if (k % 5 === 1) out.push(0xc3, 0xa9);
    else if (k % 7 === 2) out.push(0xe2, 0x82, 0xac);
    else if (k % 11 === 3) out.push(0xf0, 0x9f, 0x98, 0x80);
    else out.push(97 + (k % 26));
  }
  return Uint8Array.from(out.slice(0, n));
}

describe('output store', () => {
  test('rows: line feeds, long lines cut at a character start, the open row', () => {
    const enc = (s) => new TextEncoder().encode(s);
    const cases = [
      { name: 'empty', parts: [], rows: [''] },
      { name: 'lines', parts: ['ab\ncd\n'], rows: ['ab\n', 'cd\n', ''] },
      { name: 'a line across appends', parts: ['ab', 'c\nd'], rows: ['abc\n', 'd'] },
      { name: '600 bytes', parts: ['x'.repeat(600)], rows: ['x'.repeat(256), 'x'.repeat(256), 'x'.repeat(88)] },
      { name: 'exactly 256 then a line feed', parts: ['x'.repeat(256) + '\n'], rows: ['x'.repeat(256) + '\n', ''] },
      { name: 'a character across the cut', parts: ['x'.repeat(255) + 'é' + 'y'], rows: ['x'.repeat(255) + 'é', 'y'] },
    ];
    for (const c of cases) {
      const store = new ByteStore(1 << 20);
      for (const p of c.parts) store.append(enc(p));
      const rows = [];
      for (let i = 0; i < store.rowCount; i++) rows.push(new TextDecoder().decode(store.bytes(...store.rowSpan(i))));
      assert.deepEqual(rows, c.rows, c.name);
    }
  });

  test('many rows: chunks of the index filled, dropped at the cap, and cut back by a step back', () => {
    // 200,000 line feeds fill several chunks of row starts; a cap of 64 KiB
    // drops most of them again.
    for (const cap of [1 << 20, 1 << 16]) {
      const store = new ByteStore(cap);
      const model = new Model(cap);
      const lf = new Uint8Array(5000).fill(10);
      for (let i = 0; i < 40; i++) {
        store.append(lf);
        model.append(lf, 0);
      }
      check(store, model);
      // Back to a point in an earlier chunk, then on again.
      const back = store.end - 3 * 32768 - 17;
      store.truncate(back);
      model.truncate(back);
      check(store, model);
      store.append(lf);
      model.append(lf, 0);
      check(store, model);
    }
  });

  test('random appends, skips, steps back and caps agree with the model', () => {
    const seeds = Number(process.env.DUOSTACK_STORE_SEEDS ?? 60);
    for (let seed = 1; seed <= seeds; seed++) {
      const r = random(seed);
      const cap = [4096, 1 << 14, 1 << 16][seed % 3];
      const store = new ByteStore(cap);
      const model = new Model(cap);
      const lineEvery = [3, 40, 2000][r(3)];
      for (let op = 0; op < 60; op++) {
        const what = r(20);
        try {
          if (what === 0) {
            const total = Math.max(0, store.end - r(cap));
            store.truncate(total);
            model.truncate(total);
          } else {
            const skipped = what === 1 ? 1 + r(cap * 2) : 0;
            const bytes = text(r, what === 2 ? cap + r(cap) : r(cap / 2), lineEvery);
            store.append(bytes, skipped);
            model.append(bytes, skipped);
          }
          check(store, model);
        } catch (error) {
          error.message = `seed ${seed}, operation ${op}: ${error.message}`;
          throw error;
        }
      }
    }
  });
});
