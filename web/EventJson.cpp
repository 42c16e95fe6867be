#include "EventJson.h"

#include "FleetModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

} // namespace

void AppendJsonString(QByteArray &out, QStringView s) {
    static constexpr char Hex[] = "0123456789abcdef";
    // The text is encoded whole (Qt's encoder is fast on ASCII, nearly all
    // of what the stream carries), then copied in runs between the bytes
    // JSON requires escaped: those are ASCII, never part of a multi-byte
    // sequence. Blocks of 16 bytes with none of them are passed at once.
    const QByteArray utf8 = s.toUtf8();
    const char *const bytes = utf8.constData();
    const qsizetype size = utf8.size();
    const auto special = [](char b) {
        return static_cast<unsigned char>(b) < 0x20 || b == '"' || b == '\\';
    };
    out += '"';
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
    out.append(bytes + runStart, size - runStart);
    out += '"';
}

void TEventJsonWriter::AppendTime(QByteArray &out, const QDateTime &t) {
    if (!t.isValid()) {
        out += "\"\"";
        return;
    }
    const qint64 ms = t.toMSecsSinceEpoch();
    const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    if (second != second_ || t.timeSpec() != spec_ || t.offsetFromUtc() != offset_) {
        secondText_ = t.addMSecs(second * 1000 - ms).toString(Qt::ISODate).toLatin1();
        second_ = second;
        spec_ = t.timeSpec();
        offset_ = t.offsetFromUtc();
    }
    // "yyyy-MM-ddTHH:mm:ss" then the milliseconds, then any zone suffix.
    constexpr qsizetype SecondsEnd = 19;
    if (secondText_.size() < SecondsEnd || secondText_[SecondsEnd - 3] != ':') {
        out += '"' + t.toString(Qt::ISODateWithMs).toLatin1() + '"';
        return;
    }
    const int milli = int(ms - second * 1000);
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
        out += QByteArray::number(e.port);
    }
    if (!e.user.isEmpty()) {
        AppendKey(out, "user");
        AppendJsonString(out, e.user);
    }
    // A unit's report carries its alarm parameters' states decoded, for the
    // alarms page (the fleet model decodes them the same way).
    if (e.kind == TLogKind::Report && !e.frame.isEmpty()) {
        QJsonArray alarms;
        for (const TFleetAlarm &a : TFleetModel::AlarmsOf(e))
            alarms.append(QJsonObject{{QStringLiteral("param"), a.ParamCode},
                                      {QStringLiteral("parameter"), a.Parameter},
                                      {QStringLiteral("state"), a.State}});
        if (!alarms.isEmpty()) {
            AppendKey(out, "alarms");
            out += QJsonDocument(alarms).toJson(QJsonDocument::Compact);
        }
    }
    out += '}';
}

QByteArray EventJson(const TLogEvent &e) {
    QByteArray out;
    TEventJsonWriter().Append(out, e);
    return out;
}
