// Where each field of an unescaped equipment frame lies, declared once for
// every reader and writer of frames: the typed byte codec (TFrame), the hex
// text parser (ResolveOnePackRecord, CheckFrame) and the resolver's layer
// tree, which shows each field's byte range.
//
// Unescaped frame, offsets in bytes (N bytes in all, at least 17):
//   0 start flag 7E | 1 AgreementType | 2 ChildType |
//   3..6 SiteNum (LE) | 7 EquipmentNum | 8..9 SerialId (LE) | 10 NPEachFlag |
//   11 ApplyFlag | 12 OperateFlag | 13 ResponseFlag | 14..N-4 data items |
//   N-3..N-2 CheckCode (CRC-16, low byte first) | N-1 end flag 7E
//
// A field's two ends are each anchored at the frame's start or at its end, so
// the data items and the spans that hold them grow with the frame while the
// header and the trailer keep their places. In hex text (two characters per
// byte) a field of a text of t characters starts at character HexOffset(t):
// ends anchored at the end count back from t, so an odd t shifts them as it
// shifts the text itself.
#pragma once

#include <QtGlobal>

namespace frame_layout {

// One end of a field: a byte distance from the frame's start, or (FromEnd)
// from its end, where it is 0 or negative.
struct TMark {
    bool FromEnd = false;
    int Bytes = 0;

    constexpr qsizetype At(qsizetype frameBytes) const {
        return FromEnd ? frameBytes + Bytes : Bytes;
    }
    constexpr qsizetype HexAt(qsizetype textChars) const {
        return FromEnd ? textChars + 2 * Bytes : 2 * Bytes;
    }
};

constexpr TMark Start(int bytes) {
    return {false, bytes};
}
constexpr TMark End(int bytes) {
    return {true, bytes};
}

// How a field's text is made from its bytes.
enum class TFieldText {
    Hex,      // the bytes' hex as they stand
    LeNumber, // a number sent low byte first: its hex is written high byte first
    Items,    // data items, or a span that holds them
};

// The dictionary or table a field's value is named by.
enum class TFieldName {
    None,
    NpEachFlag,   // GetNpEachFlag
    MapCommFlag,  // GetMapCommFlag
    ResponseFlag, // GetResponseFlag
};

struct TFrameField {
    const char *Name; // the field's name in TOnePackRecord and TFrame
    TMark Begin;
    TMark Stop; // one past the last byte
    TFieldText Text = TFieldText::Hex;
    TFieldName Named = TFieldName::None;

    // Bytes of a field whose ends are anchored alike (every header and
    // trailer field).
    constexpr qsizetype Bytes() const { return Stop.Bytes - Begin.Bytes; }
    // First byte and byte count in a frame of frameBytes bytes.
    constexpr qsizetype Offset(qsizetype frameBytes) const { return Begin.At(frameBytes); }
    constexpr qsizetype Length(qsizetype frameBytes) const {
        return Stop.At(frameBytes) - Begin.At(frameBytes);
    }
    // First character (0-based) and character count in a hex text of
    // textChars characters; the count is negative when the text is too short.
    constexpr qsizetype HexOffset(qsizetype textChars) const { return Begin.HexAt(textChars); }
    constexpr qsizetype HexLength(qsizetype textChars) const {
        return Stop.HexAt(textChars) - Begin.HexAt(textChars);
    }
};

// The fields, in frame order.
inline constexpr TFrameField StartFlag{"StartFlag", Start(0), Start(1)};
inline constexpr TFrameField AgreementType{"AgreementType", Start(1), Start(2)};
inline constexpr TFrameField ChildType{"ChildType", Start(2), Start(3)};
inline constexpr TFrameField SiteNum{"SiteNum", Start(3), Start(7), TFieldText::LeNumber};
inline constexpr TFrameField EquipmentNum{"EquipmentNum", Start(7), Start(8), TFieldText::LeNumber};
inline constexpr TFrameField SerialId{"SerialId", Start(8), Start(10), TFieldText::LeNumber};
inline constexpr TFrameField NPEachFlag{"NPEachFlag", Start(10), Start(11), TFieldText::Hex,
                                        TFieldName::NpEachFlag};
inline constexpr TFrameField ApplyFlag{"ApplyFlag", Start(11), Start(12)};
inline constexpr TFrameField OperateFlag{"OperateFlag", Start(12), Start(13), TFieldText::Hex,
                                         TFieldName::MapCommFlag};
inline constexpr TFrameField ResponseFlag{"ResponseFlag", Start(13), Start(14), TFieldText::Hex,
                                          TFieldName::ResponseFlag};
inline constexpr TFrameField Data{"ObjStr", Start(14), End(-3), TFieldText::Items};
inline constexpr TFrameField CheckCode{"CheckCode", End(-3), End(-1), TFieldText::LeNumber};
inline constexpr TFrameField EndFlag{"EndFlag", End(-1), End(0)};

inline constexpr TFrameField Fields[] = {
    StartFlag, AgreementType, ChildType,    SiteNum, EquipmentNum, SerialId, NPEachFlag,
    ApplyFlag, OperateFlag,   ResponseFlag, Data,    CheckCode,    EndFlag};

// Spans over several fields, as the parser and the layers show them.
// The network layer's data unit: site number to the last data byte.
inline constexpr TFrameField NetData{"NetDataStr", SiteNum.Begin, Data.Stop, TFieldText::Items};
// The application layer's data unit: command flag to the last data byte.
inline constexpr TFrameField MapData{"MapDataStr", OperateFlag.Begin, Data.Stop, TFieldText::Items};
// The head up to the serial number, without the start flag.
inline constexpr TFrameField ResHead{"ResHex", AgreementType.Begin, SerialId.Stop};
// What the check code covers: everything between the start flag and it.
inline constexpr TFrameField Checked{"Checked", AgreementType.Begin, CheckCode.Begin};

// The header's bytes (start flag included) and the trailer's.
inline constexpr qsizetype HeadBytes = Data.Begin.Bytes;
inline constexpr qsizetype TrailBytes = -Data.Stop.Bytes;
// A frame without data items.
inline constexpr qsizetype MinBytes = HeadBytes + TrailBytes;

static_assert(MinBytes == 17);

// Every field begins where the one before it stops, at every frame size.
constexpr bool Contiguous() {
    const TFrameField *before = nullptr;
    for (const TFrameField &f : Fields) {
        if (before &&
            (before->Stop.FromEnd != f.Begin.FromEnd || before->Stop.Bytes != f.Begin.Bytes))
            return false;
        before = &f;
    }
    return StartFlag.Begin.At(MinBytes) == 0 && EndFlag.Stop.At(MinBytes) == MinBytes;
}
static_assert(Contiguous());

} // namespace frame_layout
