// From a place in a source file back to the instruction that stands there:
// the inverse of TSourceText::Locate, for breakpoints set on a line and a
// column by an editor or by the terminal debugger. Both ask it where code
// can run, so the two place breakpoints alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/run.h"
#include "engine/runnable.h"
#include "host/loader.h"

namespace duostack {

class TLineIndex {
public:
    // `source` must outlive the index and keep its bytes; `code` is the
    // program loaded from it.
    TLineIndex(const TSourceText& source, const TCodeBuffer& code);

    int64_t Lines() const { return static_cast<int64_t>(_lineStart.size()); }
    // The code position of the instruction at LINE:COLUMN (both from 1, the
    // column in bytes as Locate counts it), or -1 when the byte there is no
    // instruction. Column 0 asks for the first instruction on the line.
    int64_t PositionAt(int64_t line, int64_t column) const;
    // Where a breakpoint asked for at LINE:COLUMN goes: the first instruction
    // that can run on that line at or after the column (column 0: the
    // line's first), or -1 when there is none.
    int64_t BreakpointAt(int64_t line, int64_t column) const;
    // The places of the instructions that can run from `from` up to and
    // including `to` (a column of 0 in `to`: to the end of its line), at
    // most `limit`.
    std::vector<TSourceText::TLocation> Instructions(TSourceText::TLocation from,
                                                     TSourceText::TLocation to,
                                                     size_t limit) const;
    bool CanRun(int64_t position) const { return _runnable.At(position); }
    // Where the instruction at `position` stands, as TSourceText::Locate
    // says, in a time that does not grow with the source (a tracer asks it
    // at every step); line 0 for a position outside the code.
    TSourceText::TLocation Locate(int64_t position) const;

    // A step's place for the tracer: LINE:COLUMN, and inside a macro body
    // " body=N", the character of the body, from 1, as a stop in one is
    // told; `lineOffset` is added to the line. `inCode` is the step's
    // position in this source's code, -1 when it runs code of another.
    void AppendTracePlace(int64_t inCode, const TStepInfo& step, int64_t lineOffset,
                          std::string& out) const;

private:
    // Calls visit(line, column, position) for each instruction of `line` at
    // or after `column`, in order, until it answers false.
    template <typename TVisit>
    void Walk(int64_t line, int64_t column, TVisit&& visit) const;

    const TSourceText& _source;
    const TRunnable _runnable;
    std::vector<size_t> _lineStart;     // the byte each line begins at
    std::vector<int64_t> _firstOnLine;  // the code position counted at that byte
    // The code position of each line's first dropped byte (0 or 13) before
    // its end; up to there a column is the count of positions.
    std::vector<int64_t> _droppedAt;
    int64_t _length = 0;  // positions of code
};

}  // namespace duostack
