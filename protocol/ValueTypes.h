// The data types of parameter values, declared once: for every type code its
// width, how its raw bytes (hex) become the text operators see and back, and
// the hint the resolver and the parameter lists show. FromAscToNormal,
// FromNormalToASC, the type hints and the views' choice of what to chart all
// read this table.
//
// Type codes 0x01 .. 0x08 are two-valued states; 0x09 a three-valued state;
// 0x10 .. 0x42 numbers, texts, dates and addresses; 0x30 and 0x31 names looked
// up in the dictionaries; 0x71 a single-precision float. 0x00 is raw data.
// A code without a row has no rule: its raw hex is shown, and a text encodes
// to nothing.
#pragma once

#include <QString>
#include <QStringView>

#include <span>

struct TValueType;

// Display text of the raw hex of parameter Code; throws ConvertError.
using TDecodeRule = QString (*)(const TValueType &type, const QString &Code, QStringView raw);
// Raw hex of a display text for a value of len bytes (0 .. 255); throws
// ConvertError.
using TEncodeRule = QString (*)(const TValueType &type, const QString &Code, const QString &text,
                                int len);

// What FromAscToNormal makes of a decoded text.
enum class TValueUse {
    Display, // shown when not empty, after the unit's scaling; the raw hex otherwise
    Text,    // shown even when empty, after the unit's scaling
    Name,    // a looked-up name, shown as it is: never scaled, even when empty
};

struct TValueType {
    int First = 0; // the type codes the row covers, both included
    int Last = 0;
    int Bytes = 0;                // the value's width; 0 when only the dictionary's length says
    TDecodeRule Decode = nullptr; // nullptr: the raw hex is shown
    TValueUse Use = TValueUse::Display;
    TEncodeRule Encode = nullptr; // nullptr: encodes to the empty text
    const char *Hint = "";        // UTF-8; nullptr: the parameter's enumeration names
    bool Numeric = false;         // the display text is a number that can be charted
    // Two-valued states: the name of raw "00", the name of anything else, and
    // the display text that encodes as 0.
    const char *Zero = nullptr;
    const char *Other = nullptr;
    const char *EncodesZero = nullptr;
};

// Every row, in type code order.
std::span<const TValueType> ValueTypes();

// The row of a type code; nullptr when the code has none.
const TValueType *ValueTypeOf(int typeCode);

// The hint text of a type code: the row's hint, for enumerations (0x31) the
// names of parameter ParamCode each after a blank, empty for a code without
// a row.
QString ValueTypeHint(int typeCode, const QString &ParamCode);
