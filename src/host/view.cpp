/*
 * Formats machine state and source places as UTF-8 text for display. StacksText builds on
 * StackText and that on CellText, while BodyText and ExcerptText draw code through ColumnText,
 * which gives one visible character per byte. That is what keeps the caret line of an excerpt
 * under its code.
 */
#include "host/view.h"

#include "engine/source.h"

namespace duostack {

// 65 gives "65 'A'"; 10 is outside the printable range and gives just "10".
std::string CellText(Cell cell) {
    std::string text = std::to_string(cell);
    if (cell >= 32 && cell <= 126) {
        text += " '";
        text += static_cast<char>(cell);
        text += '\'';
    }
    return text;
}

std::string StackText(const TCellStack& stack, int64_t limit) {
    const int64_t count = stack.Count();
    if (count == 0) return "empty";
    std::string text;
    const int64_t shown = count < limit ? count : limit;
    // Goes from the highest index down. With 5 cells and a limit of 2 it shows indexes 4 and 3,
    // then the note "(5 cells)".
    for (int64_t i = 0; i < shown; ++i) {
        if (i > 0) text += "  ";
        text += CellText(stack.At(count - 1 - i));
    }
    if (shown < count) text += "  \u2026 (" + std::to_string(count) + " cells)";
    return text;
}

std::string StacksText(const TMachine& machine, int64_t limit) {
    std::string text;
    for (int which = 0; which < 2; ++which) {
        text += which == 0 ? "s0" : "s1";
        if (machine.Mode() == which) text += " (active)";
        text += ": ";
        text += StackText(which == 0 ? machine.Stack0() : machine.Stack1(), limit);
        text += '\n';
    }
    if (machine.SkipNext()) text += "the next instruction will be skipped\n";
    if (machine.RawNext()) text += "the next instruction runs as its command (raw)\n";
    return text;
}

std::string ColumnText(uint8_t byte) {
    if (byte >= 32 && byte <= 126) return std::string(1, static_cast<char>(byte));
    return "\u00b7";
}

std::string BodyText(const TCodeView& body, size_t columns) {
    std::string text;
    for (int64_t i = 0; i < body.length && static_cast<size_t>(i) < columns; ++i) {
        text += ColumnText(body.At(i));
    }
    if (static_cast<size_t>(body.length) > columns) text += "\u2026";
    return text;
}

std::string PlaceText(const TSourceText& source, int64_t position) {
    const TSourceText::TLocation at = source.Locate({position})[0];
    return std::to_string(at.line) + ":" + std::to_string(at.column);
}

std::string ExcerptText(const TSourceText& source, int64_t position, int64_t markFrom,
                        int64_t markTo, const std::string& label, size_t width) {
    const TSourceText::TLocation at = source.Locate({position})[0];
    if (at.line == 0) return std::string();
    const TSourceText::TLine line = source.Line(at.line);
    const size_t length = line.end - line.begin;
    const size_t column = static_cast<size_t>(at.column - 1);
    // A window of `width` columns that holds the caret, a third of the way in.
    size_t from = 0;
    // With length 200 and width 60, column 100 starts the window at 80. Column 190 would start it
    // at 170, past the last full window, so the next line pulls it back to 140.
    if (length > width && column > width / 3) from = column - width / 3;
    if (from + width > length && length > width) from = length - width;
    const size_t to = from + width < length ? from + width : length;

    const std::string number = label.empty() ? std::to_string(at.line) : label;
    std::string text = "  " + number + " | ";
    std::string caret = "  " + std::string(number.size(), ' ') + " | ";
    if (from > 0) {
        text += "\u2026";
        // The ellipsis takes a column of its own, so the caret line needs a space to match.
        caret += ' ';
    }
    int64_t code = line.firstPosition;
    // Starts at the line's first byte, not at `from`, because `code` has to count the instructions
    // left of the window too.
    for (size_t i = 0; i < to; ++i) {
        const uint8_t byte = static_cast<uint8_t>(source.raw[line.begin + i]);
        const bool isCode = line.begin + i >= source.codeFrom && IsCodeByte(byte);
        const int64_t here = isCode ? code++ : -1;
        if (i < from) continue;
        text += ColumnText(byte);
        if (i == column) {
            // The caret wins over the mark, which covers markFrom up to but not including markTo.
            // Dropped bytes have -1 here and are never marked.
            caret += '^';
        } else if (here >= 0 && here >= markFrom && here < markTo) {
            caret += '~';
        } else {
            caret += ' ';
        }
    }
    if (to < length) text += "\u2026";
    while (!caret.empty() && caret.back() == ' ') caret.pop_back();
    return text + "\n" + caret + "\n";
}

}  // namespace duostack
