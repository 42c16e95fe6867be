#include "ValueConversion.h"

#include "FrameCodec.h"
#include "HexText.h"
#include "ParamDictionary.h"
#include "PublicU.h"
#include "ValueTypes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace {

// The scale factor of a unit code as a number; never 0.
double ScaleFactor(const QString &unitCode) {
    const double factor = TextToFloat(GetProportional(unitCode));
    if (factor == 0.0)
        throw ConvertError(QStringLiteral("scale factor of unit %1 is 0").arg(unitCode));
    return factor;
}

QString ScaleDown(const QString &display, const QString &unitCode) {
    const double value = TextToFloat(display) / ScaleFactor(unitCode);
    // Two decimals, ties to the even neighbour (the default rounding mode).
    const double rounded = std::nearbyint(value * 100.0) / 100.0;
    if (!std::isfinite(rounded))
        throw ConvertError(QStringLiteral("'%1' is out of range after scaling").arg(display));
    return FloatToText(rounded);
}

QString ScaleUp(const QString &text, const QString &unitCode) {
    const double product = std::trunc(TextToFloat(text) * ScaleFactor(unitCode));
    if (!std::isfinite(product) || std::fabs(product) >= 9.2e18)
        throw ConvertError(QStringLiteral("'%1' is out of range after scaling").arg(text));
    return QString::number(static_cast<qint64>(product));
}

} // namespace

QString FromAscToNormal(const QString &Code, const QString &ParamSetValue, int DataType,
                        const QString &Proportional) {
    const TValueType *type = ValueTypeOf(DataType);
    if (!type || !type->Decode)
        return ParamSetValue;
    QString display = type->Decode(*type, Code, ParamSetValue);
    if (type->Use == TValueUse::Name)
        return display;
    if (display.isEmpty() && type->Use == TValueUse::Display)
        return ParamSetValue;
    if (HexToInt(Proportional) > 0x60)
        display = ScaleDown(display, Proportional);
    return display;
}

QString FromNormalToASC(const QString &Code, const QString &ParamSetValue, int DataType, int Len,
                        const QString &Proportional) {
    QString value = ParamSetValue;
    if (HexToInt(Proportional) > 0x60)
        value = ScaleUp(value, Proportional);
    const TValueType *type = ValueTypeOf(DataType);
    if (!type || !type->Encode)
        return {};
    return type->Encode(*type, Code, value, std::clamp(Len, 0, 255));
}

QString FloatToHex(float f, int k) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    QString out;
    for (int i = std::clamp(k, 0, 4) - 1; i >= 0; --i)
        out += IntToHexText(static_cast<qint32>((bits >> (8 * i)) & 0xFF), 2);
    return out;
}

QString HexToFloat(const QString &s, int p) {
    if (s.size() % 2 != 0)
        return {};
    const auto f = std::bit_cast<float>(static_cast<std::uint32_t>(HexToInt(s)));
    QString str = FloatToText(static_cast<double>(f));
    // Exponent forms ("1.5e-05") and nan/inf are returned whole: cutting them
    // at a decimal position would change their value.
    const qsizetype dot = str.indexOf(QLatin1Char('.'));
    if (dot < 0 || str.contains(QLatin1Char('e')))
        return str;
    const qsizetype d = dot + 1 + std::max(p, 0); // 1-based "." position + decimals
    str.truncate(d + 1);
    if (str.size() == d + 1 && str.back() >= QLatin1Char('5') && str.back() <= QLatin1Char('9')) {
        // Round the last kept decimal away from zero.
        const double step = std::pow(10.0, -std::max(p, 0));
        const double v = TextToFloat(str);
        str = FloatToText(v < 0 ? v - step : v + step);
    }
    str.truncate(d);
    return str;
}

QString StrConversionDate(const QString &s) {
    const QStringView t(s);
    const QString yyyy = CopyText(t, 1, 4).toString();
    const QString mm = CopyText(t, 5, 2).toString();
    const QString dd = CopyText(t, 7, 2).toString();
    const QString yy = CopyText(t, 3, 2).toString();
    const QString m = HexDelLeft0(mm);
    const QString d = HexDelLeft0(dd);
    const QString &f = sysShortDate;
    auto join = [](const QString &a, QChar sep, const QString &b, const QString &c) {
        return a + sep + b + sep + c;
    };
    if (f == QLatin1String("yyyy/M/d"))
        return join(yyyy, u'/', m, d);
    if (f == QLatin1String("yyyy-M-d"))
        return join(yyyy, u'-', m, d);
    if (f == QLatin1String("yyyy.M.d"))
        return join(yyyy, u'.', m, d);
    if (f == QLatin1String("yyyy/MM/dd"))
        return join(yyyy, u'/', mm, dd);
    if (f == QLatin1String("yyyy.MM.dd"))
        return join(yyyy, u'.', mm, dd);
    if (f == QLatin1String("yy/M/d"))
        return join(yy, u'/', m, d);
    if (f == QLatin1String("yy-M-d"))
        return join(yy, u'-', m, d);
    if (f == QLatin1String("yy.M.d"))
        return join(yy, u'.', m, d);
    if (f == QLatin1String("yy/MM/dd"))
        return join(yy, u'/', mm, dd);
    if (f == QLatin1String("M/d/yyyy"))
        return join(m, u'/', d, yyyy);
    if (f == QLatin1String("M/d/yy"))
        return join(m, u'/', d, yy);
    if (f == QLatin1String("MM/dd/yy"))
        return join(mm, u'/', dd, yy);
    if (f == QLatin1String("MM/dd/yyyy"))
        return join(mm, u'/', dd, yyyy);
    if (f == QLatin1String("dd-MMM-yy"))
        return dd + QLatin1String("-0") + mm + QLatin1Char('-') + yy;
    return join(yyyy, u'-', mm, dd);
}

void SearchNameAndContent(const QString &ParamCode, const QString &SourceContent, QString &Name,
                          QString &DestContent) {
    Name.clear();
    DestContent = SourceContent;
    const QString entry = GetParamProperty(ParamCode);
    if (entry.isEmpty())
        return;
    const QStringView e(entry);
    Name = EntryDisplayName(e);
    const int dataType = HexToInt(CopyText(e, 1, 2));
    DestContent = FromAscToNormal(ParamCode, SourceContent, dataType, CopyText(e, 3, 2).toString());
}
