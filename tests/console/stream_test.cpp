// The event stream: each subscriber reads from its own bounded queue, so one
// that cannot keep up loses its own oldest events and nobody else's.
#include "CommInfoHintSink.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

bool WaitUntil(const std::function<bool()> &done) {
    return mmstest::PumpEventsUntil(done, 15s);
}

TEST(LogEventStream, ASlowSubscriberLosesItsOwnOldestEventsAndNothingElse) {
    TCommInfoHintSink sink;
    std::vector<QString> fast;
    QObject fastView;
    const auto fastSub =
        sink.Subscribe(&fastView, [&](const TLogEvent &e) { fast.push_back(e.text); });

    // The slow view's thread is not running yet: its queue can only fill.
    QThread slowThread;
    QObject slowView;
    slowView.moveToThread(&slowThread);
    std::vector<TLogEvent> slow;
    const auto slowSub = sink.Subscribe(
        &slowView, [&](const TLogEvent &e) { slow.push_back(e); }, 5);

    // The links post from their own thread and are never held up.
    TCommInfoHint hint = sink.CommInfoHint();
    std::thread links([&] {
        for (int i = 0; i < 100; ++i)
            hint(LogEvent(TLogKind::Heartbeat, TLogPane::Traffic, QString::number(i), clYellow));
    });
    links.join();
    sink.Flush();
    ASSERT_TRUE(WaitUntil([&] { return fast.size() == 100; }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(fast[i], QString::number(i));
    EXPECT_EQ(fastSub->Dropped(), 0u);
    EXPECT_EQ(slowSub->Dropped(), 95u);
    EXPECT_EQ(slowSub->Queued(), 5u);

    // Once it runs, the slow view is told what it lost, then gets the newest.
    slowThread.start();
    ASSERT_TRUE(WaitUntil([&] { return slowSub->Queued() == 0; }));
    slowThread.quit();
    slowThread.wait();
    ASSERT_EQ(slow.size(), 6u);
    EXPECT_EQ(slow[0].text, "95 log lines were dropped: the log could not keep up");
    EXPECT_EQ(slow[0].kind, TLogKind::Error);
    EXPECT_EQ(slow[0].colour, clRed);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(slow[i + 1].text, QString::number(95 + i));
        EXPECT_EQ(slow[i + 1].pane, TLogPane::Traffic);
        EXPECT_TRUE(slow[i + 1].time.isValid());
    }
    EXPECT_EQ(fast.size(), 100u); // the other view lost nothing meanwhile
}

// A batch view is handed each turn's events at once: the loss first, where
// it happened, then the newest it could keep, in order, in as many batches
// as turns it took.
TEST(LogEventStream, ABatchSubscriberGetsTheLossThenTheKeptEventsInOrder) {
    TCommInfoHintSink sink;
    QThread viewThread;
    QObject view;
    view.moveToThread(&viewThread);
    std::vector<std::vector<QString>> batches;
    const std::size_t capacity = TLogSubscription::MaxPerTurn + 50;
    const auto sub = sink.SubscribeBatches(
        &view,
        [&](std::span<const TLogEvent> batch) {
            batches.emplace_back();
            for (const TLogEvent &e : batch)
                batches.back().push_back(e.text);
        },
        capacity);
    const int posted = int(capacity) + 30;
    for (int i = 0; i < posted; ++i)
        sink.Post(LogEvent(TLogKind::Heartbeat, TLogPane::Traffic, QString::number(i), clYellow));
    sink.Flush();
    EXPECT_EQ(sub->Dropped(), 30u);
    viewThread.start();
    ASSERT_TRUE(WaitUntil([&] { return sub->Queued() == 0; }));
    viewThread.quit();
    viewThread.wait();
    std::vector<QString> seen;
    for (const auto &batch : batches) {
        EXPECT_FALSE(batch.empty());
        EXPECT_LE(batch.size(), TLogSubscription::MaxPerTurn + 1); // the loss rides along
        seen.insert(seen.end(), batch.begin(), batch.end());
    }
    EXPECT_GE(batches.size(), 2u);
    ASSERT_EQ(seen.size(), capacity + 1);
    EXPECT_EQ(seen[0], "30 log lines were dropped: the log could not keep up");
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], QString::number(29 + int(i)));
}

// A subscriber that asks for some kinds is handed those, in order, and the
// rest neither reach it nor fill its queue.
TEST(LogEventStream, ASubscriberOfSomeKindsQueuesOnlyThose) {
    TCommInfoHintSink sink;
    QObject view;
    std::vector<QString> seen;
    const auto sub = sink.Subscribe(
        &view, [&](const TLogEvent &e) { seen.push_back(e.text); }, 3, 0ms,
        LogKindBit(TLogKind::Report) | LogKindBit(TLogKind::Mail));
    const TLogKind kinds[] = {TLogKind::Heartbeat, TLogKind::Report, TLogKind::Note,
                              TLogKind::Mail,      TLogKind::Error,  TLogKind::Report};
    for (int round = 0; round < 50; ++round) // far more than the queue holds
        for (const TLogKind kind : kinds)
            if (kind != TLogKind::Report || round == 49)
                sink.Post(LogEvent(kind, TLogPane::Events, QString::number(int(kind)), clWhite));
    sink.Flush();
    ASSERT_TRUE(WaitUntil([&] { return sub->Queued() == 0; }));
    // 52 reports and mails went through a queue of 3: the oldest were lost, and
    // nothing else was queued.
    EXPECT_EQ(sub->Dropped(), 49u);
    const QString report = QString::number(int(TLogKind::Report));
    const QString mail = QString::number(int(TLogKind::Mail));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "49 log lines were dropped: the log could not keep up");
    EXPECT_EQ(seen[1], report);
    EXPECT_EQ(seen[2], mail);
    EXPECT_EQ(seen[3], report);
}

// Once direct delivery is on, the sink's own thread (the links) hands its
// events on at once while another thread's events queue: each thread's
// events still reach a view in the order they were made, and a gathering
// view gets them in a few batches rather than one wake-up per event.
TEST(LogEventStream, DirectAndQueuedEventsKeepEachThreadsOrderAndAGatheringViewBatches) {
    TCommInfoHintSink sink;
    sink.DeliverDirectly(true);
    std::vector<QString> seen;
    int batches = 0;
    bool inBatch = false;
    QObject view;
    const auto sub = sink.Subscribe(
        &view,
        [&](const TLogEvent &e) {
            seen.push_back(e.text);
            if (!inBatch) {
                inBatch = true;
                ++batches;
                QMetaObject::invokeMethod(
                    &view, [&] { inBatch = false; }, Qt::QueuedConnection);
            }
        },
        TCommInfoHintSink::MaxQueued, 30ms);
    TCommInfoHint hint = sink.CommInfoHint();
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i)
            hint(LogEvent(TLogKind::Report, TLogPane::Events, QStringLiteral("w%1").arg(i), clRed));
    });
    for (int i = 0; i < 200; ++i)
        hint(LogEvent(TLogKind::Heartbeat, TLogPane::Traffic, QStringLiteral("l%1").arg(i),
                      clYellow));
    worker.join();
    ASSERT_TRUE(WaitUntil([&] { return seen.size() == 400; }));
    int nextWorker = 0, nextLinks = 0;
    for (const QString &text : seen) {
        if (text.startsWith(u'w'))
            EXPECT_EQ(text, QStringLiteral("w%1").arg(nextWorker++));
        else
            EXPECT_EQ(text, QStringLiteral("l%1").arg(nextLinks++));
    }
    EXPECT_LE(batches, 10);
}

// Counts the calls posted to an object (each wake-up another thread asks of
// the object's thread).
class TPostCounter : public QObject {
public:
    std::atomic<int> posts{0};
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::MetaCall)
            ++posts;
        return false;
    }
};

// Under steady traffic a gathering view's thread keeps its own pace: the
// thread that makes events posts to it when traffic starts, not once per
// batch; every event still arrives, in order.
TEST(LogEventStream, AGatheringViewUnderSteadyTrafficIsNotWokenForEachBatch) {
    TCommInfoHintSink sink;
    sink.DeliverDirectly(true);
    QThread viewThread;
    QObject view;
    TPostCounter counter;
    view.installEventFilter(&counter);
    view.moveToThread(&viewThread);
    counter.moveToThread(&viewThread);
    std::mutex lock;
    std::vector<QString> seen;
    int batches = 0;
    const auto sub = sink.SubscribeBatches(
        &view,
        [&](std::span<const TLogEvent> batch) {
            std::lock_guard guard(lock);
            ++batches;
            for (const TLogEvent &e : batch)
                seen.push_back(e.text);
        },
        TCommInfoHintSink::MaxQueued, 10ms);
    viewThread.start();
    TCommInfoHint hint = sink.CommInfoHint();
    constexpr int Events = 200;
    for (int i = 0; i < Events; ++i) {
        hint(LogEvent(TLogKind::Heartbeat, TLogPane::Traffic, QString::number(i), clYellow));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard guard(lock);
        return seen.size() == Events;
    }));
    viewThread.quit();
    viewThread.wait();
    for (int i = 0; i < Events; ++i)
        EXPECT_EQ(seen[i], QString::number(i));
    // A post per batch would make them equal; a stall of the test thread
    // longer than the gathering time may start the traffic anew once.
    EXPECT_GE(batches, 8);
    EXPECT_LE(counter.posts.load(), 1 + batches / 4) << batches << " batches";
}

TEST(LogEventStream, APlainLineKeepsThePaneItsColourChose) {
    const struct {
        quint32 colour;
        TLogPane pane;
    } cases[] = {{clYellow, TLogPane::Traffic},
                 {clWhite, TLogPane::Events},
                 {clRed, TLogPane::Events},
                 {0x00FF00, TLogPane::Events}};
    for (const auto &c : cases) {
        TLogEvent seen;
        TCommInfoHint([&](const TLogEvent &e) { seen = e; })(QStringLiteral("x"), c.colour);
        EXPECT_EQ(seen.pane, c.pane) << c.colour;
        EXPECT_EQ(seen.kind, TLogKind::Note);
        EXPECT_EQ(seen.colour, c.colour);
    }
}

} // namespace
