#ifndef VARNPORT_BENCH_TABLE_H
#define VARNPORT_BENCH_TABLE_H

// The rows of the printed table: samples of the library and of the baseline,
// one per round, and what the library's figure is held to.

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Row
{
    std::string number;
    std::string measure;
    int decimals = 1;
    // Readable text of the target, and its test on the library's median and
    // the ratio library/baseline; empty text: no target.
    std::string target;
    std::function<bool(double library, double ratio)> met;
    std::vector<double> library;
    std::vector<double> baseline;
    // Set when the figure could not be measured in this run.
    std::string missing;
};

// Targets on the ratio library/baseline.
Row ratioAtLeast(std::string number, std::string measure, int decimals, double limit);
Row ratioAtMost(std::string number, std::string measure, int decimals, double limit);
// A target on the library's own median.
Row libraryBelow(std::string number, std::string measure, int decimals, double limit,
                 std::string unit);
Row untargeted(std::string number, std::string measure, int decimals);

// A Markdown table, readable as it stands in a terminal.
std::string formatTable(const std::deque<Row> &rows);

} // namespace bench

#endif
