// What the benchmarks beside a peer share: each run's time per iteration
// kept beside the usual console lines, so main can print the ratio.
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

struct collecting_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;
        ConsoleReporter::ReportRuns(runs);
    }
};
