/*
 * Builds benchmark rows and renders them as a Markdown table. A builder with a target stores it
 * twice, as display text and as a predicate, and leaves the sample vectors empty, to be filled
 * before formatTable runs. The predicate gets unrounded figures, so a verdict can differ from what
 * the rounded cells suggest.
 */
#include "bench_table.h"

#include "bench_support.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace bench {

namespace {

std::string fixed(double value, int decimals)
{
    if (std::isnan(value))
        return "—";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string percent(const std::vector<double> &samples)
{
    // A single sample would show a spread of 0, as if rounds had agreed. Samples 9, 10 and 12 give
    // (12 - 9) / 10, shown as 30.0 %.
    if (samples.size() < 2)
        return "—";
    return fixed(100.0 * relativeSpread(samples), 1) + " %";
}

std::string limitText(double limit)
{
    return fixed(limit, 2);
}

} // namespace

Row ratioAtLeast(std::string number, std::string measure, int decimals, double limit)
{
    Row row{std::move(number), std::move(measure), decimals, "ratio ≥ " + limitText(limit),
            [limit](double, double ratio) { return ratio >= limit; }, {}, {}, {}};
    return row;
}

Row ratioAtMost(std::string number, std::string measure, int decimals, double limit)
{
    Row row{std::move(number), std::move(measure), decimals, "ratio ≤ " + limitText(limit),
            [limit](double, double ratio) { return ratio <= limit; }, {}, {}, {}};
    return row;
}

Row libraryBelow(std::string number, std::string measure, int decimals, double limit,
                 std::string unit)
{
    // The test ignores the ratio, so it can pass without baseline samples.
    Row row{std::move(number), std::move(measure), decimals,
            "< " + fixed(limit, 0) + " " + unit,
            [limit](double library, double) { return library < limit; }, {}, {}, {}};
    return row;
}

Row untargeted(std::string number, std::string measure, int decimals)
{
    return Row{std::move(number), std::move(measure), decimals, {}, {}, {}, {}, {}};
}

std::string formatTable(const std::deque<Row> &rows)
{
    std::ostringstream out;
    out << "| row | measure | library | spread | baseline | spread | library/baseline | target "
           "| met |\n"
        << "|---|---|--:|--:|--:|--:|--:|---|---|\n";
    for (const Row &row : rows) {
        out << "| " << row.number << " | " << row.measure << " | ";
        if (!row.missing.empty()) {
            out << row.missing << " | | | | | " << row.target << " | no |\n";
            continue;
        }
        const double library = median(row.library);
        const double baseline = median(row.baseline);
        // Paired by round, so what drifts over the run cancels out.
        std::vector<double> ratios;
        for (std::size_t i = 0; i < row.library.size() && i < row.baseline.size(); ++i) {
            // Rounds with a zero baseline are dropped. If no pair remains, the ratio is NaN: its
            // cell shows a dash and both ratio targets fail, since comparisons with NaN are false.
            if (row.baseline[i] != 0)
                ratios.push_back(row.library[i] / row.baseline[i]);
        }
        // Not the ratio of the medians: library 10, 30, 20 over baseline 10, 10, 20 gives 1, 3, 1,
        // hence 1.00 rather than 20 / 10.
        const double ratio = median(ratios);
        out << fixed(library, row.decimals) << " | " << percent(row.library) << " | "
            << fixed(baseline, row.decimals) << " | " << percent(row.baseline) << " | "
            << fixed(ratio, 2) << " | " << row.target << " | ";
        // An untargeted row has an empty predicate, and calling that would throw.
        if (row.target.empty())
            out << "|\n";
        else
            out << (row.met(library, ratio) ? "yes" : "**no**") << " |\n";
    }
    return out.str();
}

} // namespace bench
