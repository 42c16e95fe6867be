// The two request serial counters of the equipment link.
#pragma once

// The last number drawn for ordinary requests (0x0001..0x5FFF) and for
// polling (0x6001..0x7FFF), stored in NormalParam as "HandPackFlagNumber"
// and "CirclePackFlagNumber".
struct TSerialCounters {
    int hand = 0;
    int circle = 0x6000;
    bool operator==(const TSerialCounters &) const = default;
};
