// The JSON text of log events as the event socket writes them, one writer
// appending a batch into one buffer as the web server does. The times are
// the local times the event stream stamps, a few events per millisecond.
#include "EventJson.h"
#include "QtBenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

namespace {

constexpr int Batch = 1000;

std::vector<TLogEvent> Events(const QString &text) {
    std::vector<TLogEvent> events;
    const QDateTime start = QDateTime::currentDateTime();
    for (int i = 0; i < Batch; ++i) {
        TLogEvent e = LogEvent(TLogKind::Heartbeat, TLogPane::Traffic,
                               text.arg(i, 5, 10, QLatin1Char('0')), 0x00FF80);
        e.time = start.addMSecs(i / 4);
        e.unit = QStringLiteral("UNIT%1").arg(i, 5, 10, QLatin1Char('0'));
        e.address = QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250);
        e.port = 10000 + i;
        events.push_back(std::move(e));
    }
    return events;
}

void Run(benchmark::State &state, const std::vector<TLogEvent> &events) {
    TEventJsonWriter writer;
    QByteArray out;
    for (auto _ : state) {
        out.resize(0); // its room is kept, as the web server keeps it
        for (const TLogEvent &e : events)
            writer.Append(out, e);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * qint64(events.size()));
    state.SetBytesProcessed(state.iterations() * out.size());
}

void BM_HeartbeatEvents(benchmark::State &state) {
    static const std::vector<TLogEvent> events = Events(QStringLiteral(
        "Heartbeat UNIT%1 station 01010101 equipment 02: 7E 01 01 01 01 01 02 01 80 00 7E"));
    Run(state, events);
}
BENCHMARK(BM_HeartbeatEvents)->Unit(benchmark::kMicrosecond);

void BM_OtherScriptEvents(benchmark::State &state) {
    static const std::vector<TLogEvent> events =
        Events(QStringLiteral("\u8bbe\u5907 UNIT%1 \u4e0a\u7ebf \"Tower\"\tTemp 25\u00b0C"));
    Run(state, events);
}
BENCHMARK(BM_OtherScriptEvents)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    return RunQtBenchmarks(argc, argv);
}
