#pragma once

// What the benchmark programs share: their main, with Qt's application
// object made first (the storage and the writer post to its event loop),
// the quantile of a set of measurements, and a work folder for the
// database alone.

#include "workfolder.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace zelto::bench {

// Google Benchmark's main: the benchmarks registered statically, and those
// `registerMore` registers, run as the arguments say; 1 for an argument it
// does not know.
inline int runWithQt(int argc, char **argv, const std::function<void()> &registerMore = {})
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (registerMore)
        registerMore();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The q-quantile (0 to 1) of `values`, the nearest rank below; 0 for none.
inline double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0.0;
    const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// A work folder with the database alone: no pictures, no report.
inline test::WorkFolder::Options databaseOnly()
{
    test::WorkFolder::Options options;
    options.pictures = false;
    options.report = false;
    return options;
}

} // namespace zelto::bench
