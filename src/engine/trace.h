// The step tracer: one text line per executed step, written to a byte sink
// through a buffer, so tracing costs no system call per step.
#pragma once

#include <functional>
#include <string>

#include "console/stream.h"
#include "engine/run.h"

namespace duostack {

// How many top cells of each stack a trace line shows.
inline constexpr int kTraceCells = 4;

// A code byte as traces and messages show it: printable ASCII in single
// quotes, anything else as \xNN.
std::string CharacterName(uint8_t c);

// Appends the line for `step`, line feed included:
//   step=3 depth=1 macro='a' pos=0 char=':' op=write-number mode=0 s0=[1] s1=[]
// The stacks are shown as the step finds them, top cell first; a stack with
// more than kTraceCells cells ends in "…" and its count, as in
// s0=[9 8 7 6 … n=10]. A character outside 32 to 126 is shown as \xNN.
// `places`, where given, writes the step's place after "pos=" in place of
// its position in the running code.
using TTracePlace = std::function<void(const TStepInfo& step, std::string& out)>;
void AppendTraceLine(const TStepInfo& step, std::string& out, const TTracePlace* places = nullptr);

class TTraceWriter final : public TTracer {
public:
    explicit TTraceWriter(TByteSink& sink);

    void OnStep(const TStepInfo& step) override;
    // A front end that knows the source gives places as it shows them.
    void SetPlaces(TTracePlace places) { _places = std::move(places); }
    // Hands the buffered lines to the sink. Called before the program waits
    // for input and when the run ends; false once the sink refused bytes.
    bool Flush();

private:
    static constexpr size_t kFlushAt = 64 * 1024;

    TByteSink& _sink;
    TTracePlace _places;
    std::string _buffer;
    bool _failed = false;
};

}  // namespace duostack
