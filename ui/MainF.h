// The operator's main window: two log panes (upper for events and errors,
// lower for equipment traffic), the status line with the connection counts,
// the Tools menu, the panes' context menu and the confirmed close.
#pragma once

#include "LogEvent.h"
#include "LogPanePlan.h"
#include "PublicU.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QMainWindow>
#include <QTextCharFormat>
#include <QTimer>

#include <array>
#include <functional>
#include <span>
#include <vector>

class QAction;
class QMenu;
class QPlainTextEdit;

class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    struct Hooks {
        // Runs once, when the window is first shown: creates the servers.
        // False ends the program (the hook has reported why).
        std::function<bool()> formShow;
        // Runs after the operator confirmed the exit: saves the counters and
        // releases the equipment server. False keeps the window open.
        std::function<bool()> confirmedClose;
        // The version the title shows (the SoftWareVerNumber setting); one
        // longer than four characters also offers the connection counts.
        QString SoftWareVerNumber;
    };

    // What the menus reach. The start-up code sets them; an entry whose hook
    // is missing does nothing (the resolver entry opens a plain window that
    // shows the packet text).
    struct MenuHooks {
        std::function<void()> OpenUserTable;
        std::function<void()> OpenParameterSet;
        std::function<void(const QString &frameText)> OpenResolver;
        std::function<int()> GetEquipmentConnectCount;
        std::function<int()> GetClientConnectCount;
        std::function<void()> ClearAnalysisAlertList;
    };
    MenuHooks menuHooks;

    explicit TfrmMain(Hooks hooks, QWidget *parent = nullptr);

    // Appends the event's line to the pane the event names, now (GUI thread).
    void ShowEvent(const TLogEvent &event);
    // The window's subscription to the event stream (GUI thread): the
    // batch's lines reach their panes when the panes are next painted, at
    // once after a quiet spell and at most every PaintIntervalMs under
    // traffic. A pane shows then what ShowEvent for each event would have
    // left in it, but lines an emptying of the pane would wipe before that
    // paint are never inserted.
    void ShowEvents(std::span<const TLogEvent> batch);
    // Inserts the lines waiting for the panes and paints them (what the
    // paint timer does).
    void PaintPanes();
    // A plain line, shown in the pane its colour has always chosen.
    void CommInfoHint(const QDateTime &time, const QString &text, quint32 colour);
    void OnUserConnectNumber(int count);
    void OnBoosterConnectNumber(int count);

    // The status line text (kept up to date even though the bar is hidden).
    QString StatusText() const { return statusText_; }
    QPlainTextEdit *mmoCommInfo1 = nullptr;
    QPlainTextEdit *mmoCommInfo2 = nullptr;
    QMenu *miTool = nullptr;
    QAction *miUserTable = nullptr;
    QAction *miParameterSet = nullptr;
    QAction *miConnectCount = nullptr;
    QAction *miClearAlarmList = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *miCommResolverPack = nullptr;
    QAction *miCommClearInfo = nullptr;

    // Prepares the context menu for the pane it opens on: "Agreements
    // Analyzing" for a selection that starts with "7E" and has at least 34
    // characters, "Clear Information" when the pane holds any text.
    void PopupMenu1Popup(QPlainTextEdit *pane);
    // The selected text of the pane, trimmed, to the resolver.
    void miCommResolverPackClick();
    void miCommClearInfoClick();
    // The connection count message (the text and the box).
    QString ConnectCountText() const;
    void miConnectCountClick();

    // Window and menu captions shown to the operator.
    void MainWindowTextDisplay();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    Hooks hooks_;
    bool shown_ = false;
    bool closing_ = false;
    QString statusText_;
    // The pane the context menu was last prepared for.
    QPlainTextEdit *popupPane_ = nullptr;
    // A line waiting for its pane, in the colour it will be painted in.
    struct TWaitingLine {
        QDateTime time;
        QString text;
        quint32 shown = 0;
    };
    // One log pane's lines on their way in.
    struct TPaneLog {
        // Entries shown since the pane was last emptied.
        int entries = 0;
        // Set while lines (or an emptying) wait: the plan then holds the
        // pane's state once they are in.
        bool waiting = false;
        TLogPanePlan plan{TLogPaneState{}};
        bool clear = false; // the pane is emptied before the waiting lines
        std::vector<TWaitingLine> lines;
    };
    // Plans the event into its pane's waiting lines; false when the log is off.
    bool Take(const TLogEvent &event);
    // Inserts the pane's waiting lines (emptying it first if planned).
    void InsertWaiting(int index);
    // Stops painting the pane until the paint timer runs.
    void HoldPaint(QPlainTextEdit *pane);
    void StartPaintTimer();
    QPlainTextEdit *Pane(int index) const { return index == 0 ? mmoCommInfo1 : mmoCommInfo2; }

    std::array<TPaneLog, 2> logs_;
    // The text format of each colour the panes have painted in.
    QHash<quint32, QTextCharFormat> formats_;
    // Lines come hundreds a second under traffic: their time is formatted
    // once per second.
    TDateTimeTextCache stamps_;
    // Re-enables painting of the panes after a burst of lines.
    QTimer paintTimer_;
    QElapsedTimer sincePaint_; // since the panes were last painted
    static constexpr int PaintIntervalMs = 500;
};
