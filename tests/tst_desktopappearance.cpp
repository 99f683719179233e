// SPDX-License-Identifier: MIT
#include "DesktopAppearance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

// The light or dark preference read from a desktop portal on a private session bus.
class TestDesktopAppearance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void followsThePortal()
    {
        QProcess portal;
        startPortal(portal, 1);
        // The portal's answer comes after the constructor, in the event loop.
        DesktopAppearance appearance;
        QTRY_VERIFY_WITH_TIMEOUT(appearance.prefersDark(), 5000);

        QSignalSpy changed(&appearance, &DesktopAppearance::prefersDarkChanged);
        portal.write("2\n");
        QVERIFY(changed.wait(5000));
        QVERIFY(!appearance.prefersDark());

        // "No preference" falls back to the palette, which is light here.
        portal.write("1\n");
        QVERIFY(changed.wait(5000));
        portal.write("0\n");
        QVERIFY(changed.wait(5000));
        QVERIFY(!appearance.prefersDark());
        stopPortal(portal);
    }

    // Each reader is its owner's to end: one that is gone, with its question to the portal
    // still open or once subscribed to its changes, hears nothing more; another still follows.
    void aReaderThatIsGoneHearsNothing()
    {
        QProcess portal;
        startPortal(portal, 1);
        delete new DesktopAppearance;
        DesktopAppearance kept;
        {
            DesktopAppearance ended;
            QTRY_VERIFY_WITH_TIMEOUT(ended.prefersDark(), 5000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(kept.prefersDark(), 5000);

        QSignalSpy changed(&kept, &DesktopAppearance::prefersDarkChanged);
        portal.write("2\n");
        QVERIFY(changed.wait(5000));
        QVERIFY(!kept.prefersDark());
        stopPortal(portal);
    }

    void withoutPortalUsesThePalette()
    {
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop")));
        DesktopAppearance appearance;
        QSignalSpy changed(&appearance, &DesktopAppearance::prefersDarkChanged);
        QCOMPARE(appearance.prefersDark(), DesktopAppearance::darkFromPalette(QGuiApplication::palette()));
        // The bus's error answer leaves the palette's guess in place.
        QVERIFY(!changed.wait(300));
        QCOMPARE(appearance.prefersDark(), DesktopAppearance::darkFromPalette(QGuiApplication::palette()));
    }

private:
    static void startPortal(QProcess &portal, int scheme)
    {
        portal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        portal.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(TARVOID_FAKE_PORTAL), QString::number(scheme)});
        QVERIFY(portal.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(portal.canReadLine(), 10000);
        QCOMPARE(portal.readLine().trimmed(), QByteArray("ready"));
    }

    static void stopPortal(QProcess &portal)
    {
        portal.closeWriteChannel();
        QVERIFY(portal.waitForFinished(5000));
    }
};

QTEST_MAIN(TestDesktopAppearance)
#include "tst_desktopappearance.moc"
