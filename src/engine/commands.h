// The command table: one list that generates the op codes, the dispatch
// table indexed by character code, and the names the tracer prints.
#pragma once

#include <array>
#include <cstdint>

namespace duostack {

// X(op, character, name)
// clang-format off
#define DUOSTACK_COMMANDS(X)                  \
    X(PushZero, '&', "push-zero")             \
    X(Drop, 'x', "drop")                      \
    X(DropSecond, 'X', "drop-second")         \
    X(Increment, 'i', "increment")            \
    X(Decrement, 'd', "decrement")            \
    X(Square, 'q', "square")                  \
    X(Double, ',', "double")                  \
    X(Halve, '.', "halve")                    \
    X(Rotate, '<', "rotate")                  \
    X(SquareComplement, '~', "square-complement") \
    X(Swap, '@', "swap")                      \
    X(TopToBottom, '$', "top-to-bottom")      \
    X(BottomToTop, 's', "bottom-to-top")      \
    X(Add, '+', "add")                        \
    X(Subtract, '-', "subtract")              \
    X(Multiply, '*', "multiply")              \
    X(Divide, '/', "divide")                  \
    X(Remainder, '%', "remainder")            \
    X(Greater, '>', "greater")                \
    X(Equal, '=', "equal")                    \
    X(WhileOpen, '[', "while")                \
    X(WhileClose, ']', "end-while")           \
    X(UntilOpen, '(', "until")                \
    X(UntilClose, ')', "end-until")           \
    X(SkipIfZero, '?', "skip-if-zero")        \
    X(SkipIfNonZero, '!', "skip-if-nonzero")  \
    X(WriteNumber, ':', "write-number")       \
    X(WriteCharacter, ';', "write-char")      \
    X(ReadNumber, '\'', "read-number")        \
    X(ReadCharacter, '`', "read-char")        \
    X(CountCells, 'n', "count")               \
    X(Define, '{', "define")                  \
    X(EndDefine, '}', "end-define")           \
    X(Quote, '"', "quote")                    \
    X(SwitchStack, '|', "switch-stack")       \
    X(CopyToOther, 't', "copy-to-other")
// clang-format on

enum class TOp : uint8_t {
    Nop,     // a character without a command
    Raw,     // "_": sets the raw flag
    Invoke,  // a character with a macro
#define DUOSTACK_OP(op, ch, name) op,
    DUOSTACK_COMMANDS(DUOSTACK_OP)
#undef DUOSTACK_OP
};

inline constexpr int kCommandCount = 0
#define DUOSTACK_COUNT(op, ch, name) +1
    DUOSTACK_COMMANDS(DUOSTACK_COUNT)
#undef DUOSTACK_COUNT
    ;
static_assert(kCommandCount == 36, "every command character has exactly one entry");

// No two commands share a character, and none takes "_" (the raw flag).
inline constexpr bool kCharactersDistinct = [] {
    std::array<bool, 256> seen{};
    seen['_'] = true;
    bool distinct = true;
#define DUOSTACK_SEEN(op, ch, name)                                  \
    distinct = distinct && !seen[static_cast<uint8_t>(ch)];          \
    seen[static_cast<uint8_t>(ch)] = true;
    DUOSTACK_COMMANDS(DUOSTACK_SEEN)
#undef DUOSTACK_SEEN
    return distinct;
}();
static_assert(kCharactersDistinct, "two commands share a character");

// The op of each character when no macro runs in its place.
inline constexpr std::array<uint8_t, 256> kCommandOps = [] {
    std::array<uint8_t, 256> ops{};
    ops['_'] = static_cast<uint8_t>(TOp::Raw);
#define DUOSTACK_BIND(op, ch, name) ops[static_cast<uint8_t>(ch)] = static_cast<uint8_t>(TOp::op);
    DUOSTACK_COMMANDS(DUOSTACK_BIND)
#undef DUOSTACK_BIND
    return ops;
}();

// Short name of an op, for traces.
const char* OpName(TOp op);

}  // namespace duostack
