/*
 * Answers one typed expression about a run: its mode, its step count, a macro's body, a whole
 * stack or one cell of it. Inspect() trims the expression and tries each form in turn, and the
 * first that fits returns. Text that fits none falls through to a last answer that quotes it
 * beside the accepted forms. The flag that opens each result tells a value from an error phrase.
 */
#include "host/inspect.h"

#include <initializer_list>
#include <string_view>

#include "engine/trace.h"

namespace duostack {

namespace {

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Pieces appended one by one: GCC 12 warns falsely (-Wrestrict) on a
// literal + string chain.
std::string Joined(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (const std::string_view piece : pieces) text += piece;
    return text;
}

std::string CellsText(const TCellStack& stack, int64_t maxCells) {
    const int64_t count = stack.Count();
    if (count == 0) return "empty";
    std::string text;
    // Cells go from the highest index down: with 5 cells and maxCells 3 these are At(4), At(3),
    // At(2), then the mark with the full count.
    for (int64_t i = 0; i < count && i < maxCells; ++i) {
        if (i > 0) text += ' ';
        text += std::to_string(stack.At(count - 1 - i));
    }
    if (count > maxCells) {
        text += " \u2026 (";
        text += std::to_string(count);
        text += " cells)";
    }
    return text;
}

}  // namespace

TInspected Inspect(const TRun& run, std::string_view expression, int64_t maxCells) {
    const std::string_view e = Trimmed(expression);
    const TMachine& m = run.Machine();
    if (e == "mode") return {true, std::to_string(m.Mode())};
    if (e == "steps") return {true, std::to_string(run.Steps())};
    // Exactly one byte may stand between the braces; it may be a space, since trimming stops at
    // the brace.
    if (e.size() == 3 && e.front() == '{' && e.back() == '}') {
        const auto name = static_cast<uint8_t>(e[1]);
        const TCodeView& body = m.Macros().Entry(name);
        if (body.length == 0) return {false, Joined({"no macro ", CharacterName(name)})};
        return {true, std::string(reinterpret_cast<const char*>(body.root->Bytes() + body.offset),
                                  static_cast<size_t>(body.length))};
    }
    if (e.size() >= 2 && e[0] == 's' && (e[1] == '0' || e[1] == '1')) {
        const int which = e[1] - '0';
        const TCellStack& stack = which == 0 ? m.Stack0() : m.Stack1();
        const std::string_view rest = e.substr(2);
        if (rest.empty()) return {true, CellsText(stack, maxCells), which};
        if (rest.size() >= 3 && rest.front() == '[' && rest.back() == ']') {
            const std::string_view digits = Trimmed(rest.substr(1, rest.size() - 2));
            int64_t n = 0;
            // Eighteen digits keep n below 10^18, so the sum cannot overflow int64_t; longer
            // numbers get the last answer, even with leading zeros.
            bool number = !digits.empty() && digits.size() <= 18;
            for (const char c : digits) {
                if (c < '0' || c > '9') number = false;
                if (number) n = n * 10 + (c - '0');
            }
            if (number) {
                const std::string name(e.substr(0, 2));
                if (n >= stack.Count()) {
                    return {false, Joined({name, " has ", std::to_string(stack.Count()),
                                           stack.Count() == 1 ? " cell" : " cells"})};
                }
                // Counts in CellsText's order: of 5 cells, s0[1] reads At(3).
                return {true, std::to_string(stack.At(stack.Count() - 1 - n))};
            }
        }
    }
    return {false, Joined({"'", e, "' is none of ", kInspectForms})};
}

}  // namespace duostack
