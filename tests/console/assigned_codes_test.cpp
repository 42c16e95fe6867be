// The index of assigned unit codes on both database kinds: what it answers
// for the rows it read, how it follows the operator service's changes of the
// assignments (assign, unassign, account deletion, account file import), the
// periodic reload that sees writes made elsewhere, and a failed reload.
#include "../store/StoreTestDb.h"

#include "AssignedCodes.h"
#include "CheckDelData.h"
#include "OperatorService.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using mmstest::Ask;

using storetest::BothKinds;
using Match = TAssignedCodes::Match;

const char *MatchName(Match m) {
    switch (m) {
    case Match::Unknown:
        return "Unknown";
    case Match::Unassigned:
        return "Unassigned";
    case Match::SameType:
        return "SameType";
    case Match::OtherType:
        return "OtherType";
    }
    return "?";
}

class AssignedCodes : public BothKinds {
protected:
    bool WithData() const override { return false; }
    void TearDown() override {
        if (db_) // not made when the case was skipped
            Net().ReleaseThreadConnection();
        BothKinds::TearDown();
    }

    void Row(const QString &user, const QString &code, const QVariant &type) {
        Net().Exec("insert into UserEquipment (UserName, EquipmentCode, EquipmentName, "
                   "EquipmentType) values (?, ?, ?, ?)",
                   {user, code, QStringLiteral("Name of ") + code, type});
    }
};

TEST_P(AssignedCodes, AnswersByCodeAsTheRegistrationComparesTypes) {
    Row("ann", "ONE", "03");
    Row("ann", "TWO", "03");
    Row("bob", "TWO", "05");
    Row("ann", "NUL", QVariant());
    Row("ann", "SAME", "03");
    Row("bob", "SAME", "03");
    TAssignedCodes codes;
    EXPECT_EQ(codes.Find("ONE", "03"), Match::Unknown);
    codes.Load(Net());
    EXPECT_TRUE(codes.Loaded());
    EXPECT_EQ(codes.Size(), 4);
    EXPECT_EQ(codes.TypesOf("TWO"), QStringList({"03", "05"}));

    const struct {
        const char *code, *heard;
        Match expected;
    } cases[] = {
        {"ONE", "03", Match::SameType},    {"ONE", "05", Match::OtherType},
        {"ONE", "", Match::OtherType},     {"TWO", "03", Match::OtherType},
        {"TWO", "05", Match::OtherType},   {"NUL", "03", Match::OtherType},
        {"NUL", "", Match::SameType},      {"SAME", "03", Match::SameType},
        {"NONE", "03", Match::Unassigned}, {"one", "03", Match::Unassigned},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(MatchName(codes.Find(c.code, c.heard)), MatchName(c.expected))
            << c.code << " heard " << c.heard;
}

TEST_P(AssignedCodes, RegistrationUpdatesOnlyALoadedIndex) {
    TAssignedCodes codes;
    codes.Registered("ONE", "03", true);
    EXPECT_EQ(codes.Find("ONE", "03"), Match::Unknown);

    Row("ann", "TWO", "03");
    Row("bob", "TWO", "05");
    codes.Load(Net());
    codes.Registered("TWO", "07", true); // every row of the unit holds the heard type now
    EXPECT_EQ(codes.TypesOf("TWO"), QStringList{"07"});
    codes.Registered("TWO", "07", false); // its rows were gone
    EXPECT_EQ(codes.Find("TWO", "07"), Match::Unassigned);
}

TEST_P(AssignedCodes, AFailedReloadAfterAWriteLeavesTheAnswerToTheDatabase) {
    Row("ann", "ONE", "03");
    TAssignedCodes codes;
    ASSERT_TRUE(codes.ReloadAfterWrite(Net()));
    EXPECT_EQ(codes.Find("ONE", "03"), Match::SameType);
    Net().Exec("drop table UserEquipment");
    EXPECT_FALSE(codes.ReloadAfterWrite(Net()));
    EXPECT_FALSE(codes.Loaded());
    EXPECT_EQ(codes.Find("ONE", "03"), Match::Unknown);
    EXPECT_EQ(codes.Size(), 0);
}

TEST_P(AssignedCodes, ThePeriodicReloadSeesWritesMadeElsewhere) {
    TAssignedCodes codes;
    codes.Load(Net());
    codes.StartReloading(Net(), std::chrono::milliseconds(20));
    Row("ann", "ONE", "03"); // as psql or another node would: the index is not told
    EXPECT_TRUE(mmstest::PumpEventsUntil([&] { return codes.Find("ONE", "03") == Match::SameType; },
                                         std::chrono::seconds(20)));
    Net().Exec("delete from UserEquipment");
    EXPECT_TRUE(mmstest::PumpEventsUntil(
        [&] { return codes.Find("ONE", "03") == Match::Unassigned; }, std::chrono::seconds(20)));
    codes.StopReloading();
}

// The operator service with the index set, without links.
class AssignedCodesService : public AssignedCodes {
protected:
    void SetUp() override {
        AssignedCodes::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char *user : {"anna", "bob"})
            Net().Exec("insert into UserRegister (UserName) values (?)", {user});
        Row("anna", "U1", "01");
        Row("anna", "U2", "01");
        Row("bob", "B1", "02");
        codes_.Load(Net());
        check_ = std::make_unique<TCheckDelData>(Net(), nullptr);
        service_ = std::make_unique<TOperatorService>(Net(), *check_, TOperatorLinks{}, "GB18030");
        service_->SetAssignedCodes(&codes_);
    }
    void TearDown() override {
        service_.reset();
        check_.reset();
        AssignedCodes::TearDown();
    }

    QString
    Changed(const std::function<void(QObject *, TOperatorService::Answer<TOperatorResult>)> &call) {
        return Ask<TOperatorResult>(call).error;
    }

    TAssignedCodes codes_;
    std::unique_ptr<TCheckDelData> check_;
    std::unique_ptr<TOperatorService> service_;
};

TEST_P(AssignedCodesService, FollowsEveryChangeOfTheAssignments) {
    mmstest::TestHome home;
    const QString file = home.File("accounts.hd");
    const struct {
        const char *what;
        std::function<QString()> change;
        std::vector<std::tuple<const char *, const char *, Match>> expected;
    } steps[] = {
        {"assigned with a type",
         [&] {
             return Changed([&](QObject *c, auto a) {
                 service_->AssignUnit({"anna", "N1", "New", "07"}, c, a);
             });
         },
         {{"N1", "07", Match::SameType}, {"U1", "01", Match::SameType}}},
        {"assigned to a second account with another type",
         [&] {
             return Changed([&](QObject *c, auto a) {
                 service_->AssignUnit({"bob", "U1", "X", "09"}, c, a);
             });
         },
         {{"U1", "01", Match::OtherType}}},
        {"taken from one of its two accounts",
         [&] {
             return Changed([&](QObject *c, auto a) { service_->UnassignUnit("bob", "U1", c, a); });
         },
         {{"U1", "01", Match::SameType}}},
        {"taken from its only account",
         [&] {
             return Changed(
                 [&](QObject *c, auto a) { service_->UnassignUnit("anna", "U2", c, a); });
         },
         {{"U2", "01", Match::Unassigned}, {"U1", "01", Match::SameType}}},
        {"exported, then the table emptied behind the service's back",
         [&] {
             const TUserTableFileResult r = Ask<TUserTableFileResult>(
                 [&](QObject *c, auto a) { service_->ExportUserTable(file, c, a); });
             Net().Exec("delete from UserEquipment");
             return r.Message;
         },
         {{"U1", "01", Match::SameType}, {"B1", "02", Match::SameType}}},
        {"the account file imported",
         [&] {
             const TUserTableFileResult r = Ask<TUserTableFileResult>(
                 [&](QObject *c, auto a) { service_->ImportUserTable(file, c, a); });
             return r.Message + r.Detail;
         },
         {{"U1", "01", Match::SameType},
          {"N1", "07", Match::SameType},
          {"B1", "02", Match::SameType},
          {"U2", "01", Match::Unassigned}}},
        {"an account deleted",
         [&] { return Changed([&](QObject *c, auto a) { service_->DeleteAccount("bob", c, a); }); },
         {{"B1", "02", Match::Unassigned}, {"N1", "07", Match::SameType}}},
    };
    for (const auto &step : steps) {
        const QString error = step.change();
        EXPECT_TRUE(error.isEmpty()) << step.what << ": " << error.toStdString();
        for (const auto &[code, type, match] : step.expected)
            EXPECT_STREQ(MatchName(codes_.Find(code, type)), MatchName(match))
                << step.what << ": " << code;
    }
}

// Who hears of a unit coming and going: its owners with their names for it,
// then the super users, as the notices' look-up would read them.
TEST_P(AssignedCodesService, KnowsWhoHearsOfAUnitAndFollowsTheSuperUsers) {
    const auto audience = [&](const char *code) {
        QStringList heard;
        const std::optional<TAssignedCodes::TAudience> a = codes_.AudienceOf(code);
        if (!a)
            return QStringLiteral("not loaded");
        for (const TAssignedCodes::TOwner &owner : a->owners)
            heard << owner.UserName + QLatin1Char('=') + owner.EquipmentName;
        return heard.join(u' ') + QLatin1String(" | ") + a->superUsers.join(u' ');
    };
    EXPECT_EQ(audience("U1"), "anna=Name of U1 | ");
    EXPECT_EQ(audience("NONE"), " | ");

    const struct {
        const char *what;
        std::function<void(QObject *)> change;
        const char *u1;
    } steps[] = {
        {"a super user added",
         [&](QObject *c) {
             service_->AddSuperUser("root", "pw", c, [](const TAddSuperUserResult &) {});
         },
         "anna=Name of U1 | root"},
        {"a second owner",
         [&](QObject *c) {
             service_->AssignUnit({"bob", "U1", "Mast", "01"}, c, [](auto) {});
         },
         "anna=Name of U1 bob=Mast | root"},
        {"the super user suspended",
         [&](QObject *c) { service_->SetSuspended("root", true, c, [](auto) {}); },
         "anna=Name of U1 bob=Mast | "},
    };
    for (const auto &step : steps) {
        QObject context;
        step.change(&context);
        EXPECT_TRUE(mmstest::PumpEventsUntil([&] { return audience("U1") == step.u1; },
                                             std::chrono::seconds(10)))
            << step.what << ": " << audience("U1").toStdString();
    }
    codes_.Invalidate();
    EXPECT_EQ(audience("U1"), "not loaded");
}

INSTANTIATE_TEST_SUITE_P(Kinds, AssignedCodes, testing::Values(quint8(1), quint8(3)),
                         storetest::KindParamName);
INSTANTIATE_TEST_SUITE_P(Kinds, AssignedCodesService, testing::Values(quint8(1), quint8(3)),
                         storetest::KindParamName);

} // namespace
