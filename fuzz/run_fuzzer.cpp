// Runs arbitrary programs on arbitrary standard input, in memory, with a step
// budget and a memory ceiling, and checks what every run must keep.
//
// Input layout: the bytes before the first byte 0 are the source file, the
// bytes after it are standard input; without a byte 0 the input is empty. A
// source loses its bytes 0 when it is loaded anyway (like 10 and 13), so no
// program is out of reach.
//
// Each program runs twice: once into an unlimited sink, once into a sink that
// refuses everything past half of the first run's output, as a closed pipe
// does. The second run must deliver exactly the accepted prefix and otherwise
// behave like the first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/engine_harness.h"
#include "check.h"
#include "run_limits.h"
#include "console/console.h"
#include "engine/match.h"
#include "engine/run.h"
#include "engine/source.h"

namespace duostack {
namespace {

using namespace fuzz;  // the limits

// A sink that accepts `capacity` bytes and then refuses, and may claim to be
// a terminal so that the console flushes at every line feed.
class TClosingSink final : public TByteSink {
public:
    TClosingSink(size_t capacity, bool interactive)
        : _capacity(capacity), _interactive(interactive) {}
    bool Write(const uint8_t* data, size_t size) override {
        FUZZ_CHECK(size > 0);
        FUZZ_CHECK(!_refused);  // the console must not write again after a refusal
        const size_t room = _capacity - _bytes.size();
        _bytes.append(reinterpret_cast<const char*>(data), std::min(room, size));
        _refused = size > room;
        return !_refused;
    }
    bool IsInteractive() const override { return _interactive; }
    const std::string& Bytes() const { return _bytes; }

private:
    size_t _capacity;
    bool _interactive;
    bool _refused = false;
    std::string _bytes;
};

using testing::CellsOf;

struct TFuzzRun {
    std::unique_ptr<TMachine> machine;  // keeps result.where valid
    TRunResult result;
    size_t usedAtStop = 0;  // the budget before the run gave its frames back
    std::string out;
    bool writeFailed = false;
};

TFuzzRun Run(const std::shared_ptr<const TCodeBuffer>& program, std::string_view input,
             TByteSink& sink) {
    TFuzzRun run;
    run.machine = std::make_unique<TMachine>(TMachineOptions{kMemoryLimit});
    TStringSource source{std::string(input)};
    TConsole console(source, sink, TConsoleOptions{.maxLineLength = kMaxLineLength});
    TRunOptions options;
    options.maxSteps = kMaxSteps;
    options.maxDepth = kMaxDepth;
    TRun engine(*run.machine, console, program, options);
    engine.Resume();
    run.result = engine.Result();
    run.usedAtStop = run.machine->Budget().Used();
    console.Flush();
    run.writeFailed = console.WriteFailed();
    return run;
}

bool OneOf(uint8_t c, std::string_view set) { return set.find(static_cast<char>(c)) != set.npos; }

// Console output is a run of code-by-code UTF-8 sequences in their shortest
// form, and every byte 10 follows a 13 (line-feed expansion).
void CheckOutputForm(const std::string& out) {
    const auto* b = reinterpret_cast<const uint8_t*>(out.data());
    const size_t n = out.size();
    for (size_t i = 0; i < n;) {
        const uint8_t a = b[i];
        if (a < 0x80) {
            if (a == 10) FUZZ_CHECK(i > 0 && b[i - 1] == 13);
            ++i;
        } else if (a >= 0xC2 && a <= 0xDF) {
            FUZZ_CHECK(i + 1 < n && (b[i + 1] & 0xC0) == 0x80);
            i += 2;
        } else {
            FUZZ_CHECK(a >= 0xE0 && a <= 0xEF);
            FUZZ_CHECK(i + 2 < n && (b[i + 1] & 0xC0) == 0x80 && (b[i + 2] & 0xC0) == 0x80);
            FUZZ_CHECK(a != 0xE0 || b[i + 1] >= 0xA0);  // not overlong
            i += 3;
        }
    }
}

// The partners computed once per buffer must be what a plain scan finds,
// in the main program and in every window a macro body makes of it.
void CheckPartners(const TCodeView& code) {
    if (code.length > 2048) return;  // the scans are quadratic
    for (int64_t p = 0; p < code.length; ++p) FUZZ_CHECK(code.Partner(p) == ScanPartner(code, p));
}

// What the stop says must match the instruction and the state it left.
void CheckStop(const TFuzzRun& run) {
    const TRunResult& r = run.result;
    const TMachine& m = *run.machine;
    FUZZ_CHECK(r.stop <= TStop::OutputFailed);
    FUZZ_CHECK(r.steps <= kMaxSteps);
    if (r.stop == TStop::StepLimit) FUZZ_CHECK(r.steps == kMaxSteps);
    FUZZ_CHECK(run.usedAtStop <= kMemoryLimit);
    FUZZ_CHECK(m.Mode() <= 1);
    if (r.stop == TStop::End) return;

    FUZZ_CHECK(r.where.root != nullptr);
    FUZZ_CHECK(r.position >= 0 && r.position < r.where.length);
    FUZZ_CHECK(r.macro == kMainProgram || (r.macro >= 0 && r.macro <= 255));
    const uint8_t c = r.where.At(r.position);
    const bool invokes = m.Macros().IsDefined(c);
    const TCellStack& active = m.Mode() == 0 ? m.Stack0() : m.Stack1();
    switch (r.stop) {
        case TStop::MissingPartner: {
            // Every paired character but "}", which only ends a definition.
            const TScan* scan = ScanOf(c);
            FUZZ_CHECK(scan != nullptr && c != '}');
            FUZZ_CHECK(r.sought == scan->sought);
            FUZZ_CHECK(r.where.Partner(r.position) < 0);
            break;
        }
        case TStop::DivisionByZero:
            FUZZ_CHECK(OneOf(c, "/%"));
            FUZZ_CHECK(active.Count() >= 2 && active.Second() == 0);
            break;
        case TStop::NestingTooDeep: FUZZ_CHECK(invokes); break;
        case TStop::OutOfMemory: {
            // Input lines past their limit, or a store that could not double.
            FUZZ_CHECK(invokes || OneOf(c, "&+-*/%>=nt'`"));
            if (!OneOf(c, "'`")) {
                const size_t used = run.usedAtStop;
                FUZZ_CHECK(used + std::max<size_t>(used, 1024) > kMemoryLimit);
            }
            break;
        }
        case TStop::InputEnded: FUZZ_CHECK(OneOf(c, "'`")); break;
        case TStop::StepLimit: break;
        case TStop::OutputFailed: FUZZ_CHECK(OneOf(c, ":;\"'`")); break;
        case TStop::End: break;
    }
}

}  // namespace
}  // namespace duostack

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace duostack;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t split = bytes.find('\0');
    const std::string_view sourceBytes = bytes.substr(0, split);
    const std::string_view input =
        split == bytes.npos ? std::string_view() : bytes.substr(split + 1);

    auto program = std::make_shared<TCodeBuffer>();
    LoadCode(sourceBytes, *program);
    std::string code;
    for (const char c : sourceBytes) {
        if (IsCodeByte(static_cast<uint8_t>(c))) code.push_back(c);
    }
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(program->Bytes()),
                                static_cast<size_t>(program->Length())) == code);
    CheckPartners(TCodeView{program.get(), 0, program->Length()});

    TStringSink full;
    const TFuzzRun first = Run(program, input, full);
    FUZZ_CHECK(first.result.stop != TStop::OutputFailed);
    FUZZ_CHECK(!first.writeFailed);
    CheckStop(first);
    CheckOutputForm(full.Bytes());
    for (int name = 0; name < 256; ++name) {
        if (first.machine->Macros().IsDefined(static_cast<uint8_t>(name))) {
            const TCodeView body = MacroCode(*first.machine, static_cast<uint8_t>(name));
            FUZZ_CHECK(body.root == program.get());
            FUZZ_CHECK(body.offset >= 0 && body.offset + body.length <= program->Length());
            if (body.length <= 512) CheckPartners(body);
        }
    }

    const size_t capacity = full.Bytes().size() / 2;
    TClosingSink closing(capacity, size % 2 == 1);
    const TFuzzRun second = Run(program, input, closing);
    CheckStop(second);
    // What the sink accepted is exactly the start of the whole output.
    FUZZ_CHECK(closing.Bytes() == std::string_view(full.Bytes()).substr(0, capacity));
    FUZZ_CHECK(second.writeFailed == (full.Bytes().size() > capacity));
    if (second.result.stop == TStop::OutputFailed) {
        FUZZ_CHECK(second.writeFailed);
        FUZZ_CHECK(second.result.steps <= first.result.steps);
    } else {
        // A refusal that no output command saw changes nothing in the run.
        FUZZ_CHECK(second.result.stop == first.result.stop);
        FUZZ_CHECK(second.result.steps == first.result.steps);
        FUZZ_CHECK(second.result.position == first.result.position);
        FUZZ_CHECK(CellsOf(second.machine->Stack0()) == CellsOf(first.machine->Stack0()));
        FUZZ_CHECK(CellsOf(second.machine->Stack1()) == CellsOf(first.machine->Stack1()));
        FUZZ_CHECK(second.machine->Mode() == first.machine->Mode());
    }
    return 0;
}
