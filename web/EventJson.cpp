#include "EventJson.h"

#include "FleetModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <charconv>

namespace {

QLatin1StringView KindName(TLogKind kind) {
    switch (kind) {
    case TLogKind::Note:
        return QLatin1StringView("note");
    case TLogKind::Heartbeat:
        return QLatin1StringView("heartbeat");
    case TLogKind::Reply:
        return QLatin1StringView("reply");
    case TLogKind::Report:
        return QLatin1StringView("report");
    case TLogKind::Request:
        return QLatin1StringView("request");
    case TLogKind::Connect:
        return QLatin1StringView("connect");
    case TLogKind::Disconnect:
        return QLatin1StringView("disconnect");
    case TLogKind::Error:
        return QLatin1StringView("error");
    case TLogKind::Save:
        return QLatin1StringView("save");
    case TLogKind::Mail:
        return QLatin1StringView("mail");
    }
    return QLatin1StringView("note");
}

// The window's colours are blue-green-red; the browser's are #rrggbb.
void AppendCssColour(QByteArray &out, quint32 bgr) {
    static constexpr char Hex[] = "0123456789abcdef";
    const quint32 rgb = ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
    out += "\"#";
    for (int shift = 20; shift >= 0; shift -= 4)
        out += Hex[(rgb >> shift) & 0xF];
    out += '"';
}

// `"key":` for a key that needs no escaping.
void AppendKey(QByteArray &out, const char *key) {
    out += ",\"";
    out += key;
    out += "\":";
}

bool NeedsEscape(char16_t c) {
    return c < 0x20 || c == u'"' || c == u'\\';
}

// Appends the escape of an ASCII character JSON requires escaped.
void AppendEscape(QByteArray &out, char c) {
    static constexpr char Hex[] = "0123456789abcdef";
    switch (c) {
    case '"':
        out += "\\\"";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    default:
        out += "\\u00";
        out += Hex[(c >> 4) & 0xF];
        out += Hex[c & 0xF];
    }
}

// Appends the UTF-8 of `s`, escaped, without the quotes. The text is encoded
// whole, then copied in runs between the bytes JSON requires escaped: those
// are ASCII, never part of a multi-byte sequence. Blocks of 16 bytes with
// none of them are passed at once.
void AppendEscapedUtf8(QByteArray &out, QStringView s) {
    const QByteArray utf8 = s.toUtf8();
    const char *const bytes = utf8.constData();
    const qsizetype size = utf8.size();
    const auto special = [](char b) { return NeedsEscape(static_cast<unsigned char>(b)); };
    qsizetype runStart = 0;
    qsizetype i = 0;
    while (i < size) {
        constexpr qsizetype Block = 16;
        if (size - i >= Block) {
            bool any = false;
            for (qsizetype k = 0; k < Block; ++k)
                any |= special(bytes[i + k]);
            if (!any) {
                i += Block;
                continue;
            }
        }
        const char c = bytes[i];
        if (!special(c)) {
            ++i;
            continue;
        }
        out.append(bytes + runStart, i - runStart);
        runStart = ++i;
        AppendEscape(out, c);
    }
    out.append(bytes + runStart, size - runStart);
}

// Printable ASCII: JSON escapes only '"' and '\\' of it, and a document
// the same way as AppendJsonString.
bool IsPrintableAscii(const QString &s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u' ' && c < u'\x7F'; });
}

} // namespace

// [{"param":..,"parameter":..,"state":..}, ...] as a compact document
// writes it (its keys sorted). Written straight into bytes when every text is
// printable ASCII, as dictionary names and states are; otherwise by a
// document, whose escapes of other text are its own.
void AppendAlarms(QByteArray &out, const std::vector<TFleetAlarm> &alarms) {
    const bool plain = std::all_of(alarms.begin(), alarms.end(), [](const TFleetAlarm &a) {
        return IsPrintableAscii(a.ParamCode) && IsPrintableAscii(a.Parameter) &&
               IsPrintableAscii(a.State);
    });
    if (!plain) {
        QJsonArray array;
        for (const TFleetAlarm &a : alarms)
            array.append(QJsonObject{{QStringLiteral("param"), a.ParamCode},
                                     {QStringLiteral("parameter"), a.Parameter},
                                     {QStringLiteral("state"), a.State}});
        out += QJsonDocument(array).toJson(QJsonDocument::Compact);
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < alarms.size(); ++i) {
        const TFleetAlarm &a = alarms[i];
        out += i ? ",{\"param\":" : "{\"param\":";
        AppendJsonString(out, a.ParamCode);
        out += ",\"parameter\":";
        AppendJsonString(out, a.Parameter);
        out += ",\"state\":";
        AppendJsonString(out, a.State);
        out += '}';
    }
    out += ']';
}

void AppendJsonString(QByteArray &out, QStringView s) {
    // Nearly all the stream carries is ASCII: it is narrowed straight from
    // the text into the message, a stack buffer at a time, with no UTF-8
    // copy of the text. From the first character beyond ASCII on (never
    // the second half of a pair) the rest goes through the UTF-8 encoder.
    out += '"';
    const char16_t *const chars = s.utf16();
    const qsizetype size = s.size();
    qsizetype i = 0;
    while (i < size) {
        char buffer[256];
        int n = 0;
        while (i < size && n < int(sizeof buffer) && chars[i] < 0x80 && !NeedsEscape(chars[i]))
            buffer[n++] = char(chars[i++]);
        out.append(buffer, n);
        if (i == size || n == int(sizeof buffer))
            continue;
        if (chars[i] >= 0x80) {
            AppendEscapedUtf8(out, s.sliced(i));
            break;
        }
        AppendEscape(out, char(chars[i++]));
    }
    out += '"';
}

void TEventJsonWriter::AppendTime(QByteArray &out, const QDateTime &t) {
    if (!t.isValid()) {
        out += "\"\"";
        return;
    }
    const Qt::TimeSpec spec = t.timeSpec();
    if (spec == Qt::TimeZone) {
        // Its offset needs the zone's rules for every time: written whole.
        out += '"' + t.toString(Qt::ISODateWithMs).toLatin1() + '"';
        return;
    }
    // The text is the time's own date and time of day, then "Z" or a fixed
    // offset. Those are read as the time keeps them: a local time's instant
    // or offset, asked for, would cost a time zone lookup per event.
    const QDate date = t.date();
    const int msOfDay = t.time().msecsSinceStartOfDay();
    const qint64 second = date.toJulianDay() * 86400 + msOfDay / 1000;
    const int offset = spec == Qt::OffsetFromUTC ? t.offsetFromUtc() : 0;
    if (second != second_ || spec != spec_ || offset != offset_) {
        secondText_ = t.toString(Qt::ISODate).toLatin1(); // without milliseconds
        second_ = second;
        spec_ = spec;
        offset_ = offset;
    }
    // "yyyy-MM-ddTHH:mm:ss" then the milliseconds, then any zone suffix.
    constexpr qsizetype SecondsEnd = 19;
    if (secondText_.size() < SecondsEnd || secondText_[SecondsEnd - 3] != ':') {
        out += '"' + t.toString(Qt::ISODateWithMs).toLatin1() + '"';
        return;
    }
    const int milli = msOfDay % 1000;
    out += '"';
    out += QByteArrayView(secondText_).first(SecondsEnd);
    out += '.';
    out += char('0' + milli / 100);
    out += char('0' + milli / 10 % 10);
    out += char('0' + milli % 10);
    out += QByteArrayView(secondText_).sliced(SecondsEnd);
    out += '"';
}

void TEventJsonWriter::Append(QByteArray &out, const TLogEvent &e) {
    out += "{\"kind\":\"";
    out += KindName(e.kind);
    out += e.pane == TLogPane::Traffic ? "\",\"pane\":\"traffic\"" : "\",\"pane\":\"events\"";
    AppendKey(out, "text");
    AppendJsonString(out, e.text);
    AppendKey(out, "colour");
    AppendCssColour(out, e.colour);
    AppendKey(out, "time");
    AppendTime(out, e.time);
    if (!e.unit.isEmpty()) {
        AppendKey(out, "unit");
        AppendJsonString(out, e.unit);
    }
    if (!e.address.isEmpty()) {
        AppendKey(out, "address");
        AppendJsonString(out, e.address);
        AppendKey(out, "port");
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, e.port).ptr;
        out.append(digits, end - digits);
    }
    if (!e.user.isEmpty()) {
        AppendKey(out, "user");
        AppendJsonString(out, e.user);
    }
    // A unit's report carries its alarm parameters' states decoded, for the
    // alarms page (the fleet model decodes them the same way).
    if (e.kind == TLogKind::Report && !e.frame.isEmpty()) {
        const std::vector<TFleetAlarm> alarms = TFleetModel::AlarmsOf(e);
        if (!alarms.empty()) {
            AppendKey(out, "alarms");
            AppendAlarms(out, alarms);
        }
    }
    out += '}';
}

QByteArray EventJson(const TLogEvent &e) {
    QByteArray out;
    TEventJsonWriter().Append(out, e);
    return out;
}
