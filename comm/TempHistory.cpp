#include "TempHistory.h"

#include <algorithm>

void TTempHistory::Add(TTempHistoryInfo entry) {
    std::lock_guard guard(lock_);
    const TPosition position = next_++;
    bySerial_[TKey{entry.EquipmentCode, entry.SerialId}].push_back(position);
    lstTempHistory.emplace_hint(lstTempHistory.end(), position, std::move(entry));
}

bool TTempHistory::Answer(const QString &EquipmentCode, qint64 SerialId,
                          const std::function<void(TTempHistoryInfo &)> &fill) {
    std::lock_guard guard(lock_);
    const auto positions = bySerial_.constFind(TKey{EquipmentCode, SerialId});
    if (positions == bySerial_.constEnd() || positions->empty())
        return false;
    fill(lstTempHistory.at(positions->front()));
    return true;
}

std::optional<TTempHistory::TTaken> TTempHistory::Next(TPosition from, const QDateTime &now,
                                                       std::chrono::milliseconds expiry) const {
    std::lock_guard guard(lock_);
    for (auto it = lstTempHistory.lower_bound(from); it != lstTempHistory.end(); ++it) {
        const TTempHistoryInfo &candidate = it->second;
        const bool answered = !candidate.BodyValue.isEmpty();
        if (answered || !candidate.QueryTime.isValid() ||
            candidate.QueryTime.msecsTo(now) >= expiry.count())
            return TTaken{it->first, candidate, answered};
    }
    return std::nullopt;
}

void TTempHistory::Remove(TPosition position) {
    std::lock_guard guard(lock_);
    const auto it = lstTempHistory.find(position);
    if (it == lstTempHistory.end())
        return;
    Unindex(it->second, position);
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
}

std::vector<TTempHistoryInfo> TTempHistory::Entries() const {
    std::lock_guard guard(lock_);
    std::vector<TTempHistoryInfo> out;
    out.reserve(lstTempHistory.size());
    for (const auto &[position, entry] : lstTempHistory)
        out.push_back(entry);
    return out;
}
