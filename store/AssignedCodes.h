// The codes that have a UserEquipment row, each with the EquipmentType values
// stored for it (a unit assigned to several users has several rows), so that
// registering a heartbeating unit needs no query when nothing would change:
// a unit without a row is unassigned, one whose rows all hold the heard type
// is registered as it stands. Only a unit whose stored type differs goes to
// the database (TUserEquipmentTable::RegisterUnit), which updates the rows.
//
// How it stays current:
//   - the server's own writes reload it once they are committed (the
//     operator service, the remote data service's statements that name the
//     table): ReloadAfterWrite;
//   - the registration path tells it what it found and wrote: Registered;
//   - a thread of its own reloads it at a steady pace (StartReloading), for
//     writes made outside the process (psql, another node of a cluster).
// Every load and every update from a registration runs under the data module
// lock, so none of them falls between another thread's write and the reload
// that follows it.
//
// It also keeps who hears of a unit going on or off line (its owners and the
// super users, the UserRegister rows with UseState 6), so that the notices of
// a unit coming and going need no query either; it is reloaded after the
// server's own account changes and after remote statements that name
// UserRegister, as for UserEquipment.
//
// Threading: every member may be called from any thread; a look-up takes a
// short lock that no database call is ever made under.
#pragma once

#include "NetD.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class TAssignedCodes {
public:
    enum class Match {
        Unknown,    // not loaded (never, or a reload after a write failed): ask the database
        Unassigned, // no row names the code
        SameType,   // every row holds the heard type
        OtherType,  // some row holds another type (or none)
    };

    struct TOwner {
        QString UserName;
        QString EquipmentName;
    };
    // Who is told of a unit going on or off line: its owners in the order
    // their rows were read, then every super user.
    struct TAudience {
        std::vector<TOwner> owners;
        QStringList superUsers;
    };

    TAssignedCodes() = default;
    // Ends the reload thread.
    ~TAssignedCodes();
    TAssignedCodes(const TAssignedCodes &) = delete;
    TAssignedCodes &operator=(const TAssignedCodes &) = delete;

    // Reads every row of UserEquipment under the data module lock and
    // replaces the index. Throws DbError; the index is left as it was then.
    void Load(TdmNet &db);
    // After a committed write that may have touched UserEquipment: Load, or
    // when that fails, forgets everything (Unknown) until a load succeeds, so
    // that registration asks the database instead of trusting what may be
    // stale. False when the load failed.
    bool ReloadAfterWrite(TdmNet &db) noexcept;
    // Forgets everything: Unknown until the next successful load.
    void Invalidate();

    // What the index knows of the unit, the heard type compared as the
    // registration compares it (a NULL type reads as empty text).
    Match Find(const QString &EquipmentCode, const QString &EquipmentType) const;
    // The distinct types stored for the code, in the order first read; empty
    // when it has no row.
    QStringList TypesOf(const QString &EquipmentCode) const;
    // Nothing while not loaded (the caller asks the database).
    std::optional<TAudience> AudienceOf(const QString &EquipmentCode) const;
    bool Loaded() const;
    // Codes in the index.
    qsizetype Size() const;
    // Successful loads so far.
    std::uint64_t Loads() const;

    // Told by the registration, under the data module lock that covered its
    // look-up: the unit has rows, all of them now holding `EquipmentType`, or
    // (owned false) it has none. Nothing happens while not loaded.
    void Registered(const QString &EquipmentCode, const QString &EquipmentType, bool owned);

    // Reloads every `pace` on a thread of its own with its own connection
    // (the first after one pace). A failed reload leaves the index as it
    // was and is tried again at the next turn. Once; ended by StopReloading
    // or the destructor, which `db` must outlive.
    void StartReloading(TdmNet &db, std::chrono::milliseconds pace);
    // Ends the reload thread and waits for it (a reload under way finishes).
    void StopReloading();

    static constexpr std::chrono::milliseconds DefaultReloadPace{60000};

private:
    mutable std::mutex lock_;
    bool loaded_ = false;
    std::uint64_t loads_ = 0;
    QHash<QString, QStringList> types_;          // code -> distinct stored types
    QHash<QString, std::vector<TOwner>> owners_; // code -> its rows' users and names
    QStringList superUsers_;

    std::mutex reloadLock_;
    std::condition_variable reloadWake_;
    bool stopping_ = false;
    std::thread reloader_;
};
