// The language on the page: the reference table and the help shown over a
// character, both made from the engine's table of meaning (the generated
// duostack-language module), never written again here.
import { commands, raw } from 'duostack-language';
import { CATEGORY_CLASSES } from './codemap.js';

const byCharacter = new Map([...commands, raw].map((c) => [c.character, c]));

export function commandOf(character) {
  return byCharacter.get(character) ?? null;
}

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// One command: its character, name, what it does, its effect on the stack
// and an example with what it writes.
export function commandHelp(command, heading = true) {
  const box = element('div', 'help-entry');
  if (heading) {
    const title = element('div', 'help-title');
    title.append(element('code', `k-${CATEGORY_CLASSES[command.category]}`, command.character), ` ${command.name}`);
    box.append(title);
  }
  box.append(element('div', 'help-summary', command.summary));
  if (command.effect) {
    const effect = element('div', 'help-effect');
    effect.append('Stack: ', element('code', '', command.effect));
    box.append(effect);
  }
  const example = element('div', 'help-example');
  example.append('Example: ', element('code', '', command.example));
  if (command.input) example.append(' with input ', element('code', '', command.input));
  example.append(' writes ', element('code', '', command.writes));
  box.append(example);
  return box;
}

const MAX_DEFINITIONS = 4;

// The help for the instruction at `p`, read as the editor reads it (`kind`
// is its colour class: quoted text, a macro's name, a call).
// `definitions` are a call's definitions in the program, {body, place}.
export function instructionHelp(character, kind, definitions = []) {
  const command = commandOf(character);
  const shown = character.charCodeAt(0) > 32 ? character : `character ${character.charCodeAt(0)}`;
  // The quotes themselves share the text's colour, but run.
  if (kind === 'text' && character !== '"') {
    const box = element('div', 'help-entry');
    box.append(element('div', 'help-title', `${shown}: quoted text`));
    box.append(element('div', 'help-summary', 'Written as it stands by the quote before it; never run.'));
    return box;
  }
  if (kind === 'name') {
    const box = element('div', 'help-entry');
    box.append(element('div', 'help-title', `${shown}: a macro's name`));
    box.append(element('div', 'help-summary', `The definition before it makes ${shown} a macro; the name itself is never run.`));
    return box;
  }
  if (kind === 'call') {
    const box = element('div', 'help-entry');
    box.append(element('div', 'help-title', `${shown}: calls a macro`));
    box.append(element('div', 'help-summary', `Runs the body some definition gave ${shown}, once it is defined.`));
    for (const d of definitions.slice(0, MAX_DEFINITIONS)) {
      const line = element('div', 'help-body');
      line.append(`Defined at ${d.place} as `, element('code', '', `{${character}${d.body}}`));
      box.append(line);
    }
    if (definitions.length > MAX_DEFINITIONS) {
      box.append(element('div', 'help-note', `and ${definitions.length - MAX_DEFINITIONS} more definitions`));
    }
    if (definitions.length === 0) box.append(element('div', 'help-note', `No definition of ${shown} in the program.`));
    if (command) {
      box.append(element('div', 'help-note', `Before its definition, or after a ${raw.character}, it runs its command:`));
      box.append(commandHelp(command));
    }
    return box;
  }
  if (command) return commandHelp(command);
  const box = element('div', 'help-entry');
  box.append(element('div', 'help-title', `${shown}: no command`));
  box.append(element('div', 'help-summary', 'Does nothing, unless a definition makes it a macro.'));
  return box;
}

// The reference table: every command of the table, by category.
export function referenceTable() {
  const table = element('table', 'reference');
  const head = element('thead');
  const row = element('tr');
  for (const title of ['', 'Name', 'What it does', 'Stack', 'Example', 'Writes']) row.append(element('th', '', title));
  head.append(row);
  table.append(head);
  const body = element('tbody');
  for (const c of [...commands, raw]) {
    const tr = element('tr');
    tr.dataset.character = c.character;
    const cell = element('td');
    cell.append(element('code', `k-${CATEGORY_CLASSES[c.category]}`, c.character));
    tr.append(cell, element('td', '', c.name), element('td', '', c.summary));
    const effect = element('td');
    if (c.effect) effect.append(element('code', '', c.effect));
    const example = element('td');
    example.append(element('code', '', c.example));
    if (c.input) example.append(' input ', element('code', '', c.input));
    const writes = element('td');
    writes.append(element('code', '', c.writes));
    tr.append(effect, example, writes);
    body.append(tr);
  }
  table.append(body);
  return table;
}
