// The native tier's machine-independent half against a backend that
// answers as told: which plans a compile offers it, in which order, and
// what the tier does with each answer. Nothing here runs machine code.
#include "engine/backend.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/stream.h"
#include "engine/native.h"
#include "engine/native_region.h"

namespace duostack {
namespace {

// What the backend saw of one plan.
struct TOffered {
    bool cached;      // the root's head keeps cells in registers
    bool byCounts;    // some check is for a count exactly
    bool countsFailed;
};

// Never run: the tier only files it.
void NoCode(TNativeState*) {}

struct TLog {
    std::vector<TOffered> offered;
    int dropAlls = 0;
};

class TScriptedBackend final : public TBackend {
public:
    TScriptedBackend(bool caches, std::deque<TLowered::TKind> answers, TLog& log)
        : _caches(caches), _answers(std::move(answers)), _log(log) {}
    const char* Status() const override { return "on (scripted)"; }
    bool CachesCells() const override { return _caches; }
    TLowered Lower(const TRegion& region, bool) override {
        _log.offered.push_back({region.points[static_cast<size_t>(region.root.head)].cached,
                                UsesCounts(region), region.countsFailed});
        // Past the script, every plan is made.
        const TLowered::TKind kind = _answers.empty() ? TLowered::Made : _answers.front();
        if (!_answers.empty()) _answers.pop_front();
        return {kind, kind == TLowered::Made ? &NoCode : nullptr};
    }
    void DropAll() override { ++_log.dropAlls; }
    size_t CodeBytes() const override { return 0; }

private:
    const bool _caches;
    std::deque<TLowered::TKind> _answers;
    TLog& _log;
};

struct TLoopAt {
    std::shared_ptr<TCodeBuffer> buffer;
    TCodeView code;
    int64_t open;
    int64_t close;
};

TLoopAt LoopOf(const std::string& text) {
    TLoopAt at;
    at.buffer = std::make_shared<TCodeBuffer>(text);
    at.code = TCodeView{at.buffer.get(), 0, at.buffer->Length()};
    at.open = static_cast<int64_t>(text.find('['));
    at.close = at.buffer->Partner(at.open);
    return at;
}

constexpr auto Made = TLowered::Made;
constexpr auto Cannot = TLowered::Cannot;
constexpr auto Fails = TLowered::Fails;
constexpr auto Full = TLowered::Full;

// The plans offered, in order, and whether the loop ends up with code.
// "[d]" keeps its top cell in registers and goes by no count; "[s]" on
// a stack of two cells swaps them by the count, and without counts keeps
// no cell in registers, whichever plan is asked for.
TEST(BackendTest, CompileOffersPlansInTurnUntilOneIsMade) {
    struct TCase {
        const char* what;
        const char* code;
        bool caches;
        std::deque<TLowered::TKind> answers;
        std::vector<TOffered> offered;
        bool made;
    };
    const std::vector<TCase> cases = {
        {"made at once", "[d]", true, {Made}, {{true, false, false}}, true},
        {"the cached plan does not fit", "[d]", true, {Cannot}, {{true, false, false}, {false, false, false}},
         true},
        {"no plan fits; without counts to drop, two plans", "[d]", true, {Cannot, Cannot},
         {{true, false, false}, {false, false, false}}, false},
        {"a backend that caches nothing is offered no cached plan", "[d]", false, {Cannot},
         {{false, false, false}}, false},
        {"by counts, then without", "[s]", true, {Cannot, Cannot, Cannot},
         {{true, true, false}, {false, true, false}, {false, false, true}, {false, false, true}}, true},
        {"by counts, uncached only", "[s]", false, {Cannot},
         {{false, true, false}, {false, false, true}}, true},
        {"a region no plan will make is given up at once", "[s]", true, {Fails},
         {{true, true, false}}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TLog log;
        TNativeTier tier(std::make_unique<TScriptedBackend>(c.caches, c.answers, log));
        TMachine machine;
        machine.Stack0().PushTop(1);
        machine.Stack0().PushTop(2);
        TStringSource source;
        TStringSink sink;
        TConsole console(source, sink);
        const TLoopAt at = LoopOf(c.code);
        const TNativeLoop* loop = tier.Compile(nullptr, machine, console, at.code, kMainProgram,
                                               at.open, at.close);
        EXPECT_EQ(loop != nullptr, c.made);
        EXPECT_EQ(tier.Find(nullptr, at.open), loop);
        EXPECT_EQ(tier.HasCode(), c.made);
        EXPECT_EQ(tier.Compiles(), c.made ? 1u : 0u);
        ASSERT_EQ(log.offered.size(), c.offered.size());
        for (size_t k = 0; k < c.offered.size(); ++k) {
            EXPECT_EQ(log.offered[k].cached, c.offered[k].cached) << "plan " << k;
            EXPECT_EQ(log.offered[k].byCounts, c.offered[k].byCounts) << "plan " << k;
            EXPECT_EQ(log.offered[k].countsFailed, c.offered[k].countsFailed) << "plan " << k;
        }
        EXPECT_EQ(log.dropAlls, 0);
    }
}

// No room under the cap: every loop's code goes, and the plan that did not
// fit is lowered again into the room made.
TEST(BackendTest, FullDropsEveryLoopAndLowersThePlanAgain) {
    TLog log;
    TNativeTier tier(std::make_unique<TScriptedBackend>(true, std::deque{Made, Full}, log));
    TMachine machine;
    machine.Stack0().PushTop(1);
    TStringSource source;
    TStringSink sink;
    TConsole console(source, sink);
    const TLoopAt at = LoopOf("[d][i]");
    const int64_t second = at.close + 1;
    ASSERT_NE(tier.Compile(nullptr, machine, console, at.code, kMainProgram, at.open, at.close),
              nullptr);
    const TNativeLoop* loop = tier.Compile(nullptr, machine, console, at.code, kMainProgram,
                                           second, at.buffer->Partner(second));
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(log.dropAlls, 1);
    EXPECT_EQ(tier.Find(nullptr, at.open), nullptr);
    EXPECT_EQ(tier.Find(nullptr, second), loop);
    ASSERT_EQ(log.offered.size(), 3u);
    EXPECT_TRUE(log.offered[2].cached);  // the same plan, not the next one
    EXPECT_EQ(tier.Compiles(), 2u);

    // Full again right after making room: the loop is given up.
    TLog again;
    TNativeTier full(std::make_unique<TScriptedBackend>(true, std::deque{Full, Full}, again));
    EXPECT_EQ(full.Compile(nullptr, machine, console, at.code, kMainProgram, at.open, at.close),
              nullptr);
    EXPECT_EQ(again.offered.size(), 2u);
    EXPECT_FALSE(full.HasCode());
}

}  // namespace
}  // namespace duostack
