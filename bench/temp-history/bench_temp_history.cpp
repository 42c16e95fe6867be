// The pending list's cost for one request and its answer while W requests
// of other units wait unanswered in front of it (units that do not answer,
// within their minute): the request is added, its answer matched by unit
// and serial number, and the reply worker finds it in a pass and removes it.
// TTempHistory against a reference of a plain list searched from the front
// (a vector under a mutex, as the list was kept before it had an index).
#include "TempHistory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace {

const QDateTime T0(QDate(2024, 5, 6), QTime(10, 20, 30));
constexpr std::chrono::milliseconds Minute{60000};

TTempHistoryInfo Request(int unit, int serial) {
    TTempHistoryInfo e;
    e.EquipmentCode = QStringLiteral("UNIT%1").arg(unit);
    e.SerialId = serial;
    e.EquipmentName = QStringLiteral("Hall");
    e.OperateFlag = QStringLiteral("02");
    e.QueryTime = T0;
    return e;
}

// The list searched from the front: what each operation cost without the index.
class TScannedList {
public:
    void Add(TTempHistoryInfo e) {
        std::lock_guard guard(lock_);
        list_.push_back(std::make_unique<TTempHistoryInfo>(std::move(e)));
    }
    bool Answer(const QString &code, qint64 serial, const QString &body) {
        std::lock_guard guard(lock_);
        for (const auto &e : list_)
            if (e->EquipmentCode == code && e->SerialId == serial) {
                e->BodyValue = body;
                return true;
            }
        return false;
    }
    // One reply pass that handles every answered entry.
    int Pass(const QDateTime &now) {
        int handled = 0;
        std::size_t i = 0;
        for (;;) {
            const TTempHistoryInfo *entry = nullptr;
            TTempHistoryInfo copy;
            {
                std::lock_guard guard(lock_);
                for (; i < list_.size(); ++i) {
                    const TTempHistoryInfo &c = *list_[i];
                    if (!c.BodyValue.isEmpty() || !c.QueryTime.isValid() ||
                        c.QueryTime.msecsTo(now) >= Minute.count())
                        break;
                }
                if (i >= list_.size())
                    return handled;
                entry = list_[i].get();
                copy = *entry;
            }
            benchmark::DoNotOptimize(copy);
            ++handled;
            std::lock_guard guard(lock_);
            const auto it = std::find_if(list_.begin(), list_.end(),
                                         [entry](const auto &p) { return p.get() == entry; });
            if (it != list_.end()) {
                i = static_cast<std::size_t>(it - list_.begin());
                list_.erase(it);
            }
        }
    }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<TTempHistoryInfo>> list_;
};

int Pass(TTempHistory &history, const QDateTime &now) {
    int handled = 0;
    TTempHistory::TPosition from = 0;
    while (auto taken = history.Next(from, now, Minute)) {
        benchmark::DoNotOptimize(taken->entry);
        ++handled;
        history.Remove(taken->position);
        from = taken->position + 1;
    }
    return handled;
}

template <class List> void Relay(benchmark::State &state, List &list) {
    const int waiting = int(state.range(0));
    for (int i = 0; i < waiting; ++i)
        list.Add(Request(i, 1));
    const QDateTime now = T0.addSecs(3);
    const QString body = QStringLiteral("7E0301...7E");
    int serial = 1;
    for (auto _ : state) {
        // The unit after the waiting ones asks and is answered.
        serial = serial % 0x5FFF + 1;
        list.Add(Request(waiting + 1, serial));
        if constexpr (std::is_same_v<List, TTempHistory>) {
            list.Answer(QStringLiteral("UNIT%1").arg(waiting + 1), serial,
                        [&](TTempHistoryInfo &e) { e.BodyValue = body; });
            benchmark::DoNotOptimize(Pass(list, now));
        } else {
            list.Answer(QStringLiteral("UNIT%1").arg(waiting + 1), serial, body);
            benchmark::DoNotOptimize(list.Pass(now));
        }
    }
}

void BM_IndexedList(benchmark::State &state) {
    TTempHistory list;
    Relay(state, list);
}

void BM_ScannedList(benchmark::State &state) {
    TScannedList list;
    Relay(state, list);
}

BENCHMARK(BM_IndexedList)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ScannedList)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
