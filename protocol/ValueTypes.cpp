#include "ValueTypes.h"

#include "ConvertError.h"
#include "FrameCodec.h"
#include "HexText.h"
#include "ParamDictionary.h"
#include "ValueConversion.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <iterator>

namespace {

// Text type: one character per byte, at most 51 of them.
QString DecodeText(QStringView raw) {
    QString out;
    qsizetype begin = 0;
    qsizetype end = raw.size();
    while (begin < end) {
        const qsizetype n = std::min<qsizetype>(2, end - begin);
        out += QChar(static_cast<char16_t>(HexToInt(raw.sliced(begin, n))));
        // Only the next 100 characters are carried on.
        begin += n;
        end = std::min(end, begin + 100);
        while (begin < end && IsBlank(raw[begin]))
            ++begin;
        while (end > begin && IsBlank(raw[end - 1]))
            --end;
    }
    return TrimBlanks(out).toString();
}

QString DecodeDateTime(QStringView raw) {
    const QString date = StrConversionDate(CopyText(raw, 1, 8).toString());
    return Concat(
        {date, u" ", CopyText(raw, 9, 2), u":", CopyText(raw, 11, 2), u":", CopyText(raw, 13, 2)});
}

QString DecodeIpAddress(QStringView raw) {
    QString out;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            out += QLatin1Char('.');
        out += QString::number(HexToInt(CopyText(raw, 1 + 2 * i, 2)));
    }
    return out;
}

QString DecodeMacAddress(QStringView raw) {
    QString out;
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            out += QLatin1Char(':');
        out += CopyText(raw, 1 + 2 * i, 2);
    }
    return out;
}

QString EncodeText(QString text, int digits) {
    if (text == QLatin1String("NULL"))
        text.clear();
    QString hex;
    hex.reserve(digits + 4);
    for (qsizetype i = 0; i < text.size() && hex.size() < digits; ++i)
        hex += IntToHexText(text[i].unicode(), 2);
    hex += QString(128, QLatin1Char('0'));
    return hex.left(digits);
}

QString EncodeDateTime(QStringView text) {
    return Concat({CopyText(text, 1, 4), CopyText(text, 6, 2), CopyText(text, 9, 2),
                   CopyText(text, 12, 2), CopyText(text, 15, 2), CopyText(text, 18, 2)});
}

QString EncodeIpAddress(const QString &text) {
    const QString withEnd = text + QLatin1Char('.');
    QStringView working(withEnd);
    QString out;
    for (qsizetype dot = working.indexOf(u'.'); dot >= 0; dot = working.indexOf(u'.')) {
        out += IntToHexText(DecimalToInt(working.first(dot)), 2);
        working = TrimBlanks(CopyText(working, dot + 2, 15));
    }
    return out;
}

QString EncodeMacAddress(const QString &text) {
    const QString withEnd = text + QLatin1Char(':');
    QStringView working(withEnd);
    QString out;
    for (qsizetype colon = working.indexOf(u':'); colon >= 0; colon = working.indexOf(u':')) {
        out += working.first(colon);
        working = TrimBlanks(working.sliced(colon + 1));
    }
    return out;
}

// The rules of the table's rows.

QString DecodeState(const TValueType &type, const QString &, QStringView raw) {
    return QString::fromLatin1(raw == u"00" ? type.Zero : type.Other);
}

QString EncodeState(const TValueType &type, const QString &, const QString &text, int len) {
    return IntToHexText(text == QLatin1String(type.EncodesZero) ? 0 : 1, 2 * len);
}

QString DecodeRunState(const TValueType &, const QString &, QStringView raw) {
    return raw == u"00"   ? QStringLiteral("Active")
           : raw == u"01" ? QStringLiteral("Sleep")
                          : QStringLiteral("OFF");
}

QString EncodeRunState(const TValueType &, const QString &, const QString &text, int len) {
    return IntToHexText(text == QLatin1String("Active")  ? 0
                        : text == QLatin1String("Sleep") ? 1
                                                         : 2,
                        2 * len);
}

// Hex digits sent low byte first, shown high byte first without leading zeros.
QString DecodeReversedHex(const TValueType &, const QString &, QStringView raw) {
    return HexDelLeft0(ReverseHexBytes(raw));
}

QString EncodeReversedHex(const TValueType &, const QString &, const QString &text, int len) {
    return ReverseHexBytes((QString(15, QLatin1Char('0')) + text).right(2 * len));
}

// An integer sent low byte first, read as T: the bits above T's width are
// dropped and T's sign is kept.
template <typename T> QString DecodeInteger(const TValueType &, const QString &, QStringView raw) {
    return QString::number(static_cast<T>(HexToInt(ReverseHexBytes(raw))));
}

// A decimal integer written low byte first in the row's width.
QString EncodeInteger(const TValueType &type, const QString &, const QString &text, int len) {
    return ReverseHexBytes(IntToHexText(DecimalToInt(text), 2 * len).right(2 * type.Bytes));
}

QString DecodeTextRule(const TValueType &, const QString &, QStringView raw) {
    return DecodeText(raw);
}

QString EncodeTextRule(const TValueType &, const QString &, const QString &text, int len) {
    return EncodeText(text, 2 * len);
}

QString DecodeDateTimeRule(const TValueType &, const QString &, QStringView raw) {
    return DecodeDateTime(raw);
}

QString EncodeDateTimeRule(const TValueType &, const QString &, const QString &text, int) {
    return EncodeDateTime(text);
}

QString DecodeIpRule(const TValueType &, const QString &, QStringView raw) {
    return DecodeIpAddress(raw);
}

QString EncodeIpRule(const TValueType &, const QString &, const QString &text, int) {
    return EncodeIpAddress(text);
}

QString DecodeMacRule(const TValueType &, const QString &, QStringView raw) {
    return DecodeMacAddress(raw);
}

QString EncodeMacRule(const TValueType &, const QString &, const QString &text, int) {
    return EncodeMacAddress(text);
}

QString DecodeEquipmentType(const TValueType &, const QString &, QStringView raw) {
    return EquipmentTypeToName(HexToInt(raw));
}

QString EncodeEquipmentType(const TValueType &, const QString &, const QString &text, int) {
    return IntToHexText(NameToEquipmentType(text), 2);
}

QString DecodeEnumeration(const TValueType &, const QString &Code, QStringView raw) {
    return CodeToParamName(Code, HexToInt(raw));
}

QString EncodeEnumeration(const TValueType &, const QString &Code, const QString &text, int) {
    return IntToHexText(ParamNameToCode(Code, text), 2);
}

QString DecodeFloat(const TValueType &, const QString &, QStringView raw) {
    return HexToFloat(ReverseHexBytes(raw), 2);
}

QString EncodeFloat(const TValueType &, const QString &, const QString &text, int len) {
    const double number = TextToFloat(text);
    if (std::fabs(number) > FLT_MAX)
        throw ConvertError(QStringLiteral("'%1' is out of range for a float").arg(text));
    return ReverseHexBytes(FloatToHex(static_cast<float>(number), len));
}

using enum TValueUse;

// A two-valued state of one byte.
constexpr TValueType State(int code, const char *zero, const char *other, const char *encodesZero) {
    return {.First = code,
            .Last = code,
            .Bytes = 1,
            .Decode = DecodeState,
            .Encode = EncodeState,
            .Hint = "uint1",
            .Zero = zero,
            .Other = other,
            .EncodesZero = encodesZero};
}

constexpr const char *kChannelHint = "uint2 0～65535  17:Work Channel 18:shift Frequency Channel";

// Type codes, widths, rules, hints.
constexpr TValueType kTypes[] = {
    {0x00, 0x00, 0, nullptr, Display, nullptr, "Source Data"},
    State(0x01, "OFF", "ON", "OFF"),
    State(0x02, "Disable", "Enable", "Disable"),
    State(0x03, "      Normal", "      Alert", "Normal"),
    State(0x04, "Normal", "Bypass", "Normal"),
    State(0x05, "Normal", "Abnormal", "Normal"),
    State(0x06, "Normal", "Saturation", "Normal"),
    State(0x07, "Locking", "Losinglock", "Locking"),
    State(0x08, "Success", "Failure", "Success"),
    {0x09, 0x09, 1, DecodeRunState, Display, EncodeRunState, "uint1"},
    {0x10, 0x10, 0, DecodeReversedHex, Display, EncodeReversedHex,
     "Head tail Replace(Example 12FF56->56FF12)"},
    {0x11, 0x11, 1, DecodeInteger<qint8>, Display, EncodeInteger, "sint1 -127～127", true},
    {0x12, 0x12, 1, DecodeInteger<quint8>, Display, EncodeInteger, "uint1 0～255", true},
    {0x14, 0x14, 2, DecodeInteger<qint16>, Display, EncodeInteger, "sint2 -32767～32767", true},
    {0x16, 0x18, 2, DecodeInteger<quint16>, Display, EncodeInteger, kChannelHint, true},
    {0x19, 0x19, 4, DecodeInteger<quint32>, Display, EncodeInteger, "uint4 0～4294967295", true},
    {0x21, 0x21, 0, DecodeTextRule, Text, EncodeTextRule, "String"},
    {0x22, 0x22, 7, DecodeDateTimeRule, Display, EncodeDateTimeRule,
     "Date Time yyyy-mm-dd hh:mm:ss"},
    {0x23, 0x23, 4, DecodeIpRule, Display, EncodeIpRule, "Ip Address"},
    {0x24, 0x24, 6, DecodeMacRule, Display, EncodeMacRule, "MAC Address"},
    {0x27, 0x27, 2, DecodeInteger<quint16>, Display, EncodeInteger, kChannelHint, true},
    {0x30, 0x30, 1, DecodeEquipmentType, Name, EncodeEquipmentType, "Equipment type"},
    {0x31, 0x31, 1, DecodeEnumeration, Name, EncodeEnumeration, nullptr},
    {0x41, 0x41, 4, DecodeInteger<qint32>, Display, EncodeInteger, "sint4 -2147483648～2147483647",
     true},
    {0x42, 0x42, 8, DecodeInteger<qint32>, Display, EncodeInteger, "uint8 -2^63～2^63-1", true},
    {0x71, 0x71, 4, DecodeFloat, Display, EncodeFloat, "Float number", true},
};

// Row of every type code 0 .. 255; -1 for none.
constexpr std::array<qint8, 256> kRowOf = [] {
    std::array<qint8, 256> rows{};
    rows.fill(-1);
    for (qsizetype i = 0; i < qsizetype(std::size(kTypes)); ++i)
        for (int code = kTypes[i].First; code <= kTypes[i].Last; ++code)
            rows[code] = static_cast<qint8>(i);
    return rows;
}();

} // namespace

std::span<const TValueType> ValueTypes() {
    return kTypes;
}

const TValueType *ValueTypeOf(int typeCode) {
    if (typeCode < 0 || typeCode >= int(kRowOf.size()) || kRowOf[typeCode] < 0)
        return nullptr;
    return &kTypes[kRowOf[typeCode]];
}

QString ValueTypeHint(int typeCode, const QString &ParamCode) {
    const TValueType *type = ValueTypeOf(typeCode);
    if (!type)
        return {};
    if (type->Hint)
        return QString::fromUtf8(type->Hint);
    QString names;
    for (const TCodeNameInfo &info : lstCodeNameParam) {
        if (info.Body.Code != ParamCode)
            continue;
        for (const QString &entry : info.Body.Name)
            names += QLatin1Char(' ') + EntryDisplayName(entry);
        break;
    }
    return names;
}
