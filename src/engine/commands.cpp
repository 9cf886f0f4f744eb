/*
 * Maps an op to a fixed short name.
 */
#include "engine/commands.h"

namespace duostack {

const char* OpName(TOp op) {
    // The first three ops have no row in the command table, so their names stand here.
    switch (op) {
        case TOp::Nop: return "nop";
        case TOp::Raw: return "raw";
        case TOp::Invoke: return "macro";
#define DUOSTACK_NAME(op, ch, name) \
    case TOp::op: return name;
            DUOSTACK_COMMANDS(DUOSTACK_NAME)
#undef DUOSTACK_NAME
    }
    return "?";
}

}  // namespace duostack
