#include "PackRecord.h"

#include "FrameCodec.h"
#include "HexText.h"
#include "ValueConversion.h"

#include <algorithm>
#include <array>

namespace fl = frame_layout;

QStringView FieldHex(QStringView s, const fl::TFrameField &f) {
    return CopyText(s, f.HexOffset(s.size()) + 1, f.HexLength(s.size()));
}

namespace {

// The hex of byte i of a field; empty past the text's end.
QStringView FieldByteHex(QStringView s, const fl::TFrameField &f, qsizetype i) {
    return CopyText(s, f.HexOffset(s.size()) + 1 + 2 * i, 2);
}

// A number sent low byte first, written high byte first: the field's pairs in
// the opposite order.
QString LeNumberHex(QStringView s, const fl::TFrameField &f) {
    QString out;
    out.reserve(2 * f.Bytes());
    for (qsizetype i = f.Bytes() - 1; i >= 0; --i)
        out += FieldByteHex(s, f, i);
    return out;
}

// The value of a number sent low byte first (at most 4 bytes), read from its
// hex without making a text; throws ConvertError as HexToInt does.
qint32 LeNumber(QStringView s, const fl::TFrameField &f) {
    std::array<QChar, 8> digits;
    qsizetype n = 0;
    for (qsizetype i = std::min<qsizetype>(f.Bytes(), 4) - 1; i >= 0; --i)
        for (QChar c : FieldByteHex(s, f, i))
            digits[n++] = c;
    return HexToInt(QStringView(digits.data(), n));
}

} // namespace

TOnePackRecord ResolveOnePackRecord(const QString &HexStr) {
    const QStringView s(HexStr);
    if (!s.startsWith(u"7E"))
        return {};
    auto hex = [s](const fl::TFrameField &f) { return FieldHex(s, f).toString(); };

    TOnePackRecord r;
    r.StartFlag = hex(fl::StartFlag);
    r.AgreementType = hex(fl::AgreementType);
    r.ChildType = hex(fl::ChildType);
    r.NetDataStr = hex(fl::NetData);
    r.SiteNum = HexDelLeft0(LeNumberHex(s, fl::SiteNum));
    r.EquipmentNum = static_cast<quint8>(LeNumber(s, fl::EquipmentNum));
    r.SerialId = LeNumber(s, fl::SerialId);
    r.NPEachFlag = hex(fl::NPEachFlag);
    r.ApplyFlag = hex(fl::ApplyFlag);
    r.MapDataStr = hex(fl::MapData);
    r.OperateFlag = hex(fl::OperateFlag);
    r.AttributeName = FieldValueName(fl::OperateFlag, r.OperateFlag);
    r.ResponseFlag = hex(fl::ResponseFlag);
    r.ObjStr = hex(fl::Data);
    r.CrcCheckHex = GetCRC16(FieldHex(s, fl::Checked));
    // As received: low byte first.
    for (qsizetype i = 0; i < fl::CheckCode.Bytes(); ++i)
        r.CheckCode[i] = static_cast<quint8>(HexToInt(FieldByteHex(s, fl::CheckCode, i)));
    r.ResHex = hex(fl::ResHead);
    r.EndFlag = hex(fl::EndFlag);
    return r;
}

QString FieldValueName(const frame_layout::TFrameField &field, const QString &value) {
    switch (field.Named) {
    case fl::TFieldName::NpEachFlag:
        return GetNpEachFlag(value);
    case fl::TFieldName::MapCommFlag:
        return GetMapCommFlag(value);
    case fl::TFieldName::ResponseFlag:
        return GetResponseFlag(value);
    case fl::TFieldName::None:
        break;
    }
    return {};
}

TCommPackList ResolveCommPack(QStringView s) {
    TCommPackList list;
    qsizetype pos = 0;
    while (pos < s.size()) {
        try {
            const int l = HexToInt(s.sliced(pos, std::min<qsizetype>(2, s.size() - pos)));
            if (l < 3)
                return {};
            const QStringView item = s.sliced(pos, std::min<qsizetype>(2 * l, s.size() - pos));
            TCommPackInfo info;
            TCommPackRecord &body = info.Body;
            body.Value = item.toString();
            body.Len = QString::number(l);
            body.ParamCode = Concat({CopyText(item, 5, 2), CopyText(item, 3, 2)});
            body.SourceContent = TrimBlanks(CopyText(item, 7, item.size())).toString();
            SearchNameAndContent(body.ParamCode, body.SourceContent, body.Name, body.DestContent);
            list.push_back(std::move(info));
            pos += 2 * l;
        } catch (const ConvertError &) {
            break;
        }
    }
    return list;
}

QString GetNpEachFlag(const QString &Key) {
    switch (HexToInt(Key)) {
    case 0x00:
        return QStringLiteral("Normal Execute Result");
    case 0x01:
        return QStringLiteral("Unable Deal Command Request");
    case 0x80:
        return QStringLiteral("Normal Command Request");
    default:
        return {};
    }
}
