// SPDX-License-Identifier: MIT
#include "AppStartup.h"
#include "KeychainStore.h"

#include <QProcess>
#include <QTest>

// The session store against Secret Services that treat CreateItem's "replace" flag in the
// three ways a service may: honour it, reject the call, or ignore the flag and add beside the
// old item. The service is tests/support/fake_secret_service.py on a private bus (`isolated
// --bus-only`), which reports every call that changes an item.
namespace {

AuthSession session(const QString &tag)
{
    return AuthSession{QStringLiteral("access-") + tag, QStringLiteral("refresh-") + tag, QStringLiteral("id-") + tag,
                       Timestamp{722592000.5}, QStringLiteral("{\n  \"sub\" : \"") + tag + QStringLiteral("\"\n}"),
                       QStringLiteral("{}")};
}

const QString item1 = QStringLiteral("/org/freedesktop/secrets/collection/login/1");
const QString item2 = QStringLiteral("/org/freedesktop/secrets/collection/login/2");

} // namespace

class TestKeychainStoreReplace : public QObject
{
    Q_OBJECT

    QProcess m_service;

    /// The service's report lines that have come so far.
    QStringList reported()
    {
        QStringList lines;
        while (m_service.waitForReadyRead(200) || m_service.canReadLine()) {
            while (m_service.canReadLine()) {
                const QString line = QString::fromUtf8(m_service.readLine()).trimmed();
                if (!line.isEmpty())
                    lines.append(line);
            }
        }
        return lines;
    }

private Q_SLOTS:
    void saves_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("firstSave");
        QTest::addColumn<QStringList>("secondSave");
        QTest::addColumn<QString>("kept");
        // In place, in one call.
        QTest::newRow("replace honoured") << QStringLiteral("honour") << QStringList{QStringLiteral("create replace=1 -> ") + item1}
                                          << QStringList{QStringLiteral("create replace=1 -> ") + item1} << item1;
        // Delete, then add.
        QTest::newRow("replace rejected")
            << QStringLiteral("reject")
            << QStringList{QStringLiteral("create replace=1 rejected"), QStringLiteral("create replace=0 -> ") + item1}
            << QStringList{QStringLiteral("create replace=1 rejected"), QStringLiteral("delete ") + item1,
                           QStringLiteral("create replace=0 -> ") + item2}
            << item2;
        // Added beside the old item, which goes after.
        QTest::newRow("replace ignored") << QStringLiteral("ignore") << QStringList{QStringLiteral("create replace=1 -> ") + item1}
                                         << QStringList{QStringLiteral("create replace=1 -> ") + item2,
                                                        QStringLiteral("delete ") + item1}
                                         << item2;
    }

    // Whatever the service does with the flag, a save leaves one item with the new session.
    void saves()
    {
        QFETCH(QString, mode);
        QFETCH(QStringList, firstSave);
        QFETCH(QStringList, secondSave);
        QFETCH(QString, kept);
        m_service.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(TARVOID_FAKE_SECRET_SERVICE), mode});
        QVERIFY(m_service.waitForStarted());
        while (!m_service.canReadLine())
            QVERIFY(m_service.waitForReadyRead(10000));
        QCOMPARE(m_service.readLine().trimmed(), QByteArray("ready"));

        QVERIFY(!AppStartup::sessionStore().load());
        AppStartup::sessionStore().save(session(QStringLiteral("first")));
        QCOMPARE(reported(), firstSave);
        QCOMPARE(AppStartup::sessionStore().load(), std::optional(session(QStringLiteral("first"))));
        AppStartup::sessionStore().save(session(QStringLiteral("second")));
        QCOMPARE(reported(), secondSave);
        QCOMPARE(AppStartup::sessionStore().load(), std::optional(session(QStringLiteral("second"))));
        AppStartup::sessionStore().clear();
        QCOMPARE(reported(), QStringList{QStringLiteral("delete ") + kept});
        QVERIFY(!AppStartup::sessionStore().load());
    }

    void cleanup()
    {
        m_service.closeWriteChannel();
        if (!m_service.waitForFinished(5000))
            m_service.kill();
        m_service.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestKeychainStoreReplace)
#include "tst_keychainstore_replace.moc"
