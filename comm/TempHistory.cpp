#include "TempHistory.h"

#include <algorithm>

void TTempHistory::Add(TTempHistoryInfo entry) {
    std::lock_guard guard(lock_);
    const TPosition position = next_++;
    bySerial_[TKey{entry.EquipmentCode, entry.SerialId}].push_back(position);
    const qint64 sent = SentOf(entry);
    const auto it = lstTempHistory.emplace_hint(lstTempHistory.end(), position,
                                                TStored{std::move(entry), sent});
    Classify(it->second, position);
}

bool TTempHistory::Answer(const QString &EquipmentCode, qint64 SerialId,
                          const std::function<void(TTempHistoryInfo &)> &fill) {
    std::lock_guard guard(lock_);
    const auto positions = bySerial_.constFind(TKey{EquipmentCode, SerialId});
    if (positions == bySerial_.constEnd() || positions->empty())
        return false;
    const TPosition position = positions->front();
    TStored &stored = lstTempHistory.at(position);
    Unclassify(stored, position);
    const QDateTime sentBefore = stored.info.QueryTime;
    fill(stored.info);
    if (stored.info.QueryTime != sentBefore)
        stored.sent = SentOf(stored.info);
    Classify(stored, position);
    return true;
}

std::optional<TTempHistory::TTaken> TTempHistory::Next(TPosition from, const QDateTime &now,
                                                       std::chrono::milliseconds expiry) const {
    std::lock_guard guard(lock_);
    // The first answered entry at or after from, and the first waiting one
    // that has expired, if it comes before it.
    const auto answered = ready_.lower_bound(from);
    std::optional<TPosition> found;
    if (answered != ready_.end())
        found = *answered;
    bool expired = false;
    const qint64 limit =
        waiting_.empty() ? 0 : now.toMSecsSinceEpoch() - expiry.count(); // now is read once
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first <= limit; ++it) {
        if (it->second >= from && (!found || it->second < *found)) {
            found = it->second;
            expired = true;
        }
    }
    if (!found)
        return std::nullopt;
    return TTaken{*found, lstTempHistory.at(*found).info, !expired};
}

void TTempHistory::Classify(const TStored &stored, TPosition position) {
    if (!stored.info.BodyValue.isEmpty())
        ready_.insert(position);
    else
        waiting_.emplace(stored.sent, position);
}

void TTempHistory::Unclassify(const TStored &stored, TPosition position) {
    if (!stored.info.BodyValue.isEmpty())
        ready_.erase(position);
    else
        waiting_.erase({stored.sent, position});
}

void TTempHistory::Remove(TPosition position) {
    std::lock_guard guard(lock_);
    const auto it = lstTempHistory.find(position);
    if (it == lstTempHistory.end())
        return;
    Unindex(it->second.info, position);
    Unclassify(it->second, position);
    lstTempHistory.erase(it);
}

void TTempHistory::Unindex(const TTempHistoryInfo &entry, TPosition position) {
    const auto positions = bySerial_.find(TKey{entry.EquipmentCode, entry.SerialId});
    if (positions == bySerial_.end())
        return;
    std::erase(*positions, position);
    if (positions->empty())
        bySerial_.erase(positions);
}

std::size_t TTempHistory::Size() const {
    std::lock_guard guard(lock_);
    return lstTempHistory.size();
}

void TTempHistory::Clear() {
    std::lock_guard guard(lock_);
    lstTempHistory.clear();
    bySerial_.clear();
    ready_.clear();
    waiting_.clear();
}

std::vector<TTempHistoryInfo> TTempHistory::Entries() const {
    std::lock_guard guard(lock_);
    std::vector<TTempHistoryInfo> out;
    out.reserve(lstTempHistory.size());
    for (const auto &[position, stored] : lstTempHistory)
        out.push_back(stored.info);
    return out;
}
