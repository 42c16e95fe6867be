// The pending list on its own: an answer finds its request by unit and
// serial number among many, and the reply worker takes entries in list
// order, passing over requests still within their time.
#include "TempHistory.h"

#include <gtest/gtest.h>

namespace {

const QDateTime T0(QDate(2024, 5, 6), QTime(10, 20, 30));
constexpr std::chrono::milliseconds Minute{60000};

TTempHistoryInfo Pending(const QString &code, qint64 serial, const QString &name = {}) {
    TTempHistoryInfo e;
    e.EquipmentCode = code;
    e.SerialId = serial;
    e.EquipmentName = name;
    e.OperateFlag = QStringLiteral("02");
    e.QueryTime = T0;
    return e;
}

TEST(TempHistory, AnswerFindsItsRequestByUnitAndSerialAmongMany) {
    TTempHistory history;
    for (int unit = 0; unit < 20; ++unit)
        for (int serial = 1; serial <= 100; ++serial)
            history.Add(Pending(QStringLiteral("U%1").arg(unit), serial));
    // The same serial number of the same unit again: the older one is answered.
    history.Add(Pending("U7", 55, "second"));

    struct Case {
        QString code;
        qint64 serial;
        bool found;
    } cases[] = {{"U7", 55, true},
                 {"U19", 100, true},
                 {"U7", 101, false},
                 {"U70", 55, false},
                 {"U", 755, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code.toStdString() + " " + std::to_string(c.serial));
        EXPECT_EQ(
            history.Answer(c.code, c.serial, [&](TTempHistoryInfo &e) { e.BodyValue = c.code; }),
            c.found);
    }
    int answered = 0;
    for (const TTempHistoryInfo &e : history.Entries()) {
        if (e.BodyValue.isEmpty())
            continue;
        ++answered;
        EXPECT_EQ(e.BodyValue, e.EquipmentCode);
        EXPECT_TRUE(e.EquipmentName.isEmpty()) << "the second request of U7 55 was answered";
    }
    EXPECT_EQ(answered, 2);

    // Once the first is removed, its namesake is the one answered next.
    const auto first = history.Next(0, T0, Minute);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->entry.EquipmentCode, "U7");
    history.Remove(first->position);
    EXPECT_TRUE(history.Answer("U7", 55, [](TTempHistoryInfo &e) { e.BodyValue = "again"; }));
    EXPECT_EQ(history.Entries().back().BodyValue, "again");
    EXPECT_EQ(history.Size(), 2000u);
}

TEST(TempHistory, TakenInListOrderAndExpiredAfterOneMinute) {
    TTempHistory history;
    history.Add(Pending("A", 1)); // waits
    history.Add(Pending("A", 2));
    history.Add(Pending("A", 3));
    TTempHistoryInfo report = Pending("A", 0x8001);
    report.QueryTime = QDateTime(); // never sent: counts as sent long ago
    report.BodyValue = "report";
    report.OperateFlag = "01";
    history.Add(report);
    ASSERT_TRUE(history.Answer("A", 3, [](TTempHistoryInfo &e) { e.BodyValue = "3"; }));

    const auto taken = [&](const QDateTime &now) {
        QStringList out;
        for (auto t = history.Next(0, now, Minute); t;
             t = history.Next(t->position + 1, now, Minute))
            out << QString::number(t->entry.SerialId) + (t->answered ? "" : " expired");
        return out;
    };
    EXPECT_EQ(taken(T0.addMSecs(59999)), (QStringList{"3", "32769"}));
    EXPECT_EQ(taken(T0.addSecs(60)), (QStringList{"1 expired", "2 expired", "3", "32769"}));

    const auto t = history.Next(0, T0.addSecs(60), Minute);
    history.Remove(t->position);
    history.Remove(t->position); // gone already: nothing
    EXPECT_EQ(history.Size(), 3u);
    EXPECT_FALSE(history.Answer("A", 1, [](TTempHistoryInfo &) {}));
}

} // namespace
