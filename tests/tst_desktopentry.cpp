// SPDX-License-Identifier: MIT
#include "AppStartup.h"
#include "DesktopEntry.h"
#include "OIDCConfig.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

QString userEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) + QLatin1Char('/')
        + DesktopEntry::fileName(OIDCConfig::appIdentifier);
}

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

/// Runs a desktop tool; its trimmed stdout, or nothing when it is missing or fails.
std::optional<QString> run(const QString &program, const QStringList &arguments)
{
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return {};
    QProcess process;
    process.start(path, arguments);
    if (!process.waitForFinished(15000) || process.exitCode() != 0) {
        qWarning() << program << arguments << process.readAllStandardError();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

/// GLib's own reading of a desktop entry: launches `entry` with `uri` as a desktop would.
const char *launchScript = R"(
import sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
sys.exit(0 if info and info.launch_uris([sys.argv[2]], None) else 1)
)";

} // namespace

// The desktop entry that routes the app's scheme to the executable. Each test runs in a
// throwaway home, so registering here touches no real desktop.
class TestDesktopEntry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void quoteExecArgument_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain path") << QStringLiteral("/usr/bin/TarvoIDDemo") << QStringLiteral("/usr/bin/TarvoIDDemo");
        QTest::newRow("space") << QStringLiteral("/home/a b/TarvoIDDemo") << QStringLiteral("\"/home/a b/TarvoIDDemo\"");
        QTest::newRow("percent") << QStringLiteral("/opt/100%/app") << QStringLiteral("/opt/100%%/app");
        QTest::newRow("dollar and quote") << QStringLiteral("/x/$HOME\"q") << QStringLiteral("\"/x/\\\\$HOME\\\\\"q\"");
        QTest::newRow("backslash") << QStringLiteral("/x/a\\b") << QStringLiteral("\"/x/a\\\\\\\\b\"");
        QTest::newRow("backtick") << QStringLiteral("/x/`id`") << QStringLiteral("\"/x/\\\\`id\\\\`\"");
    }
    void quoteExecArgument()
    {
        QFETCH(QString, argument);
        QFETCH(QString, quoted);
        QCOMPARE(DesktopEntry::quoteExecArgument(argument), quoted);
    }

    // The entry claims the scheme and launches the executable with the URL as its one
    // argument, even from a path full of reserved characters, as GLib reads it.
    void registeredEntryLaunches()
    {
        QTemporaryDir temp;
        const QString folder = temp.path() + QStringLiteral("/build tree $HOME \"q\" `x`");
        QVERIFY(QDir().mkpath(folder));
        const QString executable = folder + QStringLiteral("/Tarvo app");
        const QString record = temp.path() + QStringLiteral("/arguments");
        {
            QFile script(executable);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$TARVOID_RECORD\"\n");
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("TARVOID_RECORD", QFile::encodeName(record));

        QCOMPARE(DesktopEntry::registerUserEntry(OIDCConfig::appIdentifier, executable, QStringLiteral("/icons/x.svg")), DesktopEntry::Result::written);
        const QString text = readText(userEntryPath());
        QCOMPARE(text, DesktopEntry::text(OIDCConfig::appIdentifier, executable, QStringLiteral("/icons/x.svg")));
        QVERIFY(text.contains(QStringLiteral("\nMimeType=x-scheme-handler/") + OIDCConfig::appIdentifier + QStringLiteral(";\n")));
        QVERIFY(text.contains(QStringLiteral("\nIcon=/icons/x.svg\n")));
        // The launcher then hands its activation token to the start (DESKTOP_STARTUP_ID).
        QVERIFY(text.contains(QStringLiteral("\nStartupNotify=true\n")));

        const QString url = OIDCConfig::redirectURI + QStringLiteral("?code=a%20b&state=$s");
        QVERIFY(run(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QLatin1String(launchScript), userEntryPath(), url}));
        QTRY_VERIFY(QFile::exists(record));
        QTRY_COMPARE(readText(record), QStringLiteral("1\n") + url + QLatin1Char('\n'));

        // The desktop's own tools accept the entry and take it as the scheme's default.
        for (const char *tool : {"desktop-file-validate", "xdg-mime"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed (desktop-file-utils, xdg-utils)").arg(QLatin1String(tool))));
        }
        QVERIFY(run(QStringLiteral("desktop-file-validate"), {userEntryPath()}));
        QCOMPARE(run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                                  QStringLiteral("x-scheme-handler/") + OIDCConfig::appIdentifier}),
                 std::optional<QString>(DesktopEntry::fileName(OIDCConfig::appIdentifier)));
    }

    // A start registers only when the entry does not already point at this executable.
    void registersOnlyWhenChanged()
    {
        QFile::remove(userEntryPath());
        QCOMPARE(DesktopEntry::registerUserEntry(OIDCConfig::appIdentifier, QStringLiteral("/a/TarvoIDDemo"), QStringLiteral("/a/icon.svg")), DesktopEntry::Result::written);
        const QDateTime written = QFileInfo(userEntryPath()).lastModified();
        QCOMPARE(DesktopEntry::registerUserEntry(OIDCConfig::appIdentifier, QStringLiteral("/a/TarvoIDDemo"), QStringLiteral("/a/icon.svg")), DesktopEntry::Result::unchanged);
        QCOMPARE(QFileInfo(userEntryPath()).lastModified(), written);
        QCOMPARE(DesktopEntry::registerUserEntry(OIDCConfig::appIdentifier, QStringLiteral("/b/TarvoIDDemo"), QStringLiteral("/a/icon.svg")), DesktopEntry::Result::written);
        QVERIFY(readText(userEntryPath()).contains(QStringLiteral("\nExec=/b/TarvoIDDemo %u\n")));
    }

    // Only the build tree's own executable registers itself: this test program does not.
    void otherExecutablesDoNotRegister()
    {
        QFile::remove(userEntryPath());
        AppStartup::registerBuildTreeExecutable();
        QVERIFY(!QFile::exists(userEntryPath()));
    }
};

QTEST_GUILESS_MAIN(TestDesktopEntry)
#include "tst_desktopentry.moc"
