// The page's tier: in the WebAssembly build, hot innermost loops of the
// compiled form turned into WebAssembly functions at run time.
//
// A loop qualifies when its body, from the slot after its opening bracket
// to its closing bracket, is one block of slots that touch only the active
// stack and never leave it on their own (no calls, no skips, no output, no
// inner loops). The function runs the loop's rounds exactly as the fast
// loop would (engine/fast_loop.cpp, jump_back and ENTER): each round checks
// the block's cells, room and steps on entering it, runs its slots without
// checks, and takes the back jump with its partner's re-run step. It comes
// back at the first thing the fast loop would do otherwise (TWasmExit), with
// the stack ends and the step count written back, so the fast loop goes on
// as if it had run every step itself.
//
// The code is made from the slots, so it holds while they do: it is found by
// the opening bracket's position and the form's generation, and a slot
// decoded again (a new macro set, breakpoints set) drops its flag and the
// loop is compiled again when it is hot again.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/compiled.h"

#if defined(__EMSCRIPTEN__)
#define DUOSTACK_WASM_LOOPS 1
#else
#define DUOSTACK_WASM_LOOPS 0
#endif

namespace duostack {

// What a loop's function reads and writes: the active stack's ends as
// addresses in the module's memory, and the step count.
struct TWasmLoopState {
    uint32_t top;        // one past the top cell; in and out
    uint32_t bottom;     // in and out
    uint32_t limit;      // where the storage ends
    uint32_t store;      // where it begins
    uint64_t steps;      // in and out
    uint64_t stepLimit;  // a round runs only if steps + its steps <= this
};

// How the function came back; the fast loop goes on from there.
enum class TWasmExit : int32_t {
    // The closing bracket did not jump back: on after it.
    LoopDone = 0,
    // A round's checks failed: nothing of it ran; the body's first slot is
    // next, entered by the fast loop's own checks.
    CheckFailed = 1,
    // No step left for the partner's re-run: the jump lands before it.
    AtPartner = 2,
    // From here on: a slot the fast loop hands to the step-at-a-time loop
    // (a division by zero, "$" on a full store), at the opening bracket's
    // position plus (exit - Bail); its round's steps are still counted.
    Bail = 3,
};

// The module for the loop whose opening bracket is at absolute position
// `open` of `form` and closing one at `close`, or nothing when the loop
// does not qualify or a slot of it is not decoded under the current
// generation. A module of one function, exported as "r", taking the address
// of a TWasmLoopState and answering a TWasmExit, over the memory imported as
// "e"."m".
std::vector<uint8_t> EmitWasmLoop(const TCompiledForm& form, int64_t open, int64_t close);

class TWasmLoops {
public:
    using TCode = int32_t (*)(TWasmLoopState*);
    struct TLoop {
        uint32_t gen;
        int32_t index;  // in the module's function table
        // Entries in a row that ran only a few rounds (tiering.h gives
        // such a loop back to the interpreter).
        uint32_t shortRuns = 0;
        TCode Code() const { return reinterpret_cast<TCode>(static_cast<uintptr_t>(index)); }
    };

    // Null where this build has no such tier.
    static std::unique_ptr<TWasmLoops> Create();

    // The loop opening at absolute position `open` of `form`, compiled
    // under its current generation, or null.
    TLoop* Find(const TCompiledForm* form, int64_t open);
    // Compiles it; null when it does not qualify or cannot be installed.
    TLoop* Compile(const TCompiledForm& form, int64_t open, int64_t close);

    uint64_t Compiles() const { return _compiles; }
    // Functions installed at most; then every one is dropped and hot loops
    // compile again.
    static constexpr size_t kMaxLoops = 1024;

private:
    TWasmLoops() = default;
    void DropAll();

    // By the opening bracket, as every tier keys a loop.
    std::unordered_map<TLoopKey, TLoop, TLoopKey::THash> _loops;
    std::vector<int32_t> _free;  // table entries to reuse
    uint64_t _compiles = 0;
};

}  // namespace duostack
