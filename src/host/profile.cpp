/*
 * Turns a run's execution counts into two reports, a heat view as text and a listing as JSON. For
 * the text, the raw source is walked byte by byte while a running position pairs each code byte
 * with its count, and Level grades that count against the hottest one. LeastAt searches Level for
 * the thresholds on the scale line, so scale and digits cannot disagree. The list of hottest
 * positions and the JSON both start from positions and have the source locate them. Nothing is
 * kept between calls.
 */
#include "host/profile.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "engine/source.h"
#include "engine/trace.h"
#include "host/view.h"

namespace duostack {

namespace {

// Columns of source shown in one row of the heat view.
constexpr size_t kHeatWidth = 72;
// Rows of the heat view at most; the JSON has every count.
constexpr size_t kHeatRows = 100;

// The base-2 logarithm of n >= 1, to a few units in the last place. Our
// own, so that the binary needs no libm: loading it took about 0.15 ms of
// every start, a seventh of an empty run.
double Log2(uint64_t n) {
    int exponent = std::bit_width(n) - 1;
    // The conversion rounds above 2^53, as it did for the library's log.
    double m = static_cast<double>(n) / static_cast<double>(uint64_t{1} << exponent);
    // Brings m near 1, where the series converges fast. For n = 6, m is 1.5 with exponent 2, which
    // becomes 0.75 with exponent 3; the result is 3 - 0.415 = 2.585. A power of two has m = 1, so
    // s is 0 and the result is exact.
    if (m > 1.4142135623730951) {
        m /= 2;
        ++exponent;
    }
    // ln m = 2 atanh(s) for s = (m - 1) / (m + 1); |s| < 0.172, so twelve
    // terms of the series leave less than 1e-17.
    const double s = (m - 1) / (m + 1);
    const double s2 = s * s;
    double sum = 0;
    // Horner's rule in s2, from the term 1/23 down to 1/1; the factor 2s that all terms share is
    // applied in the return.
    for (int k = 23; k >= 1; k -= 2) sum = sum * s2 + 1.0 / k;
    constexpr double kLn2 = 0.69314718055994530942;
    return exponent + 2 * s * sum / kLn2;
}

// 1 to 9 on a logarithmic scale: 1 for a single execution, 9 for the
// hottest position; 0 for none.
int Level(uint64_t count, uint64_t hottest) {
    if (count == 0) return 0;
    // Log2(1) is 0, so a hottest count of 1 would divide by zero below.
    if (hottest <= 1) return 9;
    const double share = Log2(count) / Log2(hottest);
    // The 1e-9 keeps a share that rounding left just under a step from dropping a level. With
    // hottest 3, a count of 2 has the share 0.631, and 8 times that is 5.05, so it shows as 6.
    return std::clamp(1 + static_cast<int>(8 * share + 1e-9), 1, 9);
}

// The least count that shows as `level` or more.
uint64_t LeastAt(int level, uint64_t hottest) {
    // Level does not fall as the count grows and gives 9 at `hottest`, so bisection finds an
    // answer for levels 1 to 9; `hottest` must be at least 1.
    uint64_t low = 1, high = hottest;
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (Level(middle, hottest) >= level) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

std::string Percent(uint64_t part, uint64_t whole) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%",
                  whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// The width is in bytes, and longer text comes back whole; `right` moves the text to the right
// edge.
std::string Padded(std::string text, size_t width, bool right) {
    if (text.size() >= width) return text;
    const std::string pad(width - text.size(), ' ');
    return right ? pad + text : text + pad;
}

}  // namespace

std::string ProfileText(const TSourceText& source, const TCodeBuffer& program,
                        std::span<const uint64_t> counts, uint64_t steps, size_t top) {
    std::string out = "profile of " + source.name + ": " + std::to_string(steps) + " steps\n";
    const uint64_t hottest = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    // With nothing run the header is the whole report, and the code below can rely on a hottest
    // count of at least 1.
    if (hottest == 0) return out;

    // Rows of at most kHeatWidth columns, each labelled by its line (and
    // column, past a line's first row), kept where something ran.
    struct TRow {
        std::string label, text, heat;
    };
    std::vector<TRow> rows;
    size_t rowsThatRan = 0;
    int64_t line = 1;
    size_t column = 0;
    int64_t position = 0;
    TRow row;
    bool ran = false;
    // Rows past the limit are still counted, so that the note after the view can tell how many
    // were left out.
    auto finish = [&] {
        if (ran) {
            ++rowsThatRan;
            if (rows.size() < kHeatRows) rows.push_back(row);
        }
        row = TRow{};
        ran = false;
    };
    // Goes one step past the last byte and treats it as a line end, so that a last line without
    // one is flushed too.
    for (size_t i = 0; i <= source.raw.size(); ++i) {
        const bool end = i == source.raw.size();
        const uint8_t byte = end ? 10 : static_cast<uint8_t>(source.raw[i]);
        if (byte == 10) {
            finish();
            ++line;
            column = 0;
            continue;
        }
        if (column % kHeatWidth == 0) {
            if (column > 0) finish();
            row.label = std::to_string(line);
            if (column > 0) row.label += ":" + std::to_string(column + 1);
        }
        ++column;
        row.text += ColumnText(byte);
        // The position moves on for code bytes only, from codeFrom on, so `counts` needs an entry
        // for each of them in source order.
        if (i >= source.codeFrom && IsCodeByte(byte)) {
            const uint64_t count = counts[static_cast<size_t>(position++)];
            const int level = Level(count, hottest);
            row.heat += level == 0 ? ' ' : static_cast<char>('0' + level);
            ran = ran || count > 0;
        } else {
            row.heat += ' ';
        }
    }
    size_t labelWidth = 0;
    for (const TRow& r : rows) labelWidth = std::max(labelWidth, r.label.size());
    for (TRow& r : rows) {
        while (!r.heat.empty() && r.heat.back() == ' ') r.heat.pop_back();
        out += "  " + Padded(r.label, labelWidth, true) + " | " + r.text + "\n";
        out += "  " + std::string(labelWidth, ' ') + " | " + r.heat + "\n";
    }
    if (rowsThatRan > rows.size()) {
        out += "  \u2026 " + std::to_string(rowsThatRan - rows.size()) +
               " more rows ran (--profile=FILE writes every count)\n";
    }

    out += "scale:";
    uint64_t previous = 0;
    for (int level = 1; level <= 9; ++level) {
        const uint64_t least = LeastAt(level, hottest);
        // Skips levels that no count lands on. With hottest 3, LeastAt(2) is 2, but a count of 2
        // shows as 6, so it is listed at level 6 only.
        if (least == previous || Level(least, hottest) != level) continue;
        previous = least;
        out += "  " + std::to_string(level) + " \u2265" + std::to_string(least);
    }
    out += " executions\n";

    std::vector<int64_t> order;
    for (size_t p = 0; p < counts.size(); ++p) {
        if (counts[p] > 0) order.push_back(static_cast<int64_t>(p));
    }
    const size_t shown = std::min(top, order.size());
    // Equal counts go by position, which makes the choice and order of the shown entries
    // repeatable.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown),
                      order.end(), [&](int64_t a, int64_t b) {
                          const uint64_t ca = counts[static_cast<size_t>(a)];
                          const uint64_t cb = counts[static_cast<size_t>(b)];
                          return ca != cb ? ca > cb : a < b;
                      });
    order.resize(shown);
    std::vector<int64_t> ascending = order;
    std::sort(ascending.begin(), ascending.end());
    const auto places = source.Locate(ascending);
    out += "hottest positions:\n";
    std::vector<std::string> placeOf(order.size());
    size_t placeWidth = 0, countWidth = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        // `places` runs parallel to `ascending`, not to `order`, so each position is looked up
        // there first; it is always found, as both hold the same positions.
        const size_t at = static_cast<size_t>(
            std::lower_bound(ascending.begin(), ascending.end(), order[k]) - ascending.begin());
        placeOf[k] = std::to_string(places[at].line) + ":" + std::to_string(places[at].column);
        placeWidth = std::max(placeWidth, placeOf[k].size());
        countWidth = std::max(countWidth,
                              std::to_string(counts[static_cast<size_t>(order[k])]).size());
    }
    for (size_t k = 0; k < order.size(); ++k) {
        const uint64_t count = counts[static_cast<size_t>(order[k])];
        out += "  " + Padded(placeOf[k], placeWidth, false) + "  " +
               Padded(CharacterName(program.Bytes()[order[k]]), 6, false) +
               Padded(std::to_string(count), countWidth, true) + "  " +
               Padded(Percent(count, steps), 6, true) + "\n";
    }
    return out;
}

std::string ProfileJson(const TSourceText& source, const TCodeBuffer& program,
                        std::span<const uint64_t> counts, uint64_t steps) {
    auto quoted = [](std::string_view text) {
        std::string out = "\"";
        for (const char c : text) {
            const auto byte = static_cast<uint8_t>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (byte < 32 || byte > 126) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                out += escape;
            } else {
                out += c;
            }
        }
        return out + "\"";
    };
    // Collected in ascending order, so places[k] belongs to ran[k] without a lookup.
    std::vector<int64_t> ran;
    for (size_t p = 0; p < counts.size(); ++p) {
        if (counts[p] > 0) ran.push_back(static_cast<int64_t>(p));
    }
    const auto places = source.Locate(ran);
    std::string out = "{\"source\": " + quoted(source.name) +
                      ", \"steps\": " + std::to_string(steps) + ", \"positions\": [";
    for (size_t k = 0; k < ran.size(); ++k) {
        const char byte = static_cast<char>(program.Bytes()[ran[k]]);
        // The separator goes before each entry, so no comma follows the last one.
        out += k == 0 ? "\n" : ",\n";
        out += "  {\"position\": " + std::to_string(ran[k]) +
               ", \"line\": " + std::to_string(places[k].line) +
               ", \"column\": " + std::to_string(places[k].column) +
               ", \"character\": " + quoted(std::string_view(&byte, 1)) +
               ", \"count\": " + std::to_string(counts[static_cast<size_t>(ran[k])]) + "}";
    }
    out += ran.empty() ? "]}\n" : "\n]}\n";
    return out;
}

}  // namespace duostack
