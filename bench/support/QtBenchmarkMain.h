// main() of a Google Benchmark program whose code needs a Qt application
// object (threads with event loops, queued calls, timers).
#pragma once

#include <QCoreApplication>

#include <benchmark/benchmark.h>

inline int RunQtBenchmarks(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
