// The table of value types: every type that converts both ways gives back
// the text it was given, in exactly its declared width.
#include "ProtocolTestUtil.h"
#include "ValueConversion.h"
#include "ValueTypes.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using prototest::DictionaryScope;
using prototest::ShortDateScope;

TEST(ValueTypes, EveryTypeRoundTrips) {
    DictionaryScope dictionaries;
    ShortDateScope shortDate{QStringLiteral("yyyy-MM-dd")};
    lstEquipmentType = {QStringLiteral("3#Repeater&Fibre Repeater")};
    lstCodeNameParam.push_back(TCodeNameInfo{
        TCodeNameRecord{QStringLiteral("0420"),
                        {QStringLiteral("0#Auto&Automatic"), QStringLiteral("1#Man&Manual")}}});

    const struct {
        int type;
        const char *text;
    } cases[] = {
        {0x01, "ON"},
        {0x01, "OFF"},
        {0x02, "Enable"},
        {0x03, "Alert"},
        {0x03, "Normal"},
        {0x04, "Bypass"},
        {0x05, "Abnormal"},
        {0x06, "Saturation"},
        {0x07, "Losinglock"},
        {0x08, "Failure"},
        {0x09, "Sleep"},
        {0x10, "1234"},
        {0x11, "-1"},
        {0x12, "255"},
        {0x14, "-2"},
        {0x16, "65534"},
        {0x17, "1"},
        {0x18, "4660"},
        {0x19, "305419896"},
        {0x21, "AB"},
        {0x22, "2015-12-09 14:30:05"},
        {0x23, "10.0.0.1"},
        {0x24, "00:11:22:AA:BB:CC"},
        {0x27, "4660"},
        {0x30, "Fibre Repeater"},
        {0x31, "Manual"},
        {0x41, "-2"},
        {0x42, "-2"},
        {0x71, "1.5"},
    };
    std::set<int> covered;
    for (const auto &c : cases) {
        const TValueType *type = ValueTypeOf(c.type);
        ASSERT_TRUE(type && type->Encode && type->Decode) << std::hex << c.type;
        covered.insert(c.type);
        // A type of no fixed width takes the length the dictionary gives.
        const int len = type->Bytes > 0 ? type->Bytes : 4;
        const QString text = QString::fromLatin1(c.text);
        const QString code = QStringLiteral("0420");
        const QString raw = FromNormalToASC(code, text, c.type, len, QStringLiteral("00"));
        EXPECT_EQ(raw.size(), 2 * len) << std::hex << c.type << " " << c.text;
        const QString shown = FromAscToNormal(code, raw, c.type, QStringLiteral("00"));
        EXPECT_EQ(shown.trimmed(), text) << std::hex << c.type << " " << raw.toStdString();
        if (type->Numeric) {
            bool number = false;
            shown.toDouble(&number);
            EXPECT_TRUE(number) << std::hex << c.type;
        }
    }
    // Every type that converts both ways has a case above.
    for (const TValueType &type : ValueTypes()) {
        if (!type.Encode || !type.Decode)
            continue;
        for (int code = type.First; code <= type.Last; ++code)
            EXPECT_TRUE(covered.contains(code)) << std::hex << code;
    }
}

} // namespace
