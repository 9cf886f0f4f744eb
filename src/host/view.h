// The state as the terminal front ends show it: cells, stacks, and a place
// in the source as its line with a caret under the instruction.
#pragma once

#include <cstdint>
#include <string>

#include "engine/machine.h"
#include "host/loader.h"

namespace duostack {

// A cell's number, and its character in quotes where it is printable
// ASCII: "72 'H'", "0".
std::string CellText(Cell cell);

// A stack from the top down, at most `limit` cells, then how many there
// are when some are left out: "3 2 1", "9 8 … (40 cells)", "empty".
std::string StackText(const TCellStack& stack, int64_t limit);

// Both stacks, one line each, the active one marked, and a line for a
// pending skip or raw flag:
//   s0 (active): 3 72 'H'
//   s1: empty
std::string StacksText(const TMachine& machine, int64_t limit);

// A code byte in one column: printable ASCII as itself, anything else as a
// middle dot, so that a caret lines up under it.
std::string ColumnText(uint8_t byte);

// A macro's body in columns as ColumnText shows them, cut at `columns`
// with "…" after it.
std::string BodyText(const TCodeView& body, size_t columns = 60);

// "LINE:COLUMN" of a code position.
std::string PlaceText(const TSourceText& source, int64_t position);

// The source line that holds `position`, cut to about `width` columns
// around it, and beneath it a caret under the instruction; positions in
// [markFrom, markTo) on the line (a macro's body) are underlined with "~".
// The line is labelled with its number, or with `label` when one is given:
//     3 | &&/
//       |   ^
std::string ExcerptText(const TSourceText& source, int64_t position, int64_t markFrom = -1,
                        int64_t markTo = -1, const std::string& label = "", size_t width = 72);

}  // namespace duostack
