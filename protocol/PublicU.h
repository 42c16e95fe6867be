// What every part of the server shares: the log colours, the connection
// count callbacks, the log switch, the request serial counters and the
// server's date-time text.
//
// Threading contract: the locale formats are written during start-up, before
// any server or worker thread exists, and only read afterwards. The request
// serial counters are guarded by the equipment link's queue lock, and
// ShowInfoHint is atomic because the settings window may switch it while
// workers log. The settings the server runs with are objects handed to who
// needs them (see the start-up configuration), not globals.
#pragma once

#include "LogEvent.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// Log colours, blue-green-red byte order as the operator console expects.
constexpr quint32 clWhite = 0xFFFFFF;  // ordinary events, upper pane
constexpr quint32 clRed = 0x0000FF;    // errors and lost connections, upper pane
constexpr quint32 clYellow = 0x00FFFF; // equipment traffic and client replies, lower pane
constexpr quint32 clBlue = 0xFF0000;

// Connection count callbacks of the client and equipment servers.
using TUserConnectNumber = std::function<void(int count)>;
using TBoosterConnectNumber = std::function<void(int count)>;

// The log switch: while off, the views show no log lines.
extern std::atomic<bool> ShowInfoHint;

// Locale: sysShortDate is the date part of every date-time text the server
// writes; the time part is always "HH:mm:ss".
extern QString sysShortDate;
extern QString sysLongDate;
extern QString sysTimeFormat;

// sysShortDate + " HH:mm:ss" of the given time (the server's date-time text).
QString DateTimeText(const QDateTime &t);
// The current local time as that text.
QString NowText();

// DateTimeText of times that mostly fall within the second of the one
// before (log lines under traffic): formatted once per second. Not shared
// between threads.
class TDateTimeTextCache {
public:
    const QString &Text(const QDateTime &t);

private:
    qint64 second_ = -1;
    QString format_; // sysShortDate when text_ was made
    QString text_;
};
// Parses a text written by DateTimeText back; invalid QDateTime when it does not fit.
QDateTime ParseDateTimeText(const QString &text);
// The current local time cut to the whole second, as written and read back.
QDateTime NowToSecond();
