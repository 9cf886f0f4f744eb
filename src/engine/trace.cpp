/*
 * Formats each executed step as one text line and passes the lines to a byte sink in batches.
 * OnStep appends through AppendTraceLine to a buffer that Flush empties. Since a step is reported
 * before it runs, its line shows the stacks as the instruction finds them.
 */
#include "engine/trace.h"

#include <charconv>

namespace duostack {

namespace {

template <typename T>
void AppendNumber(std::string& out, T value) {
    // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run
    // out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Cells go from the highest index down: with three cells, indexes 2, 1, 0. When some are left out,
// n= gives the full count, not the number omitted.
void AppendStack(std::string& out, const TCellStack& stack) {
    out += '[';
    const int64_t count = stack.Count();
    const int64_t shown = count < kTraceCells ? count : kTraceCells;
    for (int64_t i = 0; i < shown; ++i) {
        if (i > 0) out += ' ';
        AppendNumber(out, stack.At(count - 1 - i));
    }
    if (count > shown) {
        out += " \u2026 n=";
        AppendNumber(out, count);
    }
    out += ']';
}

}  // namespace

// Byte 10 becomes \x0a, so a newline character cannot split a trace line.
std::string CharacterName(uint8_t c) {
    if (c >= 32 && c <= 126) return std::string("'") + static_cast<char>(c) + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
}

void AppendTraceLine(const TStepInfo& step, std::string& out, const TTracePlace* places) {
    out += "step=";
    AppendNumber(out, step.step);
    out += " depth=";
    AppendNumber(out, step.depth);
    out += " macro=";
    if (step.macro == kMainProgram) {
        out += '-';
    } else {
        out += CharacterName(static_cast<uint8_t>(step.macro));
    }
    out += " pos=";
    if (places != nullptr && *places) {
        (*places)(step, out);
    } else {
        AppendNumber(out, step.position);
    }
    out += " char=";
    out += CharacterName(step.character);
    out += " op=";
    out += OpName(step.op);
    out += " mode=";
    AppendNumber(out, static_cast<int>(step.machine.Mode()));
    out += " s0=";
    AppendStack(out, step.machine.Stack0());
    out += " s1=";
    AppendStack(out, step.machine.Stack1());
    out += '\n';
}

TTraceWriter::TTraceWriter(TByteSink& sink) : _sink(sink) { _buffer.reserve(kFlushAt + 256); }

void TTraceWriter::OnStep(const TStepInfo& step) {
    AppendTraceLine(step, _buffer, &_places);
    // An input command is about to wait: whoever watches should see the
    // steps that led there.
    if (_buffer.size() >= kFlushAt || step.op == TOp::ReadNumber || step.op == TOp::ReadCharacter) {
        Flush();
    }
}

// A refused write is remembered: later calls send nothing and return false, but still clear the
// buffer, so it cannot grow without bound.
bool TTraceWriter::Flush() {
    if (!_buffer.empty() && !_failed) {
        _failed = !_sink.Write(reinterpret_cast<const uint8_t*>(_buffer.data()), _buffer.size());
    }
    _buffer.clear();
    return !_failed;
}

}  // namespace duostack
