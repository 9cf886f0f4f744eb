// The run's output three ways: the bytes decoded as UTF-8 with line feeds
// as line breaks (what --plain writes), the console transcript with its
// carriage returns shown as CR, and the bytes themselves. The worker hands on the
// first MiB of each stream and counts the rest.
const HEX_LIMIT = 64 << 10; // bytes the hex view shows

function hexLine(bytes, offset) {
  const hex = [];
  let text = '';
  for (let i = 0; i < 16 && offset + i < bytes.length; i++) {
    const b = bytes[offset + i];
    hex.push(b.toString(16).padStart(2, '0'));
    text += b >= 32 && b < 127 ? String.fromCharCode(b) : '.';
  }
  return `${offset.toString(16).padStart(8, '0')}  ${hex.join(' ').padEnd(47)}  |${text}|\n`;
}

class Stream {
  constructor() {
    this.clear();
  }
  clear() {
    this.buffer = new Uint8Array(4096);
    this.size = 0;
    this.decoder = new TextDecoder('utf-8');
  }
  append(bytes) {
    if (this.size + bytes.length > this.buffer.length) {
      let capacity = this.buffer.length;
      while (capacity < this.size + bytes.length) capacity *= 2;
      const grown = new Uint8Array(capacity);
      grown.set(this.buffer.subarray(0, this.size));
      this.buffer = grown;
    }
    this.buffer.set(bytes, this.size);
    this.size += bytes.length;
  }
  bytes() {
    return this.buffer.subarray(0, this.size);
  }
}

export class OutputView {
  constructor({ plain, transcript, bytes }, note) {
    this.elements = { plain, transcript, bytes };
    this.note = note;
    this.plain = new Stream();
    this.transcript = new Stream();
    this.view = 'plain';
    this.clear();
  }

  clear() {
    this.plain.clear();
    this.transcript.clear();
    this.plainText = document.createTextNode('');
    this.elements.plain.replaceChildren(this.plainText);
    this.elements.transcript.replaceChildren();
    this.elements.bytes.textContent = '';
    this.note.hidden = true;
    this.shownDropped = 0;
  }

  // New bytes of each stream, and how many were left out so far. The page
  // is touched only when something changed, so a run that writes without
  // end costs it nothing once the first MiB is shown.
  append(plain, transcript, dropped = [0, 0]) {
    if (plain && plain.length) {
      this.plain.append(plain);
      this.plainText.appendData(this.plain.decoder.decode(plain, { stream: true }));
      if (this.view === 'plain') this.follow(this.elements.plain);
      if (this.view === 'bytes') this.renderBytes();
    }
    if (transcript && transcript.length) {
      this.transcript.append(transcript);
      this.appendTranscript(this.transcript.decoder.decode(transcript, { stream: true }));
      if (this.view === 'transcript') this.follow(this.elements.transcript);
    }
    if (dropped[0] !== this.shownDropped && dropped[0] > 0) {
      this.shownDropped = dropped[0];
      this.note.hidden = false;
      this.note.textContent = `Only the first MiB of output is shown; ${dropped[0]} more bytes were written.`;
    }
  }

  // Each carriage return shows as a marked "CR" element, each line feed as
  // a line break.
  appendTranscript(text) {
    const parts = text.split('\r');
    const fragment = document.createDocumentFragment();
    parts.forEach((part, i) => {
      if (i > 0) {
        const cr = document.createElement('span');
        cr.className = 'cr';
        cr.dataset.byte = '13';
        cr.textContent = 'CR';
        fragment.append(cr);
      }
      if (part) fragment.append(part);
    });
    this.elements.transcript.append(fragment);
  }

  // Keeps the end in sight while the reader is at the end.
  follow(element) {
    const atEnd = element.scrollHeight - element.scrollTop - element.clientHeight < 40;
    if (atEnd) element.scrollTop = element.scrollHeight;
  }

  renderBytes() {
    const bytes = this.plain.bytes();
    const end = Math.min(bytes.length, HEX_LIMIT);
    let text = '';
    for (let offset = 0; offset < end; offset += 16) text += hexLine(bytes, offset);
    if (bytes.length > HEX_LIMIT) text += `… ${bytes.length - HEX_LIMIT} more bytes\n`;
    this.elements.bytes.textContent = text;
  }

  // The run is over: a character cut short at the end shows as U+FFFD.
  finish() {
    this.plainText.appendData(this.plain.decoder.decode());
    this.appendTranscript(this.transcript.decoder.decode());
  }

  show(view) {
    this.view = view;
    for (const [name, element] of Object.entries(this.elements)) element.hidden = name !== view;
    if (view === 'bytes') this.renderBytes();
  }
}
