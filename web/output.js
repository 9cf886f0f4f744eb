// The run's output three ways: the bytes decoded as UTF-8 with line feeds
// as line breaks (what --plain writes), the console transcript with its
// carriage returns shown as CR, and a hex dump of the bytes. Each stream is
// kept as bytes with an index of its rows (up to OUTPUT_CAP, the newest),
// and the view draws only the rows in sight, so output of any size costs the
// page the time to copy and index it, never a DOM of its size.
import { OUTPUT_CAP } from './limits.js';

// A row ends after a line feed, or after this many bytes of a longer line
// (at a character's first byte).
const ROW_BYTES = 256;
// Scroll height past which the view maps the scroll position onto rows in
// proportion instead of one row height each (browsers cap an element's
// height).
const MAX_HEIGHT = 8_000_000;
const HEX_ROW = 16;

// Row starts are kept in chunks of this many, so the index grows and
// shrinks a chunk at a time and never copies what it holds.
const ROW_CHUNK_BITS = 15;
const ROW_CHUNK = 1 << ROW_CHUNK_BITS;
const ROW_MASK = ROW_CHUNK - 1;
// A stream's bytes start in a buffer this small; past it, the buffer is
// made the size of the cap at once (its pages are only taken as they are
// written), so the bytes are never copied to grow it.
const FIRST_BUFFER = 1 << 16;

// A stream's bytes, the newest `cap` of them, and where its rows start
// (absolute offsets: counted from the first byte the run wrote).
export class ByteStore {
  constructor(cap = OUTPUT_CAP) {
    this.cap = cap;
    this.buffer = new Uint8Array(Math.min(FIRST_BUFFER, cap));
    this.clear();
  }

  // The buffer and the first chunk of rows are kept: a stream that goes
  // on, or a new run, soon needs them again.
  clear(at = 0) {
    this.start = at; // absolute offset of buffer[0]
    this.size = 0;
    this.chunks = [this.chunks?.[0] ?? new Float64Array(ROW_CHUNK)];
    this.first = 0; // index of the first row kept, in chunks[0] onwards
    this.count = 1; // rows kept, the last one open
    this.chunks[0][0] = at;
  }

  get end() {
    return this.start + this.size;
  }

  get rowCount() {
    return this.count;
  }

  // Where row `k` of the chunks starts.
  rowStart(k) {
    return this.chunks[k >> ROW_CHUNK_BITS][k & ROW_MASK];
  }

  // The bytes of row `i` (0 is the first kept), as [from, to).
  rowSpan(i) {
    const k = this.first + i;
    const from = Math.max(this.rowStart(k), this.start);
    const to = i + 1 < this.count ? this.rowStart(k + 1) : this.end;
    return [from, to];
  }

  bytes(from = this.start, to = this.end) {
    return this.buffer.subarray(from - this.start, to - this.start);
  }

  // `skipped` bytes written before these never reached the page.
  append(bytes, skipped = 0) {
    if (skipped > 0) this.dropTo(this.end + skipped, true);
    if (bytes.length > this.cap) {
      this.dropTo(this.end + bytes.length - this.cap, true);
      bytes = bytes.subarray(bytes.length - this.cap);
    }
    if (this.size + bytes.length > this.cap) {
      // Drop a quarter more than needed, so that a stream at its cap moves
      // its bytes once in a while rather than on every append.
      const over = this.size + bytes.length - this.cap + (this.cap >> 2);
      this.dropTo(this.start + Math.min(over, this.size), false);
    }
    if (this.size + bytes.length > this.buffer.length) {
      const grown = new Uint8Array(this.cap);
      grown.set(this.buffer.subarray(0, this.size));
      this.buffer = grown;
    }
    const base = this.end;
    this.buffer.set(bytes, this.size);
    this.size += bytes.length;
    this.index(bytes, base);
  }

  // Rows of the new bytes, which begin at absolute offset `base`: line
  // feeds found by the engine's own search, long rows cut where a character
  // begins.
  index(bytes, base) {
    const n = bytes.length;
    let end = this.first + this.count;
    let open = this.rowStart(end - 1);
    let chunk = this.chunks[(end - 1) >> ROW_CHUNK_BITS];
    let i = 0;
    while (i < n) {
      const lf = bytes.indexOf(10, i);
      const stop = lf < 0 ? n : lf;
      for (;;) {
        let j = Math.max(i, open + ROW_BYTES - base);
        while (j < stop && (bytes[j] & 0xc0) === 0x80) j++;
        if (j >= stop) break;
        open = base + j;
        if ((end & ROW_MASK) === 0) chunk = this.chunkFor(end);
        chunk[end & ROW_MASK] = open;
        end++;
      }
      if (lf < 0) break;
      open = base + lf + 1;
      if ((end & ROW_MASK) === 0) chunk = this.chunkFor(end);
      chunk[end & ROW_MASK] = open;
      end++;
      i = lf + 1;
    }
    this.count = end - this.first;
  }

  // The chunk that row `k`, the first of its chunk, goes in.
  chunkFor(k) {
    const c = k >> ROW_CHUNK_BITS;
    if (c === this.chunks.length) this.chunks.push(new Float64Array(ROW_CHUNK));
    return this.chunks[c];
  }

  // Forgets the bytes before absolute offset `at`.
  dropTo(at, beyond) {
    if (at >= this.end) {
      if (beyond) {
        // Even the rows: the stream goes on from `at` in a row of its own.
        this.clear(at);
        return;
      }
      at = this.end;
    }
    const n = at - this.start;
    this.buffer.copyWithin(0, n, this.size);
    this.size -= n;
    this.start = at;
    while (this.count > 1 && this.rowStart(this.first + 1) <= at) {
      this.first += 1;
      this.count -= 1;
    }
    // Chunks wholly before the first row kept go.
    const spent = this.first >> ROW_CHUNK_BITS;
    if (spent > 0) {
      this.chunks.splice(0, spent);
      this.first &= ROW_MASK;
    }
  }

  // Back to `total` bytes written in all (a step back): what came after goes.
  truncate(total) {
    if (total >= this.end) return;
    if (total <= this.start) {
      this.clear(total);
      return;
    }
    this.size = total - this.start;
    while (this.count > 1 && this.rowStart(this.first + this.count - 1) > total) this.count -= 1;
    this.chunks.length = ((this.first + this.count - 1) >> ROW_CHUNK_BITS) + 1;
  }
}

const decoder = new TextDecoder('utf-8');

function hexRow(bytes, offset) {
  const hex = [];
  let text = '';
  for (const b of bytes) {
    hex.push(b.toString(16).padStart(2, '0'));
    text += b >= 32 && b < 127 ? String.fromCharCode(b) : '.';
  }
  return `${offset.toString(16).padStart(8, '0')}  ${hex.join(' ').padEnd(47)}  |${text}|`;
}

// What each view shows of a store, one row at a time.
const SOURCES = {
  plain: {
    count: (s) => s.rowCount,
    render(s, i, row) {
      const [from, to] = s.rowSpan(i);
      row.textContent = decoder.decode(s.bytes(from, to));
    },
  },
  transcript: {
    count: (s) => s.rowCount,
    // Each carriage return shows as a marked CR.
    render(s, i, row) {
      const [from, to] = s.rowSpan(i);
      const parts = decoder.decode(s.bytes(from, to)).split('\r');
      row.replaceChildren();
      parts.forEach((part, k) => {
        if (k > 0) {
          const cr = document.createElement('span');
          cr.className = 'cr';
          cr.dataset.byte = '13';
          cr.textContent = 'CR';
          row.append(cr);
        }
        if (part) row.append(part);
      });
    },
  },
  bytes: {
    count: (s) => Math.ceil((s.end - Math.floor(s.start / HEX_ROW) * HEX_ROW) / HEX_ROW),
    render(s, i, row) {
      const offset = (Math.floor(s.start / HEX_ROW) + i) * HEX_ROW;
      const from = Math.max(offset, s.start);
      row.textContent = hexRow(s.bytes(from, Math.min(offset + HEX_ROW, s.end)), offset);
    },
  },
};

// A scrolling box that draws the rows in sight.
class VirtualList {
  constructor(element) {
    this.element = element;
    this.spacer = document.createElement('div');
    this.spacer.className = 'spacer';
    this.rows = document.createElement('div');
    this.rows.className = 'rows';
    element.replaceChildren(this.spacer, this.rows);
    this.rowHeight = 0;
    this.source = null;
    this.store = null;
    element.addEventListener('scroll', () => this.draw());
  }

  show(source, store) {
    this.source = source;
    this.store = store;
  }

  atEnd() {
    const e = this.element;
    return e.scrollHeight - e.scrollTop - e.clientHeight < Math.max(this.rowHeight, 4) * 2;
  }

  // Draws the rows in sight; with `follow`, scrolls to the end first.
  draw(follow = false) {
    if (!this.source || this.element.hidden) return;
    if (!this.rowHeight) {
      this.rowHeight = parseFloat(getComputedStyle(this.element).lineHeight) || 18;
    }
    const rh = this.rowHeight;
    const count = this.source.count(this.store);
    const full = count * rh;
    const height = Math.min(full, MAX_HEIGHT);
    this.spacer.style.height = `${height}px`;
    const e = this.element;
    if (follow) {
      e.scrollTop = e.scrollHeight;
      this.placed = e.scrollTop;
    }
    const inSight = Math.ceil(e.clientHeight / rh) + 1;
    let first;
    let top;
    if (full <= MAX_HEIGHT) {
      first = Math.floor(e.scrollTop / rh);
      top = first * rh;
    } else {
      const room = Math.max(1, height - e.clientHeight);
      first = Math.floor((Math.min(e.scrollTop, room) / room) * Math.max(0, count - inSight + 1));
      top = Math.min(e.scrollTop, height - inSight * rh);
    }
    first = Math.max(0, Math.min(first, count - 1));
    const last = Math.min(count, first + inSight);
    const children = this.rows.children;
    while (children.length < last - first) this.rows.append(document.createElement('div'));
    while (children.length > last - first) this.rows.lastChild.remove();
    for (let i = first; i < last; i++) this.source.render(this.store, i, children[i - first]);
    this.rows.style.transform = `translateY(${Math.max(0, top)}px)`;
  }
}

export class OutputView {
  // elements: {plain, transcript, bytes} (scrolling boxes), note: where the
  // kept and dropped bytes are told.
  constructor(elements, note) {
    this.elements = elements;
    this.note = note;
    this.stores = { plain: new ByteStore(), transcript: new ByteStore() };
    this.cleared = { plain: -1, transcript: -1 };
    this.lists = {};
    for (const [name, element] of Object.entries(elements)) this.lists[name] = new VirtualList(element);
    this.view = 'plain';
    this.drawing = 0;
    this.follow = true;
    for (const list of Object.values(this.lists)) {
      // The reader's own scrolling decides whether the view follows the
      // end; the view's own move to the end does not.
      list.element.addEventListener('scroll', () => {
        if (list !== this.lists[this.view] || list.element.scrollTop === list.placed) return;
        this.follow = list.atEnd();
      });
    }
    this.show('plain');
  }

  storeOf(view) {
    return view === 'transcript' ? this.stores.transcript : this.stores.plain;
  }

  clear() {
    this.cleared = { plain: -1, transcript: -1 };
    this.stores.plain.clear();
    this.stores.transcript.clear();
    this.follow = true;
    this.refresh();
  }

  // Empties the view but keeps counting: the stream goes on from where it is.
  clearKept() {
    for (const [name, store] of Object.entries(this.stores)) {
      store.clear(store.end);
      this.cleared[name] = store.end;
    }
    this.follow = true;
    this.refresh();
  }

  // New bytes of each stream, and bytes the worker dropped before them.
  append(plain, transcript, skipped = [0, 0]) {
    if ((plain && plain.length) || skipped[0]) this.stores.plain.append(plain ?? new Uint8Array(0), skipped[0]);
    if ((transcript && transcript.length) || skipped[1]) {
      this.stores.transcript.append(transcript ?? new Uint8Array(0), skipped[1]);
    }
    this.refresh();
  }

  truncate([plain, transcript]) {
    this.stores.plain.truncate(plain);
    this.stores.transcript.truncate(transcript);
    this.refresh();
  }

  // Draws at the next frame, once however many appends came.
  refresh() {
    if (this.drawing) return;
    this.drawing = requestAnimationFrame(() => {
      this.drawing = 0;
      this.lists[this.view].draw(this.follow);
      this.tell();
    });
  }

  // Draws now: the views then agree with a state shown at the same time.
  flush() {
    if (this.drawing) cancelAnimationFrame(this.drawing);
    this.drawing = 0;
    this.lists[this.view].draw(this.follow);
    this.tell();
  }

  tell() {
    const store = this.storeOf(this.view);
    const dropped = store.start;
    const kept = store.size;
    const mib = OUTPUT_CAP / (1 << 20);
    const cleared = this.cleared[this.view === 'transcript' ? 'transcript' : 'plain'];
    this.note.textContent =
      cleared >= 0 && store.start <= cleared
        ? `${formatBytes(store.end)} written, ${formatBytes(kept)} since Clear.`
        : dropped > 0
        ? `Showing the last ${formatBytes(kept)} of ${formatBytes(store.end)}: the page keeps the newest ${mib} MiB of each view.`
        : `${formatBytes(store.end)} · the page keeps the newest ${mib} MiB of each view.`;
  }

  show(view) {
    this.view = view;
    for (const [name, list] of Object.entries(this.lists)) {
      list.element.hidden = name !== view;
      if (name === view) list.show(SOURCES[name], this.storeOf(name));
    }
    this.lists[view].draw(this.follow);
    this.tell();
  }

  // The whole of what a view keeps: its bytes (the bytes view: the output's).
  bytes(view = this.view) {
    return this.storeOf(view).bytes().slice();
  }

  text(view = this.view) {
    return decoder.decode(this.storeOf(view).bytes());
  }
}

export function formatBytes(n) {
  if (n >= 1 << 20) return `${(n / (1 << 20)).toFixed(1)} MiB`;
  if (n >= 1 << 10) return `${(n / (1 << 10)).toFixed(1)} KiB`;
  return n === 1 ? '1 byte' : `${n} bytes`;
}
