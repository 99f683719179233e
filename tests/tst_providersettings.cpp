// SPDX-License-Identifier: MIT
#include "ProviderSettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(ProviderSettings::Values)

namespace ProviderSettings {
// What QCOMPARE prints for two sets of values that differ.
char *toString(const Values &values)
{
    return QTest::toString(QStringList{values.issuer, values.portal, values.clientID, values.scopes,
                                       values.redirect == Redirect::Loopback ? QStringLiteral("loopback")
                                                                             : QStringLiteral("scheme"),
                                       QString::number(values.loopbackPort)}
                               .join(QStringLiteral(" | ")));
}
} // namespace ProviderSettings

// The rules of the provider settings (the same code checks the build's -D values) and the
// reading of client.conf.
class TestProviderSettings : public QObject
{
    Q_OBJECT

    const ProviderSettings::Values defaults{QStringLiteral("https://localhost:8443"),
                                            QStringLiteral("https://localhost:8443"),
                                            QStringLiteral("tarvoid-demo-ios"),
                                            QStringLiteral("openid profile email groups offline_access"),
                                            ProviderSettings::Redirect::Scheme,
                                            0};

private Q_SLOTS:
    void rules_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");

        const QString issuer = QStringLiteral("issuer");
        const QString portal = QStringLiteral("portal");
        const QString app = QStringLiteral("app");
        const QString client = QStringLiteral("client_id");
        const QString scopes = QStringLiteral("scopes");
        const QString redirect = QStringLiteral("redirect");
        const QString port = QStringLiteral("loopback_port");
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

        row(client, "tarvoid-demo-ios", true);
        row(client, "8f3c2a71-client", true);
        row(client, "0oa1b2c3d4E5f6G7h8i9", true);
        row(client, "123456789012-abc.apps.googleusercontent.com", true);
        row(client, "a", true);
        row(client, "!~\"#%&'()*+,/:;<=>?@[\\]^`{|}", true);
        row(client, qPrintable(QString(255, QLatin1Char('x'))), true);
        row(client, qPrintable(QString(256, QLatin1Char('x'))), false);
        row(client, "", false);
        row(client, "my client", false);
        row(client, "tab\there", false);
        row(client, "caf\xc3\xa9", false);
        row(client, "del\x7f", false);

        row(scopes, "openid", true);
        row(scopes, "openid profile email offline_access", true);
        row(scopes, "profile openid", true);
        row(scopes, "openid api://demo/read urn:x:y", true);
        row(scopes, "openid !#$%&'()*+,-./:;<=>?@[]^_`{|}~", true);
        row(scopes, "", false);
        row(scopes, "profile email", false);
        row(scopes, "OpenID profile", false);
        row(scopes, "openid  profile", false);
        row(scopes, "openid profile ", false);
        row(scopes, " openid", false);
        row(scopes, "openid\tprofile", false);
        row(scopes, "openid pro\"file", false);
        row(scopes, "openid pro\\file", false);
        row(scopes, "openid caf\xc3\xa9", false);
        row(scopes, "openid profile openid", false);
        row(scopes, "openid email email", false);

        row(redirect, "scheme", true);
        row(redirect, "loopback", true);
        row(redirect, "Loopback", false);
        row(redirect, "http", false);
        row(redirect, "", false);

        row(port, "1024", true);
        row(port, "8765", true);
        row(port, "65535", true);
        row(port, "1023", false);
        row(port, "80", false);
        row(port, "0", false);
        row(port, "65536", false);
        row(port, "99999", false);
        row(port, "08765", false);
        row(port, "+8765", false);
        row(port, "8765x", false);
        row(port, "", false);
    }

    void rules()
    {
        QFETCH(QString, setting);
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        using Rule = QString (*)(QStringView);
        const QHash<QString, Rule> rules{
            {QStringLiteral("issuer"), &ProviderSettings::issuerProblem},
            {QStringLiteral("portal"), &ProviderSettings::portalProblem},
            {QStringLiteral("app"), &ProviderSettings::appIdentifierProblem},
            {QStringLiteral("client_id"), &ProviderSettings::clientIDProblem},
            {QStringLiteral("scopes"), &ProviderSettings::scopesProblem},
            {QStringLiteral("redirect"), &ProviderSettings::redirectProblem},
            {QStringLiteral("loopback_port"), &ProviderSettings::loopbackPortProblem},
        };
        const QString problem = rules.value(setting)(value);
        QCOMPARE(problem.isEmpty(), accepted);
        if (!accepted)
            QVERIFY2(problem.startsWith(QLatin1String("must ")), qPrintable(problem));
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<ProviderSettings::Values>("values");
        QTest::addColumn<QString>("error");

        // The defaults with what a file changes.
        const auto with = [this](auto change) {
            ProviderSettings::Values values = defaults;
            change(values);
            return values;
        };
        const QString pathIssuer = QStringLiteral("https://localhost:24593/api/oidc");
        const QString keyList = QStringLiteral("(the keys are issuer, portal, client_id, scopes, redirect and loopback_port)");

        QTest::newRow("empty file") << QByteArray() << defaults << QString();
        QTest::newRow("comments and blank lines only")
            << QByteArray("# nothing yet\n\n  ; nor here\n") << defaults << QString();
        QTest::newRow("issuer only, the portal stays")
            << QByteArray("issuer = https://localhost:24593/api/oidc\n")
            << with([&](auto &v) { v.issuer = pathIssuer; }) << QString();
        QTest::newRow("both, spaces, tabs, CRLF, a BOM, no final line feed")
            << QByteArray("\xEF\xBB\xBF# provider\r\n\tportal=https://localhost:24593 \r\n  issuer   =  https://localhost:24593/api/oidc")
            << with([&](auto &v) {
                   v.issuer = pathIssuer;
                   v.portal = QStringLiteral("https://localhost:24593");
               })
            << QString();
        QTest::newRow("trailing slash kept as written")
            << QByteArray("issuer = https://id.example.com/\n")
            << with([](auto &v) { v.issuer = QStringLiteral("https://id.example.com/"); }) << QString();
        QTest::newRow("a provider that assigns the client id, scheme route")
            << QByteArray("client_id = 0oa1b2c3d4E5f6G7h8i9\nscopes = openid profile email\nredirect = scheme\n")
            << with([](auto &v) {
                   v.clientID = QStringLiteral("0oa1b2c3d4E5f6G7h8i9");
                   v.scopes = QStringLiteral("openid profile email");
               })
            << QString();
        QTest::newRow("scopes kept in the order written")
            << QByteArray("scopes=email openid offline_access profile\n")
            << with([](auto &v) { v.scopes = QStringLiteral("email openid offline_access profile"); }) << QString();
        QTest::newRow("loopback, the system picks the port")
            << QByteArray("redirect = loopback\n")
            << with([](auto &v) { v.redirect = ProviderSettings::Redirect::Loopback; }) << QString();
        QTest::newRow("loopback with a fixed port, the port first")
            << QByteArray("loopback_port = 8765\nredirect = loopback\nclient_id = 8f3c2a71-client\n")
            << with([](auto &v) {
                   v.redirect = ProviderSettings::Redirect::Loopback;
                   v.loopbackPort = 8765;
                   v.clientID = QStringLiteral("8f3c2a71-client");
               })
            << QString();

        QTest::newRow("bad issuer")
            << QByteArray("# x\nissuer = http://localhost:24593/api/oidc\n") << defaults
            << QStringLiteral("client.conf:2: issuer must be an https URL with a host, an optional port and an "
                              "optional path, without user info, query or fragment, for example "
                              "https://id.example.com or https://id.example.com/realms/demo "
                              "(got \"http://localhost:24593/api/oidc\")");
        QTest::newRow("empty issuer") << QByteArray("issuer =\n") << defaults
                                      << QStringLiteral("client.conf:1: issuer must be ");
        QTest::newRow("portal with a path")
            << QByteArray("issuer = https://localhost:24593/api/oidc\nportal = https://localhost:24593/portal\n")
            << defaults << QStringLiteral("client.conf:2: portal must be an https URL with a host and an optional port");
        QTest::newRow("a misspelt key does not leave the default in force")
            << QByteArray("isuer = https://localhost:24593/api/oidc\n") << defaults
            << QStringLiteral("client.conf:1: unknown key \"isuer\" ") + keyList;
        QTest::newRow("keys are lower case") << QByteArray("Issuer = https://localhost:24593\n") << defaults
                                             << QStringLiteral("client.conf:1: unknown key \"Issuer\"");
        QTest::newRow("client-id is not client_id") << QByteArray("client-id = other\n") << defaults
                                                    << QStringLiteral("client.conf:1: unknown key \"client-id\"");
        QTest::newRow("a secret has no key") << QByteArray("client_id = a\nclient_secret = s3cr3t\n") << defaults
                                             << QStringLiteral("client.conf:2: unknown key \"client_secret\"");
        QTest::newRow("set twice")
            << QByteArray("issuer = https://a.example.com\n\nissuer = https://b.example.com\n") << defaults
            << QStringLiteral("client.conf:3: issuer is set twice (first on line 1)");
        QTest::newRow("client_id set twice")
            << QByteArray("client_id = a\nscopes = openid\nclient_id = a\n") << defaults
            << QStringLiteral("client.conf:3: client_id is set twice (first on line 1)");
        QTest::newRow("section header") << QByteArray("[General]\nissuer = https://a.example.com\n") << defaults
                                        << QStringLiteral("client.conf:1: not a \"key = value\" line");
        QTest::newRow("quoted value")
            << QByteArray("issuer = \"https://a.example.com\"\n") << defaults
            << QStringLiteral("client.conf:1: issuer must be ");
        QTest::newRow("client id with a space")
            << QByteArray("client_id = my app\n") << defaults
            << QStringLiteral("client.conf:1: client_id must be the identifier the provider assigned: 1 to 255 "
                              "printable ASCII characters without spaces (got \"my app\")");
        QTest::newRow("empty client id") << QByteArray("client_id =\n") << defaults
                                         << QStringLiteral("client.conf:1: client_id must be ");
        QTest::newRow("scopes without openid")
            << QByteArray("scopes = profile email\n") << defaults
            << QStringLiteral("client.conf:1: scopes must include openid (got \"profile email\")");
        QTest::newRow("a scope twice")
            << QByteArray("scopes = openid email email\n") << defaults
            << QStringLiteral("client.conf:1: scopes must name each scope once (email is there twice)");
        QTest::newRow("scopes separated by a comma: \"openid,\" is not openid")
            << QByteArray("scopes = openid, profile\n") << defaults
            << QStringLiteral("client.conf:1: scopes must include openid");
        QTest::newRow("scopes separated by two spaces")
            << QByteArray("scopes = openid  profile\n") << defaults
            << QStringLiteral("client.conf:1: scopes must be ");
        QTest::newRow("unknown redirect") << QByteArray("redirect = https\n") << defaults
                                          << QStringLiteral("client.conf:1: redirect must be scheme or loopback (got \"https\")");
        QTest::newRow("a privileged port")
            << QByteArray("redirect = loopback\nloopback_port = 443\n") << defaults
            << QStringLiteral("client.conf:2: loopback_port must be a port number from 1024 to 65535 (got \"443\")");
        QTest::newRow("a port without the loopback route")
            << QByteArray("loopback_port = 8765\n") << defaults
            << QStringLiteral("client.conf:1: loopback_port is only allowed with redirect = loopback");
        QTest::newRow("a port with the scheme route")
            << QByteArray("redirect = scheme\n# fixed\nloopback_port = 8765\n") << defaults
            << QStringLiteral("client.conf:3: loopback_port is only allowed with redirect = loopback");
        QTest::newRow("a bad line after a port without loopback is named first")
            << QByteArray("loopback_port = 8765\nscopes = email\n") << defaults
            << QStringLiteral("client.conf:2: scopes must include openid");
    }

    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(ProviderSettings::Values, values);
        QFETCH(QString, error);

        const ProviderSettings::ReadResult result = ProviderSettings::parse(text, QStringLiteral("client.conf"), defaults);
        if (error.isEmpty()) {
            QCOMPARE(result.error, QString());
            QCOMPARE(result.values, values);
        } else {
            QVERIFY2(result.error.startsWith(error), qPrintable(result.error));
            QVERIFY(!result.error.contains(QLatin1Char('\n')));
        }
    }

    // A text longer than any client.conf is refused whole, named as the file; one byte less is read.
    void overlongText()
    {
        QByteArray text = "issuer = https://localhost:24593/api/oidc\n";
        text += QByteArray(ProviderSettings::maxFileBytes + 1 - text.size(), '#');
        ProviderSettings::ReadResult result = ProviderSettings::parse(text, QStringLiteral("/x/client.conf"), defaults);
        QCOMPARE(result.error, QStringLiteral("/x/client.conf: is longer than 64 KiB, which no client.conf is"));
        text.chop(1);
        result = ProviderSettings::parse(text, QStringLiteral("/x/client.conf"), defaults);
        QCOMPARE(result.error, QString());
        QCOMPARE(result.values.issuer, QStringLiteral("https://localhost:24593/api/oidc"));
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
