#include "engine/native_region.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace duostack {

namespace {

// A plan that cannot be made: the loop stays with the interpreter.
struct TNoRegion {};

// Exactly the same view: an empty body defined elsewhere is no macro
// either, but the table records where it was defined, as the interpreter's
// does.
bool SameView(const TCodeView& a, const TCodeView& b) {
    return a.root == b.root && a.offset == b.offset && a.length == b.length;
}

// The macro table as it will stand when the code being planned runs.
struct TTable {
    std::array<TCodeView, 256> entries;
    bool operator==(const TTable& other) const {
        for (int c = 0; c < 256; ++c) {
            if (!SameView(entries[c], other.entries[c])) return false;
        }
        return true;
    }
};

bool DefinesAnything(const TCodeView& code) {
    for (int64_t p = 0; p < code.length; ++p) {
        if (code.At(p) == kDefineCharacter) return true;
    }
    return false;
}

class TPlanner {
public:
    explicit TPlanner(const TMachine& m) {
        for (int c = 0; c < 256; ++c) _initial.entries[c] = m.Macros().Entry(static_cast<uint8_t>(c));
    }

    TRegion Plan(const TCodeView& code, TMacroId macro, int64_t open, int64_t close) {
        TRegion& r = _region;
        r.contexts.push_back(TContext{code, macro});
        // The head's table: the one a round leaves, the same as it found
        // (the region is entered after a round has run).
        TTable table = _initial;
        for (int tries = 0;; ++tries) {
            if (tries == 3) throw TNoRegion{};
            TTable after = table;
            _dependencies.clear();
            _known.fill(false);
            _functions.clear();
            r.functions.clear();
            r.contexts.resize(1);
            r.instructions = 0;
            _defines = 0;
            r.tables.assign(1, {});
            _head = table;
            _pending = 0;
            int cur = 0;
            r.root = Loop(0, open, close, after, cur, /*root=*/true);
            if (after == table) break;
            table = after;
        }
        // The table the region depends on: the entries it read before
        // defining them.
        for (const auto& [name, body] : _dependencies) r.dependencies.push_back({name, body});
        return std::move(_region);
    }

private:
    TOp Dispatch(const TTable& table, uint8_t c) {
        if (!_known[c]) {
            _known[c] = true;
            _dependencies[c] = table.entries[c];
        }
        return table.entries[c].length > 0 ? TOp::Invoke : static_cast<TOp>(kCommandOps[c]);
    }

    // Whether the next instruction after `items` may be skipped (a skip at
    // their end, or at the end of a body they inline; a call's body may end
    // on one too); `skipIn` says so for a sequence's first instruction.
    static bool LeavesSkip(const TItem& item) {
        switch (item.kind) {
            case TItemKind::Skip:
            case TItemKind::Call: return true;
            case TItemKind::Inline: return !item.body.empty() && LeavesSkip(item.body.back());
            default: return false;
        }
    }
    static bool UnderSkip(const std::vector<TItem>& items, bool skipIn) {
        return items.empty() ? skipIn : LeavesSkip(items.back());
    }

    void Count() {
        if (++_region.instructions > kMaxRegionInstructions) throw TNoRegion{};
    }

    TItem Item(TItemKind kind, TOp op, int context, int64_t pos) {
        TItem item;
        item.kind = kind;
        item.op = op;
        item.context = context;
        item.pos = pos;
        item.table = _pending;
        return item;
    }

    // The definitions made since the root's head that `table` holds, as
    // an index into the region's tables (0: none).
    int Intern(const TTable& table) {
        std::vector<TDependency> made;
        for (int c = 0; c < 256; ++c) {
            if (!SameView(table.entries[c], _head.entries[c])) {
                made.push_back({static_cast<uint8_t>(c), table.entries[c]});
            }
        }
        std::vector<std::vector<TDependency>>& tables = _region.tables;
        for (size_t k = 0; k < tables.size(); ++k) {
            if (tables[k].size() != made.size()) continue;
            bool same = true;
            for (size_t j = 0; j < made.size() && same; ++j) {
                same = tables[k][j].name == made[j].name && SameView(tables[k][j].body, made[j].body);
            }
            if (same) return static_cast<int>(k);
        }
        tables.push_back(std::move(made));
        return static_cast<int>(tables.size()) - 1;
    }

    // The loop from `open` to `close` in context `ctx`, planned under
    // `table`, which it leaves as its rounds leave it.
    TItem Loop(int ctx, int64_t open, int64_t close, TTable& table, int cur, bool root = false) {
        const TCodeView code = _region.contexts[static_cast<size_t>(ctx)].code;
        TItem loop = Item(TItemKind::Loop, Dispatch(table, code.At(open)), ctx, open);
        loop.closeOp = Dispatch(table, code.At(close));
        loop.closePos = close;
        const TTable before = table;
        const int pending = _pending;
        loop.body = Sequence(ctx, open + 1, close, table, cur);
        _pending = pending;
        // A round must find the table as the one before it left it; the
        // root is planned again from the table a round leaves.
        if (!root && !(table == before)) throw TNoRegion{};
        return loop;
    }

    // The instructions from `from` up to `to` in context `ctx`. A context
    // whose code a definition replaced goes on in the new text.
    // `cur` follows the active stack (0: as at the region's entry) as far as
    // the plan can tell; where a skip makes it unknown, the shaper refuses.
    std::vector<TItem> Sequence(int ctx, int64_t from, int64_t to, TTable& table, int& cur,
                                bool skipIn = false) {
        std::vector<TItem> items;
        for (int64_t p = from; p < to; ++p) {
            Count();
            TContext context = _region.contexts[static_cast<size_t>(ctx)];
            const TCodeView code = context.code;
            const uint8_t c = code.At(p);
            const TOp op = Dispatch(table, c);
            switch (CategoryOf(op)) {
                case TCategory::None:
                    if (op == TOp::Raw) throw TNoRegion{};
                    if (op == TOp::Invoke) {
                        items.push_back(Invoke(ctx, p, c, table, cur, UnderSkip(items, skipIn)));
                    } else {
                        items.push_back(Item(TItemKind::Command, TOp::Nop, ctx, p));
                    }
                    break;
                case TCategory::Push:
                case TCategory::Move:
                case TCategory::Top:
                case TCategory::Pair:
                case TCategory::Count:
                case TCategory::Write:
                case TCategory::Mode:
                case TCategory::Copy:
                    items.push_back(Item(TItemKind::Command, op, ctx, p));
                    if (op == TOp::SwitchStack) cur ^= 1;
                    break;
                case TCategory::Skip: items.push_back(Item(TItemKind::Skip, op, ctx, p)); break;
                case TCategory::Read: items.push_back(Item(TItemKind::Read, op, ctx, p)); break;
                case TCategory::Jump: {
                    const int64_t q = code.Partner(p);
                    const bool opening = op == TOp::WhileOpen || op == TOp::UntilOpen;
                    if (!opening || q < 0 || q >= to) {
                        // A jump out of the structure, or to no partner;
                        // a skip may still pass over it.
                        items.push_back(Item(TItemKind::Exit, op, ctx, p));
                        break;
                    }
                    const TOp close = Dispatch(table, code.At(q));
                    if (close != (op == TOp::WhileOpen ? TOp::WhileClose : TOp::UntilClose)) {
                        items.push_back(Item(TItemKind::Exit, op, ctx, p));
                        break;
                    }
                    items.push_back(Loop(ctx, p, q, table, cur));
                    p = q;
                    break;
                }
                case TCategory::Quote: {
                    const int64_t e = code.Partner(p);
                    // A skip passes over the opening quote alone, and its
                    // text then runs as code: the interpreter's to say.
                    if (e < 0 || e >= to || UnderSkip(items, skipIn)) {
                        items.push_back(Item(TItemKind::Exit, op, ctx, p));
                        break;
                    }
                    TItem quote = Item(TItemKind::Quote, op, ctx, p);
                    quote.text = TCodeView{code.root, code.offset + p + 1, e - p - 1};
                    items.push_back(quote);
                    p = e;
                    break;
                }
                case TCategory::Define: {
                    if (op == TOp::EndDefine) {
                        items.push_back(Item(TItemKind::Command, TOp::Nop, ctx, p));
                        break;
                    }
                    const int64_t e = code.Partner(p);
                    // Definitions only in the root's code and what it inlines
                    // (a function's body must run under one table), and not
                    // where a skip may pass over them (the table after would
                    // depend on it).
                    if (e < 0 || e >= to || context.function >= 0 || UnderSkip(items, skipIn)) {
                        items.push_back(Item(TItemKind::Exit, op, ctx, p));
                        break;
                    }
                    TItem define = Item(TItemKind::Define, op, ctx, p);
                    define.name = code.At(p + 1);
                    // A body this one runs inside (its caller, or theirs)
                    // goes on in its new text when the calls return, where
                    // the plan would go on in the old: left to the
                    // interpreter.
                    for (int k = context.parent; k >= 0;
                         k = _region.contexts[static_cast<size_t>(k)].parent) {
                        if (_region.contexts[static_cast<size_t>(k)].macro == define.name) {
                            throw TNoRegion{};
                        }
                    }
                    const int64_t start = p + 2;
                    define.text =
                        TCodeView{code.root, code.offset + start, e > start ? e - start : 0};
                    _known[define.name] = true;
                    if (!_dependencies.contains(define.name)) {
                        _dependencies[define.name] = table.entries[define.name];
                    }
                    table.entries[define.name] = define.text;
                    ++_defines;
                    items.push_back(define);
                    _pending = Intern(table);
                    p = e;
                    if (context.macro != kMainProgram && define.name == context.macro) {
                        // Only where the rest of the body is this sequence's.
                        if (ctx == 0 || to != code.length) throw TNoRegion{};
                        // The running body goes on in its new text, after
                        // the place where the definition ended.
                        TContext renewed = context;
                        renewed.code = define.text;
                        _region.contexts.push_back(renewed);
                        const int next = static_cast<int>(_region.contexts.size()) - 1;
                        std::vector<TItem> rest =
                            Sequence(next, e + 1, define.text.length, table, cur);
                        items.insert(items.end(), rest.begin(), rest.end());
                        return items;
                    }
                    break;
                }
            }
        }
        return items;
    }

    // A macro call at `p`: inlined, or a call of a function.
    TItem Invoke(int ctx, int64_t p, uint8_t c, TTable& table, int& cur, bool skipped) {
        const TContext caller = _region.contexts[static_cast<size_t>(ctx)];
        const TCodeView body = table.entries[c];
        // A macro named "_" leaves the raw flag set after it returns.
        if (c == kRawCharacter) throw TNoRegion{};
        bool recursive = false;
        for (int k = ctx; k >= 0; k = _region.contexts[static_cast<size_t>(k)].parent) {
            const TContext& up = _region.contexts[static_cast<size_t>(k)];
            if (up.macro == c) recursive = true;
        }
        // A body that defines, under a skip: the table after it would depend on it.
        if (skipped && DefinesAnything(body)) return Item(TItemKind::Exit, TOp::Invoke, ctx, p);
        if (!recursive && body.length <= kMaxInlineBody && caller.inlined < kMaxInlineDepth) {
            TContext inner{body, static_cast<TMacroId>(c), ctx, p, c, caller.function,
                           caller.inlined + 1};
            _region.contexts.push_back(inner);
            const int context = static_cast<int>(_region.contexts.size()) - 1;
            TItem call = Item(TItemKind::Inline, TOp::Invoke, ctx, p);
            call.body = Sequence(context, 0, body.length, table, cur);
            return call;
        }
        if (DefinesAnything(body)) return Item(TItemKind::Exit, TOp::Invoke, ctx, p);
        TItem call = Item(TItemKind::Call, TOp::Invoke, ctx, p);
        call.function = Function(body, c, table, cur);
        return call;
    }

    // The function that runs the body of `name` under `table`.
    int Function(const TCodeView& body, uint8_t name, TTable& table, int cur) {
        const auto key = std::make_tuple(body.root, body.offset, body.length, name, cur, _defines);
        const auto found = _functions.find(key);
        if (found != _functions.end()) return found->second;
        if (static_cast<int>(_region.functions.size()) >= kMaxFunctions) throw TNoRegion{};
        const int index = static_cast<int>(_region.functions.size());
        _functions[key] = index;
        _region.contexts.push_back(TContext{body, static_cast<TMacroId>(name), -1, 0, name, index, 0});
        const int context = static_cast<int>(_region.contexts.size()) - 1;
        TFunction function;
        function.context = context;
        function.cur = cur;
        function.table = _pending;
        _region.functions.push_back(std::move(function));
        int inside = cur;
        std::vector<TItem> items = Sequence(context, 0, body.length, table, inside);
        _region.functions[static_cast<size_t>(index)].body = std::move(items);
        return index;
    }

    TTable _initial;
    TTable _head;      // the table at the root's head
    int _pending = 0;  // the definitions made since the head, interned
    TRegion _region;
    std::array<bool, 256> _known{};
    std::map<uint8_t, TCodeView> _dependencies;
    // Functions by body, name, active stack on entry and the definitions
    // planned before: one body under one table and one stack.
    std::map<std::tuple<const TCodeBuffer*, int64_t, int64_t, uint8_t, int, int>, int> _functions;
    int _defines = 0;
};

// The check points of a plan and what each segment may use. Ranges of the
// top and the bottom of each stack (in cells, from where they stood at the
// segment's check point) are followed along every path; a skip joins both.
struct TRange {
    int lo = 0, hi = 0;
    TRange operator+(int by) const { return {lo + by, hi + by}; }
    TRange Join(TRange o) const { return {std::min(lo, o.lo), std::max(hi, o.hi)}; }
};

// What a path has used since its segment's check point, and where it
// stands: the stacks' ends and counts as ranges, its steps at most, the
// active stack.
struct TPathUse {
    // The count is followed apart: "s" moves the top and the bottom
    // together or not at all, and leaves it as it was.
    TRange top[2], bottom[2], count[2];
    int64_t steps = 0;
    int cur = 0;  // the active stack: 0 as at the region's entry
    TPathUse Join(const TPathUse& o) const {
        TPathUse j = *this;
        for (int i = 0; i < 2; ++i) {
            j.top[i] = top[i].Join(o.top[i]);
            j.bottom[i] = bottom[i].Join(o.bottom[i]);
            j.count[i] = count[i].Join(o.count[i]);
        }
        j.steps = std::max(steps, o.steps);
        return j;
    }
};

// Plans the check points of a region: what each segment may use on every
// path, and which counts the plan goes by.
class TCheckPlanner {
public:
    // `counts`: the cells each stack holds as the region is planned.
    // `byCounts`: the plan may go by the counts of stacks holding few cells.
    TCheckPlanner(TRegion& r, bool cache, bool byCounts, const int64_t counts[2])
        : _r(r), _cache(cache), _byCounts(byCounts), _counts{counts[0], counts[1]} {}

    // A count the plan went by that the runs would not keep: plan again
    // without counts.
    bool CountsFail() const { return _countsFail; }
    // Of those, counts no run could have at the head.
    bool CountsImpossible() const { return _countsImpossible; }

    void Run() {
        // Which functions may end on a skip (one that calls another that
        // does, at its end, does too).
        for (bool changed = true; changed;) {
            changed = false;
            for (TFunction& fn : _r.functions) {
                if (!fn.endsWithSkip && EndsWithSkip(fn.body)) changed = fn.endsWithSkip = true;
            }
        }
        TItem& root = _r.root;
        root.head = Point();
        for (int i = 0; i < 2; ++i) {
            if (_byCounts && _counts[i] <= kMaxExactCells) {
                _r.points[static_cast<size_t>(root.head)].exact[i] = static_cast<int>(_counts[i]);
            }
        }
        TPathUse zero;
        Round(root, root.head, zero.cur, /*root=*/true);
        for (size_t f = 0; f < _r.functions.size(); ++f) {
            TFunction& fn = _r.functions[f];
            fn.entry = Point();
            for (int i = 0; i < 2; ++i) _r.points[static_cast<size_t>(fn.entry)].exact[i] = fn.exact[i];
            TPathUse s;
            s.cur = fn.cur;
            int seg = fn.entry;
            bool pending = false;
            Walk(fn.body, seg, s, pending);
            if (s.cur != fn.cur) throw TNoRegion{};  // it must end on the stack it began on
            if (pending != fn.endsWithSkip) throw TNoRegion{};
            Account(seg, s);
            _r.functions[f].inlined = InlineDepth(_r.functions[f].body);
        }
        CheckCounts();
        _r.inlined = InlineDepth(root.body);
        // Outside cached loops each instruction that takes a cell at an end
        // checks its own room and makes it as the interpreter would (which
        // moves its cells only when it must).
        // Making room at one end may move the cells away from the other,
        // so a stack checks both ends by step or neither.
        for (TSegment& p : _r.points) {
            for (int i = 0; i < 2; ++i) {
                if ((p.cached && !p.drifts[i]) || (p.fall[i] == 0 && p.rise[i] == 0)) continue;
                p.fallByStep[i] = p.riseByStep[i] = true;
                p.fall[i] = p.rise[i] = 0;
            }
        }
    }

private:
    // A check point; `from`: the one whose count its own follows from.
    int Point(int from = -1) {
        _r.points.push_back(TSegment{});
        _from.push_back(from);
        return static_cast<int>(_r.points.size()) - 1;
    }

    // Folds what a path used into its segment.
    void Account(int seg, const TPathUse& s) {
        TSegment& p = _r.points[static_cast<size_t>(seg)];
        for (int i = 0; i < 2; ++i) {
            p.rise[i] = std::max(p.rise[i], s.top[i].hi);
            p.fall[i] = std::min(p.fall[i], s.bottom[i].lo);
        }
        p.steps = std::max(p.steps, s.steps);
    }
    // The cells an instruction reads below the top of stack i; `reads`
    // false: it only needs that many there (a sure "s", which reads the
    // bottom), so no register need hold them.
    void Touch(int seg, const TPathUse& s, int i, int depth, bool reads = true) {
        if (depth <= 0) return;
        TSegment& p = _r.points[static_cast<size_t>(seg)];
        p.need[i] = std::max(p.need[i], depth - s.count[i].lo);
        if (reads) _lowest[seg][i] = std::min(_lowest[seg][i], s.top[i].lo - depth);
    }

    bool EndsWithSkip(const std::vector<TItem>& items) const {
        if (items.empty()) return false;
        const TItem& last = items.back();
        switch (last.kind) {
            case TItemKind::Skip: return true;
            case TItemKind::Inline: return EndsWithSkip(last.body);
            case TItemKind::Call: return _r.functions[static_cast<size_t>(last.function)].endsWithSkip;
            default: return false;
        }
    }

    static int InlineDepth(const std::vector<TItem>& items) {
        int most = 0;
        for (const TItem& item : items) {
            if (item.kind == TItemKind::Inline) most = std::max(most, 1 + InlineDepth(item.body));
            if (item.kind == TItemKind::Loop) most = std::max(most, InlineDepth(item.body));
        }
        return most;
    }

    // The cells stack i holds here, where the segment's count is checked
    // exactly and the path since keeps it known; -1: not known. Going by
    // it makes the segment check it.
    int Known(int seg, const TPathUse& s, int i) const {
        const TSegment& p = _r.points[static_cast<size_t>(seg)];
        if (p.exact[i] < 0 || s.count[i].lo != s.count[i].hi) return -1;
        const int cells = p.exact[i] + s.count[i].lo;
        return cells < 0 || cells > kMaxExactCells ? -1 : cells;
    }
    // The plan goes by stack i's count at `seg`: that point and those its
    // count follows from are checked for theirs.
    void Use(int seg, int i) {
        for (int q = seg; q >= 0; q = _from[static_cast<size_t>(q)]) {
            _r.points[static_cast<size_t>(q)].exactUsed[i] = true;
        }
    }
    // The count Known gives, the plan going by it.
    int GoByCount(int seg, const TPathUse& s, int i) {
        const int cells = Known(seg, s, i);
        if (cells >= 0) Use(seg, i);
        return cells;
    }
    // An instruction that reads more cells than the stack surely holds,
    // where the plan knows it holds fewer: it runs by the missing-cell rules.
    bool Missing(TItem& item, int seg, TPathUse& s, int i, const TShape& shape) {
        const int cells = Known(seg, s, i);
        if (cells < 0 || !RunsShort(shape, cells)) return false;
        Use(seg, i);
        item.exact = cells;
        switch (shape.shortRule) {
            case TShort::Never:
            case TShort::Zero:
            case TShort::Keep: break;
            case TShort::Alone:
                // Pushes a value made from the top, or from 0.
                Touch(seg, s, i, cells);
                s.top[i] = s.top[i] + 1;
                s.count[i] = s.count[i] + 1;
                break;
        }
        ++s.steps;
        Account(seg, s);
        return true;
    }

    // One instruction of a command, run.
    void Command(TItem& item, int seg, TPathUse& s) {
        const TShape shape = ShapeOf(item.op);
        const int i = s.cur;
        if (Missing(item, seg, s, i, shape)) return;
        if (item.op == TOp::BottomToTop || item.op == TOp::TopToBottom) {
            item.exact = GoByCount(seg, s, i);
        }
        if (item.op == TOp::BottomToTop && item.exact >= 0 &&
            BottomToTopOn(item.exact) != TBottomToTop::Moves) {
            // On two cells a swap in place, on fewer nothing.
            Touch(seg, s, i,
                  BottomToTopOn(item.exact) == TBottomToTop::Swaps ? kBottomToTopSwapCells : 0);
            ++s.steps;
            Account(seg, s);
            return;
        }
        if (item.op == TOp::TopToBottom && item.exact >= 1) {
            // Every cell of the stack stays in the model.
            Touch(seg, s, i, item.exact);
        }
        if (item.op == TOp::BottomToTop && item.exact > kBottomToTopSwapCells) {
            item.sure = true;
            Touch(seg, s, i, kBottomToTopSwapCells + 1, /*reads=*/false);
        } else if (item.op == TOp::BottomToTop) {
            // Where the stack holds many cells now, "s" is planned to move
            // a cell for sure, on three or more, which the checks make
            // sure of; else by the count when it runs (none, a swap, or a
            // move), the stack's cells in memory first.
            item.sure = _counts[i] >= kSureCells;
            if (item.sure) {
                Touch(seg, s, i, kBottomToTopSwapCells + 1, /*reads=*/false);
            } else {
                s.top[i] = s.top[i].Join(s.top[i] + 1);
                s.bottom[i] = s.bottom[i].Join(s.bottom[i] + 1);
                ++s.steps;
                Account(seg, s);
                return;
            }
        } else {
            Touch(seg, s, i, shape.need);
        }
        s.top[i] = s.top[i] + shape.top;
        s.bottom[i] = s.bottom[i] + shape.bottom;
        s.count[i] = s.count[i] + shape.Delta();
        if (shape.other != 0) {
            s.top[i ^ 1] = s.top[i ^ 1] + shape.other;
            s.count[i ^ 1] = s.count[i ^ 1] + shape.other;
        }
        if (item.op == TOp::SwitchStack) s.cur ^= 1;
        ++s.steps;
        Account(seg, s);
    }

    // An item run (not skipped); `seg` and `s` follow the path.
    void Step(TItem& item, int& seg, TPathUse& s, bool& pending) {
        switch (item.kind) {
            case TItemKind::Command: Command(item, seg, s); break;
            case TItemKind::Skip:
                Touch(seg, s, s.cur, 1);
                ++s.steps;
                Account(seg, s);
                pending = true;
                break;
            case TItemKind::Read:
                ++s.steps;
                s.top[s.cur] = s.top[s.cur] + 1;
                s.count[s.cur] = s.count[s.cur] + 1;
                Account(seg, s);
                break;
            case TItemKind::Quote:
            case TItemKind::Define:
                ++s.steps;
                Account(seg, s);
                break;
            case TItemKind::Exit:
                // Nothing runs here: the segment ends before it.
                break;
            case TItemKind::Inline: {
                ++s.steps;  // the macro character
                Account(seg, s);
                Walk(item.body, seg, s, pending);
                break;
            }
            case TItemKind::Call: {
                ++s.steps;
                Account(seg, s);
                if (s.cur != _r.functions[static_cast<size_t>(item.function)].cur) {
                    throw TNoRegion{};  // planned for the other stack
                }
                TFunction& fn = _r.functions[static_cast<size_t>(item.function)];
                CallCounts(fn, seg, s);
                // The counts after the call, where the call surely runs and
                // its change is known.
                int after[2] = {-1, -1};
                int change[2] = {0, 0};
                int fnCur = fn.cur;
                std::vector<int> calling = {item.function};
                if (!_underSkip && !fn.endsWithSkip && CountChange(fn.body, fnCur, change, calling)) {
                    for (int i = 0; i < 2; ++i) {
                        const int cells = Known(seg, s, i);
                        if (cells >= 0) after[i] = cells + change[i];
                        if (after[i] < 0 || after[i] > kMaxExactCells) after[i] = -1;
                    }
                }
                item.after = Point(seg);
                for (int i = 0; i < 2; ++i) _r.points[static_cast<size_t>(item.after)].exact[i] = after[i];
                seg = item.after;
                const int cur = s.cur;
                s = TPathUse{};
                s.cur = cur;
                pending = _r.functions[static_cast<size_t>(item.function)].endsWithSkip;
                break;
            }
            case TItemKind::Loop: {
                // The opening bracket reads the top, then the head or the
                // place after the loop.
                Touch(seg, s, s.cur, 1);
                ++s.steps;
                Account(seg, s);
                Enter(item, seg, s);
                break;
            }
        }
    }

    // The counts a call finds, for the function's entry: the first call
    // gives them, and a function not yet planned takes them.
    void CallCounts(TFunction& fn, int seg, const TPathUse& s) {
        const bool planned = fn.entry >= 0;
        _callers[&fn - _r.functions.data()].push_back(seg);
        for (int i = 0; i < 2; ++i) {
            const int cells = Known(seg, s, i);
            if (!planned && !fn.called) {
                fn.exact[i] = cells;
            } else if (cells != fn.exact[i]) {
                fn.exactDiffers[i] = true;
            }
        }
        fn.called = true;
    }

    // A loop whose head the path reaches: plans its rounds, and the path
    // goes on after it.
    void Enter(TItem& loop, int& seg, TPathUse& s) {
        const int cells[2] = {Known(seg, s, 0), Known(seg, s, 1)};
        if (loop.head < 0) {
            loop.head = Point(seg);
            for (int i = 0; i < 2; ++i) _r.points[static_cast<size_t>(loop.head)].exact[i] = cells[i];
            // Left at either bracket, with the count a round leaves (the
            // one the head is checked for, where it goes by it).
            loop.after = Point(loop.head);
            for (int i = 0; i < 2; ++i) _r.points[static_cast<size_t>(loop.after)].exact[i] = cells[i];
            Round(loop, loop.head, s.cur, false);
        } else {
            for (int i = 0; i < 2; ++i) {
                if (_r.points[static_cast<size_t>(loop.head)].exact[i] != cells[i]) {
                    _countsFail = true;
                }
            }
        }
        seg = loop.after;
        const int cur = s.cur;
        s = TPathUse{};
        s.cur = cur;
    }

    // The rounds of a loop from its head.
    void Round(TItem& loop, int head, int cur, bool root) {
        TPathUse s;
        s.cur = cur;
        int seg = head;
        _lowest[head] = {0, 0};
        bool pending = false;
        Walk(loop.body, seg, s, pending);
        if (s.cur != cur) throw TNoRegion{};  // a round must end on its stack
        // The closing bracket reads the top (unless a skip passes over it);
        // going round runs the opening one again.
        Touch(seg, s, s.cur, 1);
        ++s.steps;
        Account(seg, s);
        ++s.steps;
        Account(seg, s);
        // The rounds keep their top cells in registers where nothing in
        // them ends a segment: those of each stack whose top ends where it
        // began, if any does.
        TSegment& point = _r.points[static_cast<size_t>(head)];
        // A definition is only stores into the state: it leaves the
        // registers as they are.
        if (_cache && seg == head && !Contains(loop.body, /*definitions=*/false)) {
            bool cached = true, kept = false;
            for (int i = 0; i < 2; ++i) {
                point.drifts[i] = s.top[i].lo != 0 || s.top[i].hi != 0;
                point.deep[i] = point.drifts[i] ? 0 : -_lowest[head][i];
                cached = cached && point.deep[i] <= kMaxCachedCells;
                kept = kept || (!point.drifts[i] && point.deep[i] > 0);
            }
            if (cached && kept) {
                point.cached = true;
                for (int i = 0; i < 2; ++i) {
                    point.bottomLo[i] = s.bottom[i].lo;
                    point.bottomHi[i] = s.bottom[i].hi;
                    point.countLo[i] = s.top[i].lo - s.bottom[i].hi;
                    point.countHi[i] = s.top[i].hi - s.bottom[i].lo;
                }
                // Kept cells are loaded before the first round.
                for (int i = 0; i < 2; ++i) point.need[i] = std::max(point.need[i], point.deep[i]);
            }
        }
        // The count a round leaves, which the head's must be where the plan
        // goes by it.
        for (int i = 0; i < 2; ++i) _roundEnd[head][i] = Known(seg, s, i);
        (void)root;
    }

    // Whether the counts the plan went by hold on every path: a function
    // goes by its callers' counts, and a loop's head by the one its rounds
    // leave.
    void CheckCounts() {
        for (bool more = true; more;) {
            more = false;
            for (size_t f = 0; f < _r.functions.size(); ++f) {
                const TSegment& entry = _r.points[static_cast<size_t>(_r.functions[f].entry)];
                for (int i = 0; i < 2; ++i) {
                    if (!entry.exactUsed[i]) continue;
                    for (const int seg : _callers[static_cast<ptrdiff_t>(f)]) {
                        if (_r.points[static_cast<size_t>(seg)].exactUsed[i]) continue;
                        Use(seg, i);
                        more = true;
                    }
                }
            }
        }
        for (size_t f = 0; f < _r.functions.size(); ++f) {
            const TFunction& fn = _r.functions[f];
            const TSegment& entry = _r.points[static_cast<size_t>(fn.entry)];
            for (int i = 0; i < 2; ++i) {
                // Would leave its code at every call that finds another.
                if (entry.exactUsed[i] && fn.exactDiffers[i]) _countsFail = true;
            }
        }
        for (const auto& [head, end] : _roundEnd) {
            const TSegment& p = _r.points[static_cast<size_t>(head)];
            for (int i = 0; i < 2; ++i) {
                if (p.exactUsed[i] && end[i] != p.exact[i]) _countsFail = true;
            }
        }
        for (const TSegment& p : _r.points) {
            for (int i = 0; i < 2; ++i) {
                // No run could have them where the segment reads more.
                if (p.exactUsed[i] && p.exact[i] < p.need[i]) {
                    _countsFail = _countsImpossible = true;
                }
            }
        }
    }

    // What running `items` from stack `cur` changes each stack's count by,
    // where that is the same on every path; false where it is not known.
    bool CountChange(const std::vector<TItem>& items, int& cur, int change[2],
                     std::vector<int>& calling) const {
        for (const TItem& item : items) {
            switch (item.kind) {
                case TItemKind::Command: {
                    const TShape shape = ShapeOf(item.op);
                    change[cur] += shape.Delta();
                    change[cur ^ 1] += shape.other;
                    if (item.op == TOp::SwitchStack) cur ^= 1;
                    break;
                }
                case TItemKind::Read: ++change[cur]; break;
                case TItemKind::Quote:
                case TItemKind::Define: break;
                case TItemKind::Inline:
                    if (!CountChange(item.body, cur, change, calling)) return false;
                    break;
                case TItemKind::Call: {
                    if (std::find(calling.begin(), calling.end(), item.function) != calling.end()) {
                        return false;  // recursion
                    }
                    calling.push_back(item.function);
                    const TFunction& fn = _r.functions[static_cast<size_t>(item.function)];
                    if (fn.endsWithSkip || !CountChange(fn.body, cur, change, calling)) return false;
                    calling.pop_back();
                    break;
                }
                case TItemKind::Skip:
                case TItemKind::Loop:
                case TItemKind::Exit: return false;
            }
        }
        return true;
    }

    // Whether items hold anything that ends a segment or calls out.
    static bool Contains(const std::vector<TItem>& items, bool definitions = true) {
        for (const TItem& item : items) {
            switch (item.kind) {
                case TItemKind::Loop:
                case TItemKind::Call:
                case TItemKind::Quote:
                case TItemKind::Read:
                case TItemKind::Exit: return true;
                case TItemKind::Define:
                    if (definitions) return true;
                    break;
                case TItemKind::Inline:
                    if (Contains(item.body, definitions)) return true;
                    break;
                case TItemKind::Command:
                case TItemKind::Skip: break;
            }
        }
        return false;
    }

    // A sequence; `pending` says the next instruction is under a skip.
    void Walk(std::vector<TItem>& items, int& seg, TPathUse& s, bool& pending) {
        for (TItem& item : items) {
            if (!pending) {
                Step(item, seg, s, pending);
                continue;
            }
            pending = false;
            // Both ways: the item runs, or it does not.
            TPathUse ran = s;
            int ranSeg = seg;
            bool ranPending = false;
            if (item.kind == TItemKind::Command && item.op == TOp::SwitchStack) throw TNoRegion{};
            if (item.kind == TItemKind::Inline && (Contains(item.body) || Switches(item.body))) {
                throw TNoRegion{};
            }
            _underSkip = true;
            Step(item, ranSeg, ran, ranPending);
            _underSkip = false;
            int skipSeg = seg;
            TPathUse skipped = s;
            switch (item.kind) {
                case TItemKind::Loop:
                    // Its body runs without the opening test.
                    skipSeg = item.after;
                    skipped = TPathUse{};
                    skipped.cur = s.cur;
                    break;
                case TItemKind::Call:
                    skipSeg = item.after;
                    skipped = TPathUse{};
                    skipped.cur = s.cur;
                    break;
                default: break;
            }
            if (ranSeg != skipSeg) throw TNoRegion{};
            seg = ranSeg;
            s = ran.Join(skipped);
            pending = ranPending;
        }
    }

    static bool Switches(const std::vector<TItem>& items) {
        int switches = 0;
        for (const TItem& item : items) {
            if (item.kind == TItemKind::Command && item.op == TOp::SwitchStack) ++switches;
        }
        return switches % 2 != 0;
    }

    // "s" on a stack with at least this many cells now is planned to move
    // a cell every time.
    static constexpr int64_t kSureCells = 4;

    TRegion& _r;
    const bool _cache;
    const bool _byCounts;
    const int64_t _counts[2];
    bool _countsFail = false;
    bool _countsImpossible = false;
    bool _underSkip = false;  // the item being planned may be skipped
    std::map<int, std::array<int, 2>> _lowest;  // per segment: lowest cell touched
    std::vector<int> _from;                     // per point: the one its count follows from
    std::map<int, std::array<int, 2>> _roundEnd;  // per loop head: the counts a round leaves
    std::map<std::ptrdiff_t, std::vector<int>> _callers;  // per function: its calls' segments
};

}  // namespace

std::optional<TRegion> PlanRegion(const TMachine& machine, const TCodeView& code, TMacroId macro,
                                  int64_t open, int64_t close, bool cache, bool byCounts) {
    try {
        const TCellStack& active = machine.Mode() == 0 ? machine.Stack0() : machine.Stack1();
        const TCellStack& other = machine.Mode() == 0 ? machine.Stack1() : machine.Stack0();
        const int64_t counts[2] = {active.Count(), other.Count()};
        bool impossible = false;
        for (const bool goByCounts : {true, false}) {
            if (goByCounts && !byCounts) continue;
            TPlanner planner(machine);
            TRegion region = planner.Plan(code, macro, open, close);
            TCheckPlanner shaper(region, cache, goByCounts, counts);
            shaper.Run();
            if (!shaper.CountsFail()) {
                region.countsFailed = impossible;
                return region;
            }
            impossible = shaper.CountsImpossible();
        }
        return std::nullopt;
    } catch (const TNoRegion&) {
        return std::nullopt;
    }
}

bool CountsDiffer(const TRegion& region, int64_t active, int64_t other) {
    const TSegment& head = region.points[static_cast<size_t>(region.root.head)];
    const int64_t counts[2] = {active, other};
    for (int i = 0; i < 2; ++i) {
        if (head.exactUsed[i] && counts[i] != head.exact[i]) return true;
    }
    return false;
}

bool UsesCounts(const TRegion& region) {
    for (const TSegment& p : region.points) {
        if (p.exactUsed[0] || p.exactUsed[1]) return true;
    }
    return false;
}

bool HoldsAny(const TRegion& region, int64_t open, int64_t close, const std::vector<bool>& marks,
              const TCodeBuffer* buffer) {
    const auto marked = [&](const TCodeView& code, int64_t from, int64_t to) {
        if (code.root != buffer) return false;
        const int64_t end = std::min<int64_t>(code.offset + to, static_cast<int64_t>(marks.size()) - 1);
        for (int64_t p = code.offset + from; p <= end; ++p) {
            if (marks[static_cast<size_t>(p)]) return true;
        }
        return false;
    };
    for (size_t c = 0; c < region.contexts.size(); ++c) {
        const TCodeView& code = region.contexts[c].code;
        if (c == 0 ? marked(code, open, close) : marked(code, 0, code.length - 1)) return true;
    }
    return false;
}

bool StillValid(const TRegion& region, const TMachine& machine) {
    for (const TDependency& d : region.dependencies) {
        if (!SameView(machine.Macros().Entry(d.name), d.body)) return false;
    }
    return true;
}

}  // namespace duostack
