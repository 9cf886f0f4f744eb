// The native tier: hot loops of the compiled form turned into machine code.
//
// Innermost loops whose body is made of built-in commands the analysis
// takes (native_analysis.h: no macro, definition, input, quote, raw flag or
// nested loop; skips where the stacks' shape does not depend on them) are
// compiled. A native loop is entered where the fast loop would enter its
// body, just after the opening bracket ran again, and runs whole rounds
// while the round's checks pass: cells and room on both stacks, and the
// step budget. It leaves at an instruction boundary with the state written
// back, by one of the exits of TExitKind, so the fast loop goes on from
// there as if it had run every step itself.
//
// The code depends on the characters of the loop and on which of them are
// macros: it is found through the opening bracket's absolute position in
// its buffer's compiled form, and a change to the set of macro characters,
// which decodes the form's slots anew, drops the slot's mark that points to
// it. Code memory is capped; when it is full every loop is dropped and hot
// loops compile again.
#pragma once

#include <cstdint>
#include <new>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/machine.h"

namespace duostack {

class TConsole;
class TCompiledForm;

// The ways out of a loop's machine code. Each writes back the stacks and the
// step count exactly as the interpreter would have them at that instruction
// boundary, and says where the run goes on (`exit`, counted from the
// opening bracket; n is the body's length):
enum class TExitKind : uint32_t {
    // A round's checks failed before it began (cells, room, the budget):
    // nothing of that round ran; the body's first instruction is next (1).
    RoundStart,
    // The closing bracket ran and did not jump back: after it (n + 2).
    LoopDone,
    // A skip before the closing bracket was taken: the bracket did not run
    // and counts no step; after it (n + 2).
    CloseSkipped,
    // The second cell of a "/" or "%" at body position j is 0: that
    // instruction is next, not run (j + 1), and the interpreter stops there.
    DivisionByZero,
    // The console refused the write at body position j: it ran and counts
    // (j + 1); the run stops with the output failure.
    WriteRefused,
};

// Where an exit leaves the run: `exit` from the opening bracket, and the
// steps taken since the round began.
struct TExitPlace {
    int64_t exit;
    int64_t steps;
};
constexpr TExitPlace PlaceOf(TExitKind kind, int64_t j, int64_t n) {
    switch (kind) {
        case TExitKind::RoundStart: return {1, 0};
        case TExitKind::LoopDone: return {n + 2, n + 1};
        case TExitKind::CloseSkipped: return {n + 2, n};
        case TExitKind::DivisionByZero: return {j + 1, j};
        case TExitKind::WriteRefused: return {j + 1, j + 1};
    }
    return {1, 0};
}

// What a native loop works on and leaves behind. Index 0 is the stack active
// on entry, 1 the other one.
struct TNativeState {
    Cell* top[2];     // one past the top cell; in and out
    Cell* bottom[2];  // in and out
    Cell* store[2];   // where each stack's storage begins
    Cell* limit[2];   // and ends
    uint64_t steps;        // in and out
    uint64_t roundLimit;   // a round starts only while steps <= this
    TConsole* console;
    uint8_t* outData;  // the console's output buffer
    size_t* outUsed;
    int64_t exit;           // out: where the run goes on, from the opening bracket
    uint32_t switched;      // out: the active stack changed (an odd number of "|")
    TExitKind exitKind;     // out: how it left
};

using TNativeCode = void (*)(TNativeState*);

struct TNativeLoop {
    TNativeCode code;
    uint32_t roundSteps;  // steps of one round: the body and both brackets
};

class TNativeTier {
public:
    // Null where this build has no native tier.
    static std::unique_ptr<TNativeTier> Create();
    // Whether this build has one, and why not: "on (...)" or "off (...)".
    static const char* Status();
    ~TNativeTier();
    TNativeTier(const TNativeTier&) = delete;
    TNativeTier& operator=(const TNativeTier&) = delete;

    // The loop compiled for the bracket at absolute position `open`, or null
    // (never compiled, or dropped when code memory filled up).
    const TNativeLoop* Find(const TCompiledForm* form, int64_t open) const;
    // Compiles the loop from `open` to its partner `close` (absolute
    // positions in `form`'s buffer) under the machine's macro characters,
    // for output to `console`. Null when the loop has something the tier
    // does not compile.
    const TNativeLoop* Compile(const TCompiledForm* form, const TMachine& machine,
                               const TConsole& console, int64_t open, int64_t close);

    // Code memory now in use, and the cap.
    size_t CodeBytes() const { return _used; }
    static constexpr size_t kCodeCap = 8 << 20;

private:
    struct TKey {
        const TCompiledForm* form;
        int64_t open;
        bool operator==(const TKey&) const = default;
    };
    struct THash {
        size_t operator()(const TKey& k) const {
            return std::hash<const void*>()(k.form) ^ std::hash<int64_t>()(k.open) * 31;
        }
    };
    struct TChunk {
        uint8_t* base;
        size_t size;
    };

    TNativeTier() = default;
    void DropAll();

    std::vector<TChunk> _chunks;
    std::unique_ptr<uint8_t[]> _staging;  // where code is assembled
    size_t _chunkUsed = 0;  // of the last chunk
    size_t _used = 0;
    std::unordered_map<TKey, TNativeLoop, THash> _loops;
};

}  // namespace duostack
