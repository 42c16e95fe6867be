#include "ReceivedFrame.h"

#include "FrameCodec.h"
#include "FrameLayout.h"

namespace {

void ReadRoute(TReceivedFrame &f, QByteArrayView plain) {
    const auto byte = [&](qsizetype at) { return quint8(plain[at]); };
    const qsizetype n = plain.size();
    if (frame_layout::OperateFlag.Offset(n) < n)
        f.OperateFlag = byte(frame_layout::OperateFlag.Offset(n));
    // A data item: its length, then its code, low byte first.
    const qsizetype data = frame_layout::Data.Offset(n);
    if (frame_layout::Data.Length(n) >= 3)
        f.FirstItemCode = quint16(byte(data + 1) | byte(data + 2) << 8);
}

void ResolveRecord(TReceivedFrame &f) {
    try {
        TOnePackRecord rec = ResolveOnePackRecord(f.TrulyPackage);
        if (!rec.StartFlag.isEmpty())
            f.Record = std::move(rec);
    } catch (const ConvertError &) {
        // Too short to hold every field: no record.
    }
}

} // namespace

qsizetype TReceivedFrame::Chars() const {
    qsizetype n = SourcePackage.size() + TrulyPackage.size();
    if (Record)
        n += Record->NetDataStr.size() + Record->MapDataStr.size() + Record->ObjStr.size();
    return n;
}

TReceivedFrame ResolveReceivedFrame(QByteArrayView bytes) {
    TReceivedFrame f;
    f.SourcePackage = BytesToHex(bytes);
    f.TrulyPackage = ReceiveTransFormat(f.SourcePackage);
    f.CheckOk = CheckFrame(f.TrulyPackage);
    ResolveRecord(f);
    ReadRoute(f, QByteArray::fromHex(f.TrulyPackage.toLatin1()));
    return f;
}

TReceivedFrame ResolveReceivedFrame(QByteArrayView bytes, const TDecodedFrame &decoded) {
    if (decoded.Fault == TFrameFault::Oversize)
        return ResolveReceivedFrame(bytes); // not unescaped by the decoder
    TReceivedFrame f;
    f.SourcePackage = BytesToHex(bytes);
    f.TrulyPackage = BytesToHex(decoded.Plain);
    f.CheckOk = decoded.CheckOk;
    ResolveRecord(f);
    ReadRoute(f, decoded.Plain);
    return f;
}
