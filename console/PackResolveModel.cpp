#include "PackResolveModel.h"

#include "FrameCodec.h"
#include "FrameLayout.h"
#include "PackRecord.h"
#include "ParamDictionary.h"
#include "ValueTypes.h"

namespace {

QString Hex2(quint8 b) {
    return QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
}

// A hex text read as a number; throws ConvertError when it is not one.
quint64 HexValue(const QString &hex) {
    bool ok = false;
    const quint64 v = hex.toULongLong(&ok, 16);
    if (!ok || hex.isEmpty())
        throw ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(hex));
    return v;
}

TResolveNode Node(const QString &text, int offset = -1, int length = 0) {
    TResolveNode n;
    n.Text = text;
    n.Offset = offset;
    n.Length = length < 0 ? 0 : length;
    return n;
}

TResolveNode &Add(TResolveNode &parent, const QString &text, int offset = -1, int length = 0) {
    return parent.Children.emplace_back(Node(text, offset, length));
}

namespace fl = frame_layout;

// The node of a frame field, pointing at the field's characters in a text of
// textChars characters.
TResolveNode &AddField(TResolveNode &parent, const QString &text, const fl::TFrameField &field,
                       int textChars) {
    return Add(parent, text, static_cast<int>(field.HexOffset(textChars)),
               static_cast<int>(field.HexLength(textChars)));
}

// A field's byte count, as its node shows it.
QString LengthText(const fl::TFrameField &field,
                   QLatin1StringView label = QLatin1StringView("Length: ")) {
    return label + QString::number(field.Bytes());
}

} // namespace

bool SerialIdInRange(const QString &OperateFlag, int SerialId) {
    if (OperateFlag == QLatin1String("01"))
        return SerialId >= 0x8000 && SerialId <= 0x8FFF;
    return SerialId >= 0 && SerialId <= 0x7FFF;
}

TResolveTree BuildResolveTree(const QString &text) {
    TResolveTree tree;
    const int T = static_cast<int>(text.size());
    try {
        const TOnePackRecord R = ResolveOnePackRecord(text);
        if (R.StartFlag.isEmpty()) {
            tree.ErrorMessage = QString::fromLatin1(IllegalInstructionText);
            return tree;
        }

        // Access layer.
        TResolveNode &ap = tree.Nodes.emplace_back(Node(QStringLiteral("Access layer(AP)")));
        Add(AddField(ap, QStringLiteral("Start signs: ") + R.StartFlag, fl::StartFlag, T),
            LengthText(fl::StartFlag, QLatin1StringView("Lenght: ")));
        Add(AddField(ap, QStringLiteral("Type of agreement: ") + R.AgreementType, fl::AgreementType,
                     T),
            LengthText(fl::AgreementType));
        Add(AddField(ap, QStringLiteral("Bearing type agreement: ") + R.ChildType, fl::ChildType,
                     T),
            LengthText(fl::ChildType));
        Add(AddField(ap, QStringLiteral("Data unit: ") + R.NetDataStr, fl::NetData, T),
            QStringLiteral("Results: wait for deal..."));
        const QString C = Hex2(R.CheckCode[1]) + Hex2(R.CheckCode[0]);
        {
            TResolveNode &check =
                AddField(ap, QStringLiteral("Check unit: ") + C, fl::CheckCode, T);
            Add(check, QStringLiteral("Value: ") + QString::number(HexValue(C)));
            Add(check, LengthText(fl::CheckCode));
            if (R.CrcCheckHex == C) {
                Add(check, QStringLiteral("Results: OK"));
            } else {
                Add(check, QStringLiteral("Results: Error(Reference value ") + R.CrcCheckHex +
                               QStringLiteral(")"))
                    .Error = true;
                check.Error = true;
                check.Expanded = true;
            }
        }
        Add(AddField(ap, QStringLiteral("End signs: ") + R.EndFlag, fl::EndFlag, T),
            LengthText(fl::EndFlag));
        ap.Expanded = true;

        // Network layer.
        TResolveNode &np = tree.Nodes.emplace_back(Node(QStringLiteral("Network layer(NP)")));
        {
            TResolveNode &site =
                AddField(np, QStringLiteral("Site No.: ") + R.SiteNum, fl::SiteNum, T);
            Add(site, QStringLiteral("Value: ") + QString::number(HexValue(R.SiteNum)));
            Add(site, LengthText(fl::SiteNum));
        }
        {
            const QString equipment = QString::number(R.EquipmentNum);
            TResolveNode &unit =
                AddField(np, QStringLiteral("Equipment No.: ") + equipment, fl::EquipmentNum, T);
            Add(unit, QStringLiteral("Value: ") + equipment);
            Add(unit, LengthText(fl::EquipmentNum));
        }
        {
            TResolveNode &serial = AddField(
                np,
                QStringLiteral(" Package serial number:") +
                    QStringLiteral("%1")
                        .arg(R.SerialId, int(2 * fl::SerialId.Bytes()), 16, QLatin1Char('0'))
                        .toUpper(),
                fl::SerialId, T);
            Add(serial, QStringLiteral("Value: ") + QString::number(R.SerialId));
            Add(serial, LengthText(fl::SerialId));
            if (SerialIdInRange(R.OperateFlag, R.SerialId)) {
                Add(serial, QStringLiteral("Results: OK"));
            } else {
                Add(serial, QStringLiteral("Results: Error")).Error = true;
                serial.Error = true;
                serial.Expanded = true;
            }
        }
        {
            TResolveNode &each = AddField(
                np, QStringLiteral("NP signs of interaction: ") + R.NPEachFlag, fl::NPEachFlag, T);
            Add(each, LengthText(fl::NPEachFlag));
            Add(each, QStringLiteral("Results: ") + FieldValueName(fl::NPEachFlag, R.NPEachFlag));
        }
        Add(AddField(np, QStringLiteral("Application Protocol logo: ") + R.ApplyFlag, fl::ApplyFlag,
                     T),
            LengthText(fl::ApplyFlag));
        Add(AddField(np, QStringLiteral("Data Unit: ") + R.MapDataStr, fl::MapData, T),
            QStringLiteral("Results: Wait for Deal..."));
        np.Expanded = true;

        // Application layer.
        TResolveNode &map = tree.Nodes.emplace_back(Node(QStringLiteral("Application Layer(MAP)")));
        {
            TResolveNode &command =
                AddField(map, QStringLiteral("Command logo: ") + R.OperateFlag, fl::OperateFlag, T);
            Add(command, LengthText(fl::OperateFlag));
            Add(command, QStringLiteral("Results: ") + R.AttributeName);
        }
        {
            TResolveNode &response = AddField(
                map, QStringLiteral("Responses signs: ") + R.ResponseFlag, fl::ResponseFlag, T);
            Add(response, LengthText(fl::ResponseFlag));
            Add(response,
                QStringLiteral("Results: ") + FieldValueName(fl::ResponseFlag, R.ResponseFlag));
        }
        Add(AddField(map, QStringLiteral("Data Unit: ") + R.ObjStr, fl::Data, T),
            QStringLiteral("Results: Wait for Deal..."));
        map.Expanded = true;

        tree.MapPackageStr = R.ObjStr;
    } catch (const std::exception &) {
        tree.ErrorMessage = QString::fromLatin1(AnalyzingFailedText);
    }
    return tree;
}

std::vector<TMapDataRow> MapDataRows(const QString &text) {
    std::vector<TMapDataRow> rows;
    try {
        for (const TCommPackInfo &item : ResolveCommPack(text)) {
            const TCommPackRecord &b = item.Body;
            rows.push_back({b.Value, b.Len, QStringLiteral("0x") + b.ParamCode, b.Name,
                            b.DestContent.trimmed()});
        }
    } catch (const std::exception &) {
        // The rows decoded so far stay.
    }
    return rows;
}

QString ParamTypeHint(int typeCode, const QString &ParamCode) {
    return ValueTypeHint(typeCode, ParamCode);
}

std::optional<QString> ParamDescription(const QString &Code) {
    if (Code.isEmpty())
        return std::nullopt;
    for (const QString &entry : lstParamProperty) {
        const qsizetype hash = entry.indexOf(QLatin1Char('#'));
        if (hash < 0)
            continue;
        const QString paramCode = entry.mid(hash + 1, 4);
        if (QStringLiteral("0x") + paramCode != Code)
            continue;
        const QString typeCode = entry.mid(0, 2);
        const QString unitCode = entry.mid(2, 2);
        const QString setCode = entry.mid(4, 2);
        bool ok = false;
        const int type = typeCode.toInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        const qsizetype amp = entry.indexOf(QLatin1Char('&'));
        const QString name = entry.mid(amp + 1);
        const QString sep = QStringLiteral("\r\r");
        return QStringLiteral("Code String: ") + entry.left(hash + 5) + sep +
               QStringLiteral("Type(") + typeCode + QStringLiteral("): ") +
               ParamTypeHint(type, paramCode) + sep + QStringLiteral("Unit(") + unitCode +
               QStringLiteral("): ") + GetUnit(unitCode) + sep + QStringLiteral("Set(") + setCode +
               QStringLiteral("): ") +
               (setCode == QLatin1String("01") ? QStringLiteral("Yes") : QStringLiteral("No")) +
               sep + QStringLiteral("Flag: ") + QStringLiteral("0x") + paramCode + sep +
               QStringLiteral("Name: ") + name;
    }
    return std::nullopt;
}
