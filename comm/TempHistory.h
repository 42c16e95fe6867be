// Pending and answered equipment requests, unsolicited reports and finished
// parameter lists, from the moment they leave or arrive until the reply
// worker has answered and stored them.
#pragma once

#include "ClientIdentity.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

struct TTempHistoryInfo {
    QString UserName;
    QString EquipmentName;
    QString ClientIp;
    qint64 ClientPort = 0;
    // The requesting client connection; 0 when it is known only by its
    // address and port (or there is none).
    quint64 ClientId = 0;
    QString EquipmentCode;
    qint64 SerialId = 0;
    QString OperateFlag;
    QString QueryMode;
    QString BodyValue; // empty while the request waits for its answer
    QString DataBody;
    QDateTime QueryTime;
    QDateTime ReturnTime;
    QString ErrorValue;
    QString SiteNum;
    quint8 EquipmentNum = 0;
    QString EquipmentIp;
    qint64 EquipmentPort = 0;
    // An alarm report: its row is written by the alarm committer before it
    // is acknowledged, not by the reply worker.
    bool StoredElsewhere = false;

    // Who asked, as the client link finds the connection again.
    TClientIdentity Client() const {
        return {ClientId, UserName, ClientIp, static_cast<int>(ClientPort)};
    }
};

// The list of TTempHistoryInfo entries in the order they were added, with an
// index by unit code and serial number so that an answer finds its request
// at once however many are pending.
//
// Threading: the event thread adds entries and fills answers; the reply
// worker takes copies and removes them. Every operation holds the one lock
// for its own duration only; nothing is sent, logged or stored under it.
// Only the reply worker removes entries, so an entry it found stays where it
// is while the worker handles its copy.
class TTempHistory {
public:
    // Where an entry stands in the list: later entries have larger numbers.
    using TPosition = quint64;

    // Appends an entry at the end of the list.
    void Add(TTempHistoryInfo entry);

    // Completes the first entry (in list order) of that unit and serial
    // number: fill is called with it under the lock. False when there is
    // none.
    bool Answer(const QString &EquipmentCode, qint64 SerialId,
                const std::function<void(TTempHistoryInfo &)> &fill);

    // The next entry for the reply worker at or after the position from:
    // the first that is answered (a body) or that has waited since its
    // sending time for the expiry or longer (an entry without a sending time
    // counts as sent long ago). Entries waiting within their time are passed
    // over. Nothing when there is none.
    struct TTaken {
        TPosition position;
        TTempHistoryInfo entry;
        bool answered;
    };
    std::optional<TTaken> Next(TPosition from, const QDateTime &now,
                               std::chrono::milliseconds expiry) const;
    // Removes the entry at that position (nothing when it is gone).
    void Remove(TPosition position);

    std::size_t Size() const;
    void Clear();
    // Copies of every entry in list order.
    std::vector<TTempHistoryInfo> Entries() const;

private:
    struct TKey {
        QString EquipmentCode;
        qint64 SerialId;
        bool operator==(const TKey &) const = default;
    };
    friend size_t qHash(const TKey &key, size_t seed) {
        return qHashMulti(seed, key.EquipmentCode, key.SerialId);
    }
    void Unindex(const TTempHistoryInfo &entry, TPosition position);
    struct TStored {
        TTempHistoryInfo info;
        // Its sending time in ms since the epoch, taken once (the least
        // value for one without a sending time: it counts as sent long ago).
        qint64 sent;
    };
    static qint64 SentOf(const TTempHistoryInfo &entry) {
        return entry.QueryTime.isValid() ? entry.QueryTime.toMSecsSinceEpoch()
                                         : std::numeric_limits<qint64>::min();
    }
    // Files the entry under ready_ or waiting_ as it stands now.
    void Classify(const TStored &stored, TPosition position);
    void Unclassify(const TStored &stored, TPosition position);

    mutable std::mutex lock_;
    TPosition next_ = 1;
    std::map<TPosition, TStored> lstTempHistory;
    // The positions of the entries of each unit and serial number, oldest
    // first (almost always one).
    QHash<TKey, std::vector<TPosition>> bySerial_;
    // The answered entries, and the waiting ones by their sending time: the
    // reply worker finds its next entry without walking past the waiting.
    std::set<TPosition> ready_;
    std::set<std::pair<qint64, TPosition>> waiting_;
};
