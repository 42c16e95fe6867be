#include "AssignedCodes.h"

#include "LogCategories.h"

#include <QLoggingCategory>

TAssignedCodes::~TAssignedCodes() {
    StopReloading();
}

void TAssignedCodes::Load(TdmNet &db) {
    // Held until the new index is in place: a write of another thread of
    // this process comes wholly before the read or wholly after the swap.
    TdmNet::Session session(db);
    QSqlQuery q = session.Query(QStringLiteral(
        "select EquipmentCode, EquipmentType, UserName, EquipmentName from UserEquipment"));
    QHash<QString, QStringList> types;
    QHash<QString, std::vector<TOwner>> owners;
    while (q.next()) {
        const QString code = q.value(0).toString();
        QStringList &stored = types[code];
        const QString type = q.value(1).toString();
        if (!stored.contains(type))
            stored.append(type);
        owners[code].push_back({q.value(2).toString(), q.value(3).toString()});
    }
    if (q.lastError().isValid())
        throw DbError(q.lastError().text().toStdString());
    QStringList superUsers;
    QSqlQuery su =
        session.Query(QStringLiteral("select UserName from UserRegister where UseState=6"));
    while (su.next())
        superUsers.append(su.value(0).toString());
    if (su.lastError().isValid())
        throw DbError(su.lastError().text().toStdString());
    std::lock_guard guard(lock_);
    types_.swap(types);
    owners_.swap(owners);
    superUsers_.swap(superUsers);
    loaded_ = true;
    ++loads_;
}

bool TAssignedCodes::ReloadAfterWrite(TdmNet &db) noexcept {
    try {
        Load(db);
        return true;
    } catch (const std::exception &e) {
        qCWarning(lcStore) << "the index of assigned units could not be read again:" << e.what();
    }
    Invalidate();
    return false;
}

void TAssignedCodes::Invalidate() {
    std::lock_guard guard(lock_);
    loaded_ = false;
    types_.clear();
    owners_.clear();
    superUsers_.clear();
}

TAssignedCodes::Match TAssignedCodes::Find(const QString &EquipmentCode,
                                           const QString &EquipmentType) const {
    std::lock_guard guard(lock_);
    if (!loaded_)
        return Match::Unknown;
    const auto it = types_.constFind(EquipmentCode);
    if (it == types_.cend())
        return Match::Unassigned;
    for (const QString &stored : *it)
        if (stored != EquipmentType)
            return Match::OtherType;
    return Match::SameType;
}

QStringList TAssignedCodes::TypesOf(const QString &EquipmentCode) const {
    std::lock_guard guard(lock_);
    return types_.value(EquipmentCode);
}

std::optional<TAssignedCodes::TAudience>
TAssignedCodes::AudienceOf(const QString &EquipmentCode) const {
    std::lock_guard guard(lock_);
    if (!loaded_)
        return std::nullopt;
    return TAudience{owners_.value(EquipmentCode), superUsers_};
}

bool TAssignedCodes::Loaded() const {
    std::lock_guard guard(lock_);
    return loaded_;
}

qsizetype TAssignedCodes::Size() const {
    std::lock_guard guard(lock_);
    return types_.size();
}

std::uint64_t TAssignedCodes::Loads() const {
    std::lock_guard guard(lock_);
    return loads_;
}

void TAssignedCodes::Registered(const QString &EquipmentCode, const QString &EquipmentType,
                                bool owned) {
    std::lock_guard guard(lock_);
    if (!loaded_)
        return;
    // The look-up changed the rows' type only; who owns the unit is as read.
    if (owned) {
        types_.insert(EquipmentCode, QStringList{EquipmentType});
    } else {
        types_.remove(EquipmentCode);
        owners_.remove(EquipmentCode);
    }
}

void TAssignedCodes::StartReloading(TdmNet &db, std::chrono::milliseconds pace) {
    std::lock_guard guard(reloadLock_);
    if (reloader_.joinable())
        return;
    stopping_ = false;
    reloader_ = std::thread([this, &db, pace] {
        std::unique_lock wait(reloadLock_);
        while (!reloadWake_.wait_for(wait, pace, [this] { return stopping_; })) {
            wait.unlock();
            try {
                Load(db);
            } catch (const std::exception &e) {
                // The index stays as it was; the next turn tries again.
                qCDebug(lcStore) << "periodic reload of the assigned units failed:" << e.what();
            }
            wait.lock();
        }
        wait.unlock();
        db.ReleaseThreadConnection();
    });
}

void TAssignedCodes::StopReloading() {
    {
        std::lock_guard guard(reloadLock_);
        if (!reloader_.joinable())
            return;
        stopping_ = true;
    }
    reloadWake_.notify_all();
    reloader_.join();
}
