// SPDX-License-Identifier: MIT
#include "ProviderSettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// The rules of the provider settings (the same code checks the build's -D values) and the
// reading of client.conf.
class TestProviderSettings : public QObject
{
    Q_OBJECT

    const ProviderSettings::Values defaults{QStringLiteral("https://localhost:8443"),
                                            QStringLiteral("https://localhost:8443")};

private Q_SLOTS:
    void rules_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");

        const QString issuer = QStringLiteral("issuer");
        const QString portal = QStringLiteral("portal");
        const QString app = QStringLiteral("app");
        auto row = [](const QString &setting, const char *value, bool accepted) {
            QTest::addRow("%s %s", qPrintable(setting), value) << setting << QString::fromUtf8(value) << accepted;
        };

        row(issuer, "https://localhost:8443", true);
        row(issuer, "https://id.example.com", true);
        row(issuer, "https://ID.Example.com", true);
        row(issuer, "https://[::1]:8443", true);
        row(issuer, "https://127.0.0.1:8443", true);
        row(issuer, "https://localhost:8443/", true);
        row(issuer, "https://localhost:24593/api/oidc", true);
        row(issuer, "https://id.example.com/realms/demo/", true);
        row(issuer, "https://login.example.com/3f2a-b1c9/v2.0", true);
        row(issuer, "https://id.example.com/t%C3%A9nant", true);
        row(issuer, "https://localhost:1", true);
        row(issuer, "https://localhost:65535", true);
        row(issuer, "", false);
        row(issuer, "http://localhost:8443", false);
        row(issuer, "HTTPS://localhost:8443", false);
        row(issuer, "ftp://id.example.com", false);
        row(issuer, "localhost:8443", false);
        row(issuer, "//localhost:8443", false);
        row(issuer, "https://", false);
        row(issuer, "https:///realms/demo", false);
        row(issuer, "https://:8443", false);
        row(issuer, "https://id.example.com?x=1", false);
        row(issuer, "https://id.example.com/realms/demo?x=1", false);
        row(issuer, "https://id.example.com/?", false);
        row(issuer, "https://id.example.com#top", false);
        row(issuer, "https://id.example.com/realms/demo#", false);
        row(issuer, "https://user@id.example.com", false);
        row(issuer, "https://user:secret@id.example.com/realms", false);
        row(issuer, "https://@id.example.com", false);
        row(issuer, "https://localhost:0", false);
        row(issuer, "https://localhost:65536", false);
        row(issuer, "https://localhost:", false);
        row(issuer, "https://localhost:84x3", false);
        row(issuer, "https://-bad.example.com", false);
        row(issuer, "https://id.example.com./", false);
        row(issuer, "https://id.example.com/a b", false);
        row(issuer, "https://id.example.com/a\"b", false);
        row(issuer, "https://id.example.com/a\\b", false);
        row(issuer, "https://id.example.com/%zz", false);
        row(issuer, "https://id.example.com/t\xc3\xa9nant", false);
        row(issuer, " https://id.example.com", false);

        row(portal, "https://portal.example.com", true);
        row(portal, "https://localhost:8443", true);
        row(portal, "https://portal.example.com/", false);
        row(portal, "https://portal.example.com/demo", false);
        row(portal, "https://portal.example.com?x=1", false);
        row(portal, "https://user@portal.example.com", false);
        row(portal, "ftp://portal.example.com", false);

        row(app, "com.example.app", true);
        row(app, "com.example-corp.demo2", true);
        row(app, "Com.Example.App", false);
        row(app, "demo", false);
        row(app, "com..demo", false);
        row(app, "com.example_app", false);
        row(app, "1com.example", false);
    }

    void rules()
    {
        QFETCH(QString, setting);
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        const QString problem = setting == QLatin1String("issuer") ? ProviderSettings::issuerProblem(value)
            : setting == QLatin1String("portal")                    ? ProviderSettings::portalProblem(value)
                                                                    : ProviderSettings::appIdentifierProblem(value);
        QCOMPARE(problem.isEmpty(), accepted);
        if (!accepted)
            QVERIFY2(problem.startsWith(QLatin1String("must be ")), qPrintable(problem));
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("issuer");
        QTest::addColumn<QString>("portal");
        QTest::addColumn<QString>("error");

        const QString buildIssuer = defaults.issuer;
        const QString buildPortal = defaults.portal;
        const QString pathIssuer = QStringLiteral("https://localhost:24593/api/oidc");

        QTest::newRow("empty file") << QByteArray() << buildIssuer << buildPortal << QString();
        QTest::newRow("comments and blank lines only")
            << QByteArray("# nothing yet\n\n  ; nor here\n") << buildIssuer << buildPortal << QString();
        QTest::newRow("issuer only, the portal stays")
            << QByteArray("issuer = https://localhost:24593/api/oidc\n") << pathIssuer << buildPortal << QString();
        QTest::newRow("both, spaces, tabs, CRLF, a BOM, no final line feed")
            << QByteArray("\xEF\xBB\xBF# provider\r\n\tportal=https://localhost:24593 \r\n  issuer   =  https://localhost:24593/api/oidc")
            << pathIssuer << QStringLiteral("https://localhost:24593") << QString();
        QTest::newRow("trailing slash kept as written")
            << QByteArray("issuer = https://id.example.com/\n") << QStringLiteral("https://id.example.com/")
            << buildPortal << QString();

        QTest::newRow("bad issuer")
            << QByteArray("# x\nissuer = http://localhost:24593/api/oidc\n") << buildIssuer << buildPortal
            << QStringLiteral("client.conf:2: issuer must be an https URL with a host, an optional port and an "
                              "optional path, without user info, query or fragment, for example "
                              "https://id.example.com or https://id.example.com/realms/demo "
                              "(got \"http://localhost:24593/api/oidc\")");
        QTest::newRow("empty issuer") << QByteArray("issuer =\n") << buildIssuer << buildPortal
                                      << QStringLiteral("client.conf:1: issuer must be ");
        QTest::newRow("portal with a path")
            << QByteArray("issuer = https://localhost:24593/api/oidc\nportal = https://localhost:24593/portal\n")
            << buildIssuer << buildPortal << QStringLiteral("client.conf:2: portal must be an https URL with a host and an optional port");
        QTest::newRow("a misspelt key does not leave the default in force")
            << QByteArray("isuer = https://localhost:24593/api/oidc\n") << buildIssuer << buildPortal
            << QStringLiteral("client.conf:1: unknown key \"isuer\" (the keys are issuer and portal)");
        QTest::newRow("keys are lower case") << QByteArray("Issuer = https://localhost:24593\n") << buildIssuer
                                             << buildPortal << QStringLiteral("client.conf:1: unknown key \"Issuer\"");
        QTest::newRow("the client id stays fixed") << QByteArray("client_id = other\n") << buildIssuer << buildPortal
                                                   << QStringLiteral("client.conf:1: unknown key \"client_id\"");
        QTest::newRow("set twice")
            << QByteArray("issuer = https://a.example.com\n\nissuer = https://b.example.com\n") << buildIssuer
            << buildPortal << QStringLiteral("client.conf:3: issuer is set twice (first on line 1)");
        QTest::newRow("section header") << QByteArray("[General]\nissuer = https://a.example.com\n") << buildIssuer
                                        << buildPortal << QStringLiteral("client.conf:1: not a \"key = value\" line");
        QTest::newRow("quoted value")
            << QByteArray("issuer = \"https://a.example.com\"\n") << buildIssuer << buildPortal
            << QStringLiteral("client.conf:1: issuer must be ");
    }

    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, issuer);
        QFETCH(QString, portal);
        QFETCH(QString, error);

        const ProviderSettings::ReadResult result = ProviderSettings::parse(text, QStringLiteral("client.conf"), defaults);
        if (error.isEmpty()) {
            QCOMPARE(result.error, QString());
            QCOMPARE(result.values, (ProviderSettings::Values{issuer, portal}));
        } else {
            QVERIFY2(result.error.startsWith(error), qPrintable(result.error));
            QVERIFY(!result.error.contains(QLatin1Char('\n')));
        }
    }

    void readFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());

        // No file: the build's values, no error.
        const QString missing = dir.filePath(QStringLiteral("client.conf"));
        ProviderSettings::ReadResult result = ProviderSettings::readFile(missing, defaults);
        QCOMPARE(result.error, QString());
        QCOMPARE(result.values, defaults);

        // A file is read whole; its path names it in an error.
        QFile file(missing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("issuer = https://localhost:24593/api/oidc\nportal = https://localhost:24593/x\n");
        file.close();
        result = ProviderSettings::readFile(missing, defaults);
        QVERIFY2(result.error.startsWith(missing + QStringLiteral(":2: portal must be ")), qPrintable(result.error));

        // Something there that cannot be read is an error too, not the build's values.
        const QString folder = dir.filePath(QStringLiteral("folder.conf"));
        QVERIFY(QDir().mkpath(folder));
        result = ProviderSettings::readFile(folder, defaults);
        QVERIFY2(result.error.startsWith(folder + QStringLiteral(": cannot be read")), qPrintable(result.error));
    }

    void userFileFollowsXDGConfigHome()
    {
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", "/tmp/tarvoid-config-home");
        const QString path = ProviderSettings::userFilePath(QStringLiteral("com.example.app"));
        qputenv("XDG_CONFIG_HOME", saved);
        QCOMPARE(path, QStringLiteral("/tmp/tarvoid-config-home/com.example.app/client.conf"));
    }
};

QTEST_GUILESS_MAIN(TestProviderSettings)
#include "tst_providersettings.moc"
