// The log panes handed a batch of events: once painted, each pane holds the
// same text in the same colours, with the same selection, as after the same
// events shown one by one, however many times the batch empties the pane.
#include "MainF.h"
#include "PublicU.h"

#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct LogSwitchOn {
    bool was = ShowInfoHint;
    LogSwitchOn() { ShowInfoHint = true; }
    ~LogSwitchOn() { ShowInfoHint = was; }
};

const QDateTime kTime(QDate(2024, 5, 6), QTime(7, 8, 9));

TLogEvent Line(TLogPane pane, const QString &text, quint32 colour, int second = 0) {
    TLogEvent event = LogEvent(TLogKind::Note, pane, text, colour);
    event.time = kTime.addSecs(second);
    return event;
}

// `count` heartbeat-like entries of two lines each in the traffic pane.
std::vector<TLogEvent> Traffic(int count, const QString &tag) {
    std::vector<TLogEvent> events;
    for (int i = 0; i < count; ++i)
        events.push_back(
            Line(TLogPane::Traffic, tag + QString::number(i) + "\r7E01020304", clYellow, i % 3));
    return events;
}

// Entries filling exactly `blocks` blocks of the traffic pane.
std::vector<TLogEvent> Filler(int blocks) {
    std::vector<TLogEvent> events = Traffic(blocks / 2, "f");
    if (blocks % 2)
        events.push_back(Line(TLogPane::Traffic, "single", clYellow));
    return events;
}

std::vector<TLogEvent> Join(std::initializer_list<std::vector<TLogEvent>> parts) {
    std::vector<TLogEvent> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A pane as the operator sees it: each run of text with its colour, block by
// block, and the selection.
struct PaneView {
    QStringList runs;
    int blocks = 0;
    int anchor = 0;
    int position = 0;
    bool operator==(const PaneView &) const = default;
};

PaneView View(const QPlainTextEdit *pane) {
    PaneView view;
    for (QTextBlock block = pane->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it)
            view.runs << it.fragment().text() + " @" +
                             it.fragment().charFormat().foreground().color().name();
        view.runs << "|";
    }
    view.blocks = pane->document()->blockCount();
    view.anchor = pane->textCursor().anchor();
    view.position = pane->textCursor().position();
    return view;
}

void PrintTo(const PaneView &view, std::ostream *os) {
    *os << view.blocks << " blocks, selection " << view.anchor << ".." << view.position << ", "
        << view.runs.size()
        << " runs, last: " << view.runs.value(view.runs.size() - 2).toStdString();
}

// Selects the second entry's frame line in the traffic pane.
void SelectFrame(QPlainTextEdit *pane) {
    const QTextBlock block = pane->document()->findBlockByNumber(3);
    QTextCursor c(pane->document());
    c.setPosition(block.position());
    c.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
    pane->setTextCursor(c);
}

TEST(MainWindowLog, ABatchLeavesThePanesAsTheSameEventsOneByOne) {
    LogSwitchOn on;
    const QString breaks = QStringLiteral("a\r\nb\rc\r\r\nd\ne") + QChar::ParagraphSeparator + "f" +
                           QChar(0xFDD0) + "g" + QChar(0xFDD1) + "h" + QChar::LineSeparator + "i";
    struct Row {
        std::string name;
        std::vector<TLogEvent> before; // shown one by one in both windows first
        bool select;                   // the operator selects a frame before the batches
        std::vector<std::vector<TLogEvent>> batches;
    };
    std::vector<Row> rows = {
        {"no clear, both panes, own colours kept and counted",
         Traffic(5, "t"),
         false,
         {{Line(TLogPane::Events, "one", clWhite), Line(TLogPane::Traffic, "hb\rframe", clYellow),
           Line(TLogPane::Events, "error", clRed), Line(TLogPane::Events, "three", clWhite),
           Line(TLogPane::Events, "green", 0x00FF00), Line(TLogPane::Events, "<b>x</b>", clWhite),
           Line(TLogPane::Traffic, "next", clYellow, 1)}}},
        {"one clear inside the batch", Traffic(495, "b"), false, {Traffic(30, "n")}},
        {"the batch's first entry clears", Traffic(501, "b"), false, {Traffic(3, "n")}},
        {"several clears in one batch", {}, false, {Traffic(1300, "n")}},
        {"carriage returns and other block breaks",
         Traffic(490, "b"),
         false,
         {{Line(TLogPane::Traffic, breaks, clYellow), Line(TLogPane::Traffic, "x\r", clYellow),
           Line(TLogPane::Traffic, "\r\n", clWhite), Line(TLogPane::Traffic, breaks, clYellow),
           Line(TLogPane::Traffic, "y", clYellow)}}},
        {"a selection is kept", Traffic(10, "b"), true, {Traffic(20, "n")}},
        {"a selection goes with a clear", Traffic(495, "b"), true, {Traffic(20, "n")}},
        {"batch after batch, the colours carry on",
         Traffic(2, "b"),
         true,
         {Traffic(3, "n"), Join({Traffic(1, "m"), {Line(TLogPane::Traffic, "r", clRed)}}),
          Traffic(1000, "o"), Traffic(3, "p")}},
    };
    // Each way of breaking a line, counted to the block: the entry that
    // brings the pane to 1001 blocks has the next one clear it; one block
    // fewer and it does not.
    const QString texts[] = {QStringLiteral("a\r\nb"),
                             QStringLiteral("a\rb"),
                             QStringLiteral("a\r\r\nb"),
                             QStringLiteral("a\nb"),
                             QStringLiteral("x\r"),
                             QStringLiteral("\r\n"),
                             QStringLiteral("a\n\rb"),
                             QStringLiteral("a") + QChar::ParagraphSeparator + "b",
                             QStringLiteral("a") + QChar(0xFDD0) + "b",
                             QStringLiteral("a") + QChar(0xFDD1) + "b",
                             QStringLiteral("a") + QChar::LineSeparator + "b",
                             breaks};
    for (const QString &text : texts) {
        QString shown = text;
        shown.replace('\r', "\\r").replace('\n', "\\n");
        for (const int fill : {1001, 1000}) {
            // The real block count comes from the window showing it alone.
            TfrmMain probe({});
            probe.ShowEvent(Line(TLogPane::Traffic, text, clYellow));
            const int blocks = probe.mmoCommInfo2->document()->blockCount();
            rows.push_back({shown.toStdString() + " to " + std::to_string(fill) + " blocks",
                            Filler(fill - blocks),
                            false,
                            {{Line(TLogPane::Traffic, text, clYellow),
                              Line(TLogPane::Traffic, "after", clYellow)}}});
        }
    }
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TfrmMain oneByOne({});
        TfrmMain batched({});
        for (TfrmMain *w : {&oneByOne, &batched}) {
            for (const TLogEvent &e : row.before)
                w->ShowEvent(e);
            if (row.select)
                SelectFrame(w->mmoCommInfo2);
        }
        for (const auto &batch : row.batches) {
            for (const TLogEvent &e : batch)
                oneByOne.ShowEvent(e);
            batched.ShowEvents(batch);
            batched.PaintPanes();
            EXPECT_EQ(View(batched.mmoCommInfo1), View(oneByOne.mmoCommInfo1));
            EXPECT_EQ(View(batched.mmoCommInfo2), View(oneByOne.mmoCommInfo2));
        }
        // The next line, shown at once, takes the same colour in both.
        for (TfrmMain *w : {&oneByOne, &batched}) {
            w->ShowEvent(Line(TLogPane::Traffic, "last", clYellow));
            w->ShowEvent(Line(TLogPane::Events, "last", clWhite));
        }
        EXPECT_EQ(View(batched.mmoCommInfo1), View(oneByOne.mmoCommInfo1));
        EXPECT_EQ(View(batched.mmoCommInfo2), View(oneByOne.mmoCommInfo2));
    }
}

// A batch waits for the paint; after a quiet spell the paint comes at once.
// What the operator empties while lines wait goes with them.
TEST(MainWindowLog, ABatchAfterAQuietSpellIsShownAtOnceAndAnEmptyingTakesWhatWaits) {
    LogSwitchOn on;
    TfrmMain w({});
    const std::vector<TLogEvent> batch = Traffic(2, "q");
    w.ShowEvents(batch);
    EXPECT_TRUE(w.mmoCommInfo2->document()->isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.mmoCommInfo2->document()->isEmpty(); }));
    EXPECT_EQ(w.mmoCommInfo2->document()->blockCount(), 4);

    w.ShowEvents(Traffic(3, "gone"));
    w.PopupMenu1Popup(w.mmoCommInfo2);
    w.miCommClearInfoClick();
    w.ShowEvents(Traffic(1, "kept"));
    w.PaintPanes();
    EXPECT_TRUE(w.mmoCommInfo2->toPlainText().endsWith("->kept0\n7E01020304"));
    EXPECT_EQ(w.mmoCommInfo2->document()->blockCount(), 2);
}

} // namespace
