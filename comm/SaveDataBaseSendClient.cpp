#include "SaveDataBaseSendClient.h"

#include "HistoryTables.h"
#include "LogCategories.h"
#include "NetD.h"
#include "ServerMetrics.h"

TSaveDataBaseSendClient::TSaveDataBaseSendClient(TClientLink &ClientTcp, TTempHistory &TempHistory,
                                                 TCommInfoHint CommInfoHint, TLinkPaces paces,
                                                 TClock clock)
    : FClientTcp(ClientTcp), lstTempHistory(TempHistory), FCommInfoHint(std::move(CommInfoHint)),
      paces_(paces),
      clock_(clock ? std::move(clock) : TClock([] { return QDateTime::currentDateTime(); })) {}

TSaveDataBaseSendClient::~TSaveDataBaseSendClient() {
    Stop();
}

void TSaveDataBaseSendClient::Start() {
    worker_.Start([this] { Run(); });
}

void TSaveDataBaseSendClient::Stop() {
    worker_.Stop();
}

bool TSaveDataBaseSendClient::Pause(std::chrono::milliseconds time) {
    return worker_.Pause(time);
}

void TSaveDataBaseSendClient::Run() {
    do {
        try {
            Pass();
        } catch (const std::exception &e) {
            // Whatever went wrong, the next pass starts after the pause.
            qCDebug(lcClient) << "reply pass failed:" << e.what();
        }
    } while (Pause(paces_.replyPass));
    if (THistoryBacklog *backlog = Backlog()) {
        // Rows still waiting get one last chance before the process ends.
        backlog->Flush(backlog->Size());
        backlog->ReportLeft();
    }
    if (dmNet)
        dmNet->ReleaseThreadConnection();
}

THistoryBacklog *TSaveDataBaseSendClient::Backlog() {
    if (!dmNet)
        return nullptr;
    if (!backlog_ || &backlog_->Db() != dmNet)
        backlog_ = std::make_unique<THistoryBacklog>(*dmNet, FCommInfoHint);
    return backlog_.get();
}

void TSaveDataBaseSendClient::Pass() {
    // Rows that waited for the database go first, so rows stay in order; a
    // long backlog is written a slice per pass.
    constexpr std::size_t FlushPerPass = 1000;
    if (THistoryBacklog *backlog = Backlog(); backlog && backlog->Size() > 0)
        backlog->Flush(FlushPerPass);

    TTempHistory::TPosition from = 0;
    for (;;) {
        std::optional<TTempHistory::TTaken> taken =
            lstTempHistory.Next(from, clock_(), paces_.requestExpiry);
        if (!taken)
            return;
        const TTempHistoryInfo &E = taken->entry;
        const bool answered = taken->answered;

        if (answered) {
            // A failure here ends the pass; the entry stays and is tried again.
            try {
                SendAnswer(E);
            } catch (const DbUnavailable &e) {
                // The owners cannot be looked up; waiting would hold up every
                // other answer for the whole outage.
                if (FCommInfoHint)
                    FCommInfoHint(LogEvent(TLogKind::Error, TLogPane::Events,
                                           QStringLiteral("Server->Client (EquipmentCode:") +
                                               E.EquipmentCode + QStringLiteral("  SerialId:") +
                                               QString::number(E.SerialId) +
                                               QStringLiteral(") not broadcast: ") +
                                               QString::fromStdString(e.what()),
                                           clRed)
                                      .WithUnit(E.EquipmentCode));
            }
            SaveHistory(E);
        } else {
            CountMetric(&TServerMetrics::requestsExpired);
        }

        // The pass goes on after this entry; answers that came meanwhile
        // further up the list wait for the next pass.
        lstTempHistory.Remove(taken->position);
        from = taken->position + 1;
        if (!Pause(paces_.replyPerEntry))
            return;
    }
}

void TSaveDataBaseSendClient::SendAnswer(const TTempHistoryInfo &E) {
    QString EquipmentClientStr;
    if (E.OperateFlag == u"01" || E.OperateFlag == u"05") {
        EquipmentClientStr = FClientTcp.EquipmentBroadcast(
            E.EquipmentCode, u'*' + E.OperateFlag + E.EquipmentCode + u'@' + E.EquipmentIp + u'&' +
                                 QString::number(E.EquipmentPort) + u'^' + E.BodyValue + u'#');
    } else {
        const QString answer = QStringLiteral("*01") + E.EquipmentCode + u'@' + E.EquipmentIp +
                               u'&' + QString::number(E.EquipmentPort) + u'^' + E.BodyValue + u'#' +
                               E.EquipmentName + u'*';
        if (FClientTcp.SendToConnection(E.Client(), answer))
            EquipmentClientStr = QStringLiteral("Equipment:") + E.EquipmentName +
                                 QStringLiteral("  UserName:") + E.UserName +
                                 QStringLiteral("  ClientIP:") + E.ClientIp +
                                 QStringLiteral("  ClientPort:") + QString::number(E.ClientPort);
    }
    if (!FCommInfoHint)
        return;
    TLogEvent event =
        LogEvent(E.OperateFlag == u"01" ? TLogKind::Report : TLogKind::Reply, TLogPane::Traffic,
                 QStringLiteral("Server->Client (") + EquipmentClientStr +
                     QStringLiteral("  SiteNo.:") + E.SiteNum + QStringLiteral("  EquipmentNo.:") +
                     QString::number(E.EquipmentNum) + QStringLiteral("  SerialId:") +
                     QString::number(E.SerialId) + u')' + u'\r' + E.BodyValue,
                 clYellow);
    event.WithUnit(E.EquipmentCode).WithUser(E.UserName).WithPeer(E.ClientIp, E.ClientPort);
    // A report's body is the frame as the unit sent it: views decode its
    // items (the alarm states) from the event.
    if (E.OperateFlag == u"01")
        event.WithFrame(QByteArray::fromHex(E.BodyValue.toLatin1()));
    FCommInfoHint(event);
}

void TSaveDataBaseSendClient::SaveHistory(const TTempHistoryInfo &E) {
    THistoryBacklog *backlog = Backlog();
    if (!E.ErrorValue.isEmpty() || E.DataBody.isEmpty() || E.StoredElsewhere || !backlog)
        return;
    try {
        if (E.OperateFlag == u"01")
            backlog->Save(TAlarmHistoryRow{E.EquipmentCode, E.DataBody, E.ReturnTime});
        else if (E.OperateFlag == u"02" || E.OperateFlag == u"03")
            backlog->Save(TQueryHistoryRow{E.EquipmentName, E.EquipmentCode, E.OperateFlag,
                                           E.QueryMode, E.DataBody, E.QueryTime, E.ReturnTime});
    } catch (const std::exception &e) {
        // A row the database refuses for itself is lost (the entry is removed
        // all the same); the operator is told, so it does not go unnoticed.
        if (FCommInfoHint)
            FCommInfoHint(LogEvent(TLogKind::Error, TLogPane::Events,
                                   QStringLiteral("Save history (EquipmentCode:") +
                                       E.EquipmentCode + QStringLiteral("  SerialId:") +
                                       QString::number(E.SerialId) + QStringLiteral(") failed: ") +
                                       QString::fromStdString(e.what()),
                                   clRed)
                              .WithUnit(E.EquipmentCode));
    }
}
