// A console reporter that keeps the median (or the only run) of every case
// and, at the end, prints each case of one family against the same case of
// others: "stub/read/16" against "raw/read/16".
#ifndef ZELIOSTUB_BENCH_RATIO_H
#define ZELIOSTUB_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The family measured, and those it is compared with, by name prefix.
    RatioReporter(std::string measured, std::vector<std::string> against)
        : measured_(std::move(measured)), against_(std::move(against)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || run.run_type == Run::RT_Iteration) {
                times_[run.run_name.str()] = {run.GetAdjustedRealTime(), benchmark::GetTimeUnitString(run.time_unit)};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        // Each row in its benchmark's own unit.
        std::printf("\n%-28s %-10s %14s %14s %8s\n", "case", "against", measured_.c_str(), "other", "ratio");
        const std::string prefix = measured_ + "/";
        for (const auto &[name, time] : times_) {
            if (name.rfind(prefix, 0) != 0) {
                continue;
            }
            const std::string rest = name.substr(prefix.size());
            for (const std::string &other : against_) {
                const auto found = times_.find(other + "/" + rest);
                if (found != times_.end() && found->second.first > 0) {
                    std::printf("%-28s %-10s %11.1f %-2s %11.1f %-2s %8.3f\n", rest.c_str(), other.c_str(), time.first,
                                time.second, found->second.first, found->second.second,
                                time.first / found->second.first);
                }
            }
        }
    }

private:
    std::string measured_;
    std::vector<std::string> against_;
    std::map<std::string, std::pair<double, const char *>> times_; // time, its unit
};

// The main of every benchmark binary here.
inline int runWithRatios(int argc, char **argv, RatioReporter &reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}

#endif
