// SPDX-License-Identifier: MIT
// The real app ends on SIGTERM, SIGINT and SIGHUP as when its window is closed: exit status 0,
// its callback socket and lock file gone, and a call to the secret store in flight (the
// keyring's daemon stopped) ended within the store's bound.
#include "BuildTree.h"
#include "CallbackRoute.h"
#include "OIDCConfig.h"
#include "SecretStoreTesting.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

using namespace SecretStoreTesting;

class TestAppSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void endsAsWhenClosed_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("storeStopped");
        QTest::newRow("SIGTERM, a store call in flight") << int(SIGTERM) << true;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
    }
    void endsAsWhenClosed()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, storeStopped);
        const QString socket = CallbackRoute::socketPath(OIDCConfig::appIdentifier);
        const QString lock = QFileInfo(socket).dir().filePath(OIDCConfig::appIdentifier + QStringLiteral(".lock"));
        QVERIFY(!socket.isEmpty());
        QVERIFY(!QFileInfo::exists(socket));

        pid_t stopped = 0;
        const auto continueDaemon = qScopeGuard([&stopped] {
            if (stopped > 0)
                ::kill(stopped, SIGCONT);
        });
        if (storeStopped) {
            stopped = stopKeyringDaemon();
            QVERIFY(stopped > 0);
        }

        QProcess app;
        app.setProgram(QStringLiteral(TARVOID_BUILD_TREE_EXECUTABLE));
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start();
        QVERIFY(app.waitForStarted());
        // Listening: its socket and lock file are there. Without a stopped store, the first
        // frame too (the window request is answered from the event loop).
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket) && QFileInfo::exists(lock), 10000);
        if (!storeStopped)
            QTRY_COMPARE_WITH_TIMEOUT(CallbackRoute::send(OIDCConfig::appIdentifier, {}, 1000),
                                      CallbackRoute::SendResult::delivered, 10000);

        QElapsedTimer sinceSignal;
        sinceSignal.start();
        QCOMPARE(::kill(pid_t(app.processId()), signalNumber), 0);
        QVERIFY(app.waitForFinished(20000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        if (storeStopped) {
            // The daemon never answered: the store gave up on it at its bound (5 s) at the start
            // and again when the app ended, not later.
            QVERIFY(processStopped(stopped));
            QVERIFY2(sinceSignal.elapsed() < 14000, qPrintable(QString::number(sinceSignal.elapsed())));
        }
        QVERIFY(!QFileInfo::exists(socket));
        QVERIFY(!QFileInfo::exists(lock));
    }
};

QTEST_MAIN(TestAppSignals)
#include "tst_app_signals.moc"
