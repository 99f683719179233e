// SPDX-License-Identifier: MIT
#include "ContentView.h"
#include "DesktopAppearance.h"
#include "DocumentLines.h"
#include "OIDCConfig.h"
#include "SessionSummary.h"

#include "ClientSettings.h"

#include <QDBusVariant>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QRawFont>
#include <QSet>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <ctime>

/// Stands in for the desktop's light or dark preference that the app hands to the screen.
class SettableAppearance : public AppearancePreference
{
public:
    bool prefersDark() const override { return m_dark; }
    // The value is stored before the signal goes out, so a slot that calls prefersDark() already
    // reads the new one. The signal is emitted on each call, even when the value stays the same;
    // styleFollowsTheAppearance() uses that to send a notice that changes nothing.
    void set(bool dark)
    {
        m_dark = dark;
        Q_EMIT prefersDarkChanged();
    }

private:
    bool m_dark = false;
};

// The screen's texts: everything the cards show that is computed rather than fixed.
class TestContentView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once, before the first test function, so the zone and the presentation set
    // here hold for the whole run.
    void initTestCase()
    {
        // A fixed zone, so that the expiry line's conversion to local time is known.
        qputenv("TZ", "Asia/Shanghai");
        // Makes the C library take up the TZ value just written.
        tzset();
        // Hands over a pointer to the member, so later calls to m_appearance.set() in the tests
        // reach the styles through it.
        ContentView::setUpPresentation(&m_appearance);
    }

    // The rows fix how the title is chosen: a non-empty "name", else "preferred_username", else
    // "sub", else a fixed text. A member that is not a string is passed over as if it were absent.
    void summary_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");

        // The subtitle when neither a user name nor an e-mail is given: a dash for the one, a "not
        // set" text for the other.
        const QString none = QStringLiteral("用户名: - · 邮箱: 未设置邮箱");
        QTest::newRow("all members") << QStringLiteral("{\"name\":\"林晓雨\",\"preferred_username\":\"xiaoyu\",\"email\":\"x@example.com\",\"sub\":\"s1\"}")
                                     << QStringLiteral("林晓雨") << QStringLiteral("用户名: xiaoyu · 邮箱: x@example.com");
        QTest::newRow("empty object") << QStringLiteral("{}") << QStringLiteral("Tarvo ID 用户") << none;
        QTest::newRow("empty name, user name") << QStringLiteral("{\"name\":\"\",\"preferred_username\":\"alice\"}")
                                               << QStringLiteral("alice") << QStringLiteral("用户名: alice · 邮箱: 未设置邮箱");
        QTest::newRow("empty name, sub only") << QStringLiteral("{\"name\":\"\",\"sub\":\"248289761001\"}")
                                              << QStringLiteral("248289761001") << none;
        // The two empty strings are treated differently. An empty "name" is skipped, but an empty
        // "preferred_username" is taken: the title stays empty although "sub" is "s1", and the
        // subtitle has nothing between its two spaces instead of the dash.
        QTest::newRow("no name, empty user name") << QStringLiteral("{\"preferred_username\":\"\",\"sub\":\"s1\"}")
                                                  << QString() << QStringLiteral("用户名:  · 邮箱: 未设置邮箱");
        // Only a zero-length name is skipped; spaces are not trimmed, so three of them win over
        // "sub".
        QTest::newRow("name of spaces is taken") << QStringLiteral("{\"name\":\"   \",\"sub\":\"s1\"}")
                                                 << QStringLiteral("   ") << none;
        QTest::newRow("name a number") << QStringLiteral("{\"name\":42,\"sub\":\"s1\"}") << QStringLiteral("s1") << none;
        QTest::newRow("non-strings count as absent")
            << QStringLiteral("{\"name\":null,\"preferred_username\":[\"a\"],\"sub\":{\"v\":1},\"email\":true}")
            << QStringLiteral("Tarvo ID 用户") << none;
        QTest::newRow("user name a number, sub") << QStringLiteral("{\"preferred_username\":7,\"sub\":\"s1\",\"email\":\"e@x\"}")
                                                 << QStringLiteral("s1") << QStringLiteral("用户名: - · 邮箱: e@x");
        // The JSON escape is decoded to its character, while "<b>" stays as plain text, neither
        // stripped nor escaped.
        QTest::newRow("escaped text, pretty-printed") << QStringLiteral("{\n  \"name\" : \"\\u6797 <b>\"\n}")
                                                      << QStringLiteral("林 <b>") << none;

        // Text that is not a complete JSON object gets this fixed pair. It differs from the pair
        // for "{}", which is a valid object with nothing in it.
        const QString fallbackTitle = QStringLiteral("已登录用户");
        const QString fallbackSubtitle = QStringLiteral("-");
        QTest::newRow("array") << QStringLiteral("[{\"name\":\"a\"}]") << fallbackTitle << fallbackSubtitle;
        QTest::newRow("null") << QStringLiteral("null") << fallbackTitle << fallbackSubtitle;
        QTest::newRow("bare string") << QStringLiteral("\"alice\"") << fallbackTitle << fallbackSubtitle;
        QTest::newRow("number") << QStringLiteral("42") << fallbackTitle << fallbackSubtitle;
        QTest::newRow("plain text") << QStringLiteral("Internal Server Error") << fallbackTitle << fallbackSubtitle;
        // The name can be read before the text breaks off, yet nothing of a document that fails to
        // parse is used.
        QTest::newRow("truncated object") << QStringLiteral("{\"name\":\"a\"") << fallbackTitle << fallbackSubtitle;
        QTest::newRow("empty text") << QString() << fallbackTitle << fallbackSubtitle;
    }

    // Calls the parser directly, with no event loop; sessionSummary() covers the same texts as
    // they arrive through the object.
    void summary()
    {
        QFETCH(QString, json);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        const ContentView::Summary summary = ContentView::parseSummary(json);
        QCOMPARE(summary.title, title);
        QCOMPARE(summary.subtitle, subtitle);
    }

    // The card's summary of each document: a short one read at once, a long one later (both
    // texts empty meanwhile); a reading that comes back after the next document is dropped.
    void sessionSummary()
    {
        // The padding alone is maxWholeLength characters, so the document as a whole is always
        // longer than that limit, whatever the name.
        auto longDocument = [](const QString &name) {
            return QStringLiteral("{\"name\":\"%1\",\"pad\":\"%2\"}").arg(name, QString(DocumentLines::maxWholeLength, QLatin1Char('x')));
        };
        // Waits for the work in the global thread pool, then delivers the events it queued. The
        // second pass picks up events that were posted while the first one ran. After this a late
        // result has had its chance to show.
        auto settled = [] {
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
        };
        SessionSummary summary;
        QSignalSpy changes(&summary, &SessionSummary::summaryChanged);

        // An empty document is read too, as any text that is not an object.
        summary.setDocument(QString());
        QCOMPARE(summary.title(), QStringLiteral("已登录用户"));
        QCOMPARE(summary.subtitle(), QStringLiteral("-"));

        summary.setDocument(QStringLiteral("{\"name\":\"林晓雨\",\"preferred_username\":\"xiaoyu\"}"));
        QCOMPARE(summary.title(), QStringLiteral("林晓雨"));
        QCOMPARE(summary.subtitle(), QStringLiteral("用户名: xiaoyu · 邮箱: 未设置邮箱"));
        // Two documents have been set so far and two signals counted, so title and subtitle change
        // under one signal rather than one each.
        QCOMPARE(changes.size(), 2);

        summary.setDocument(longDocument(QStringLiteral("first")));
        // No events are processed between setting the document and these checks, so the empty
        // texts are seen before the result is delivered.
        QCOMPARE(summary.title(), QString());
        QCOMPARE(summary.subtitle(), QString());
        // Runs the event loop until the title matches or the macro's time limit is reached. The
        // subtitle can then be compared without waiting, since both texts arrive together.
        QTRY_COMPARE(summary.title(), QStringLiteral("first"));
        QCOMPARE(summary.subtitle(), QStringLiteral("用户名: - · 邮箱: 未设置邮箱"));

        // Both long documents are set with no event processing in between, so the first reading is
        // already out of date when its result could be delivered.
        summary.setDocument(longDocument(QStringLiteral("second")));
        summary.setDocument(longDocument(QStringLiteral("third")));
        QTRY_COMPARE(summary.title(), QStringLiteral("third"));
        // Seeing "third" once is not enough: the reading of "second" may finish after it. Letting
        // everything finish and comparing again shows that it does not overwrite the newer title.
        settled();
        QCOMPARE(summary.title(), QStringLiteral("third"));

        // The same race with a short document as the newer one: its texts are there at once, and
        // must still be there after the long reading has ended.
        summary.setDocument(longDocument(QStringLiteral("fourth")));
        summary.setDocument(QString());
        QCOMPARE(summary.title(), QStringLiteral("已登录用户"));
        settled();
        QCOMPARE(summary.title(), QStringLiteral("已登录用户"));
        QCOMPARE(summary.subtitle(), QStringLiteral("-"));
    }

    void badgeText_data()
    {
        QTest::addColumn<ServerProbeState>("state");
        QTest::addColumn<QString>("text");
        QTest::newRow("online, 1 ms") << ServerProbeState::online(1) << QStringLiteral("在线 · 1ms");
        QTest::newRow("online, no grouping") << ServerProbeState::online(1234) << QStringLiteral("在线 · 1234ms");
        // 12345678901 is above 4294967295, the largest unsigned 32-bit value, so a narrower type
        // anywhere on the way would change the number.
        QTest::newRow("online, 64-bit") << ServerProbeState::online(12345678901) << QStringLiteral("在线 · 12345678901ms");
        QTest::newRow("offline hides the reason") << ServerProbeState::offline(QStringLiteral("Connection refused")) << QStringLiteral("离线");
        QTest::newRow("offline, no reason") << ServerProbeState::offline(QString()) << QStringLiteral("离线");
        QTest::newRow("checking") << ServerProbeState::checking() << QStringLiteral("探测中...");
    }

    void badgeText()
    {
        QFETCH(ServerProbeState, state);
        QFETCH(QString, text);
        // A locale that groups thousands must not change the number.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // With en_US as the default, a localized conversion would write 1234 as "1,234"; the row
        // expects "1234ms".
        QCOMPARE(ContentView::probeBadgeText(state), text);
        QLocale::setDefault(QLocale::c());
    }

    // The hour is 15 in each row, so a 24-hour locale shows 15 and a 12-hour one shows 3 with its
    // marker. The rows cover where that marker stands, which separator is used and text that
    // belongs to the locale's own pattern.
    void expiryLine_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QDateTime>("expiresAt");
        QTest::addColumn<QString>("time");

        // Built without a time specification, so it is local time in the zone set by
        // initTestCase().
        const QDateTime today(QDate::currentDate(), QTime(15, 4, 5));
        QTest::newRow("C") << QStringLiteral("C") << today << QStringLiteral("15:04:05");
        QTest::newRow("zh_CN") << QStringLiteral("zh_CN") << today << QStringLiteral("15:04:05");
        QTest::newRow("de_DE") << QStringLiteral("de_DE") << today << QStringLiteral("15:04:05");
        QTest::newRow("ja_JP, H:mm") << QStringLiteral("ja_JP") << today << QStringLiteral("15:04:05");
        QTest::newRow("en_US, 12-hour") << QStringLiteral("en_US") << today << QStringLiteral("3:04:05 PM");
        QTest::newRow("ko_KR, marker first") << QStringLiteral("ko_KR") << today << QStringLiteral("오후 3:04:05");
        QTest::newRow("fi_FI, dot separator") << QStringLiteral("fi_FI") << today << QStringLiteral("15.04.05");
        QTest::newRow("bg_BG, quoted suffix") << QStringLiteral("bg_BG") << today << QStringLiteral("15:04:05 ч.");
        QTest::newRow("zh_TW, day period") << QStringLiteral("zh_TW") << today << QStringLiteral("下午3:04:05");
        // The line shows the time alone: three days ahead or a year back gives the same text as
        // today.
        QTest::newRow("another day") << QStringLiteral("C") << today.addDays(3) << QStringLiteral("15:04:05");
        QTest::newRow("last year") << QStringLiteral("C") << today.addYears(-1) << QStringLiteral("15:04:05");
        // Shanghai is eight hours ahead of UTC, so 07:04:05 UTC becomes 15:04:05.
        QTest::newRow("UTC shown in local time") << QStringLiteral("C")
                                                 << QDateTime(QDate(2025, 1, 1), QTime(7, 4, 5), Qt::UTC)
                                                 << QStringLiteral("15:04:05");
        // 15:04:05.999 would become 15:04:06 if it were rounded.
        QTest::newRow("milliseconds cut, not rounded") << QStringLiteral("C")
                                                       << QDateTime(QDate(2025, 1, 1), QTime(15, 4, 5, 999))
                                                       << QStringLiteral("15:04:05");
    }

    // The "widest" column is the index of the widest row in "rows", not a width. Where rows are
    // equally wide the first is expected, as in "empty lines" and "long line".
    void documentRows_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<int>("widest");
        const qsizetype max = DocumentLines::maxRowLength;
        const QString smile = QStringLiteral("\U0001F600");
        // Empty text still makes one row, an empty one, so the count is not zero.
        QTest::newRow("empty") << QString() << QStringList{QString()} << 0;
        QTest::newRow("lines") << QStringLiteral("{\n  \"a\" : 1\n}") << QStringList{QStringLiteral("{"), QStringLiteral("  \"a\" : 1"), QStringLiteral("}")} << 1;
        // A line feed separates rows rather than ending them, so a final one leaves an empty row
        // after it.
        QTest::newRow("line feed last") << QStringLiteral("{}\n") << QStringList{QStringLiteral("{}"), QString()} << 0;
        QTest::newRow("empty lines") << QStringLiteral("\n\n") << QStringList{QString(), QString(), QString()} << 0;
        // Three wide characters count as 6 columns against 5 for "abcde", so the row with fewer
        // characters is the widest.
        QTest::newRow("a wide character counts twice") << QStringLiteral("abcde\n中文字") << QStringList{QStringLiteral("abcde"), QStringLiteral("中文字")} << 1;
        // A line of 2 * max + 1 characters is cut into rows of max, max and 1. The real line feed
        // then starts the row "y".
        QTest::newRow("long line") << QString(2 * max + 1, QLatin1Char('x')) + QStringLiteral("\ny")
                                   << QStringList{QString(max, QLatin1Char('x')), QString(max, QLatin1Char('x')), QStringLiteral("x"), QStringLiteral("y")} << 0;
        // A surrogate pair across the cut stays whole, in the row it starts.
        QTest::newRow("pair at the cut") << QString(max - 1, QLatin1Char('x')) + smile + QStringLiteral("y")
                                         << QStringList{QString(max - 1, QLatin1Char('x')) + smile, QStringLiteral("y")} << 0;
    }

    // The JSON box's rows: every character of the document in one row, in order.
    void documentRows()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, rows);
        QFETCH(int, widest);
        DocumentLines lines;
        lines.setText(text);
        QCOMPARE(lines.count(), rows.size());
        QStringList shown;
        for (int i = 0; i < lines.count(); ++i)
            shown.append(lines.row(i));
        QCOMPARE(shown, rows);
        // widestRow() gives the text of the row, not its index, so it is compared with the entry
        // that the index selects.
        QCOMPARE(lines.widestRow(), rows.at(widest));
        // -1 and count() are the nearest indexes outside the range on either side; both give an
        // empty string.
        QCOMPARE(lines.row(-1), QString());
        QCOMPARE(lines.row(lines.count()), QString());
    }

    // The locale is passed in with the call, so the expected text does not depend on the default
    // locale of the process.
    void expiryLine()
    {
        QFETCH(QString, locale);
        QFETCH(QDateTime, expiresAt);
        QFETCH(QString, time);
        QCOMPARE(ContentView::expiryLine(expiresAt, QLocale(locale)), QStringLiteral("Token 有效期至: ") + time);
    }

    // The portal is compared with the build's own macro, so this holds only while the built-in
    // provider is in force. The tests that switch providers put it back for that reason.
    void configurationBody()
    {
        const QString text = ContentView::configurationText();
        QCOMPARE(text,
                 QStringLiteral("Issuer:       ") + OIDCConfig::issuer
                     + QStringLiteral("\nClient ID:    ") + OIDCConfig::clientID + QStringLiteral(" (Public + PKCE S256)")
                     + QStringLiteral("\nRedirect URI: ") + OIDCConfig::redirectURI
                     + QStringLiteral("\nWeb Portal:   ") + QStringLiteral(TARVOID_PORTAL_URL));

        // Four lines, no line feed at the end, every value from the 15th column on.
        const QStringList lines = text.split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 4);
        const QStringList values{OIDCConfig::issuer, OIDCConfig::clientID, OIDCConfig::redirectURI,
                                 QStringLiteral(TARVOID_PORTAL_URL)};
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // indexOf() counts from zero, so 14 is the 15th column. It finds the first occurrence,
            // so the value may not appear earlier in the line either.
            QCOMPARE(lines.at(i).indexOf(values.at(i)), 14);
            QVERIFY(lines.at(i).at(13) == QLatin1Char(' '));
            // The longest label, "Redirect URI:", has 13 characters and puts its colon at index
            // 12, which leaves one space at 13. The shorter labels are padded with spaces,
            // "Issuer:" with seven.
            QVERIFY(lines.at(i).at(12) == QLatin1Char(' ') || lines.at(i).at(12) == QLatin1Char(':'));
        }
        QVERIFY(lines.at(1).endsWith(QLatin1String(" (Public + PKCE S256)")));
    }

    // The fixed pieces around the configured issuer and portal, full-width punctuation included.
    void configuredTexts()
    {
        const QString issuer = QStringLiteral(TARVOID_ISSUER);
        QVERIFY(issuer.startsWith(QLatin1String("https://")));
        QCOMPARE(ContentView::headerSubtitle(), issuer.mid(8) + QStringLiteral(" · OIDC + PKCE (S256)"));
        QCOMPARE(ContentView::signInDescription(),
                 QStringLiteral("使用苹果官方 ASWebAuthenticationSession 调起 ") + issuer
                     + QStringLiteral(" 登录页\uFF0C支持 Face ID / 锁屏密码验证 Passkey 并安全回调回到 App\u3002"));
        // Only the host goes on the button: no scheme, port or path.
        QCOMPARE(ContentView::portalButtonText(),
                 QStringLiteral("打开 Web 体验站 (") + QUrl(QStringLiteral(TARVOID_PORTAL_URL)).host() + QStringLiteral(")"));
        QVERIFY(!ContentView::portalButtonText().contains(QLatin1String("https")));
        QVERIFY(ContentView::headerSubtitle().contains(QChar(0x00B7)));
    }

    // The texts show the provider in force, which client.conf may have put there: a path
    // issuer whole in the header, the card and the sign-in paragraph.
    void textsFollowTheProviderInForce()
    {
        const ProviderSettings::Values build = OIDCConfig::buildProvider();
        // QCOMPARE and QVERIFY return from the function when they fail, so the restoring is left
        // to a guard that runs on each way out. It refers to "build", which is declared first and
        // so outlives it.
        const auto restore = qScopeGuard([&build] { OIDCConfig::useProvider(build); });
        // A port, a path and a slash at the end: the parts that would be lost if only the host
        // were shown.
        const QString issuer = QStringLiteral("https://localhost:24593/api/oidc/");
        ProviderSettings::Values provider = build;
        provider.issuer = issuer;
        provider.portal = QStringLiteral("https://portal.example.com:8444");
        OIDCConfig::useProvider(provider);

        QCOMPARE(ContentView::headerSubtitle(), QStringLiteral("localhost:24593/api/oidc/ · OIDC + PKCE (S256)"));
        // The space on each side makes sure the issuer stands there whole, with nothing cut off or
        // added at its ends.
        QVERIFY(ContentView::signInDescription().contains(QStringLiteral(" ") + issuer + QStringLiteral(" ")));
        QCOMPARE(ContentView::portalButtonText(), QStringLiteral("打开 Web 体验站 (portal.example.com)"));
        const QStringList lines = ContentView::configurationText().split(QLatin1Char('\n'));
        QCOMPARE(lines.first(), QStringLiteral("Issuer:       ") + issuer);
        // The card keeps the portal's port 8444, which the button text above leaves out.
        QCOMPARE(lines.last(), QStringLiteral("Web Portal:   https://portal.example.com:8444"));
    }

    // The card shows the client in force: its id, and the redirect URI of its route, with
    // "*" for a loopback port the system picks. Four lines, values from the 15th column on.
    void configurationFollowsTheClientInForce_data()
    {
        QTest::addColumn<QString>("clientID");
        QTest::addColumn<int>("redirect");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("redirectURI");
        // The enum travels through the table as int and is cast back in the test function, so it
        // needs no registration as a meta type.
        const int scheme = int(ProviderSettings::Redirect::Scheme);
        const int loopback = int(ProviderSettings::Redirect::Loopback);
        QTest::newRow("scheme") << QStringLiteral("8f3c2a71-client") << scheme << 0 << OIDCConfig::redirectURI;
        // Port 0 means that the system picks one. The number is not known in advance, so the text
        // has "*" in its place.
        QTest::newRow("loopback, the system picks")
            << QStringLiteral("0oa1b2c3d4E5f6G7h8i9") << loopback << 0 << QStringLiteral("http://127.0.0.1:*/callback");
        QTest::newRow("loopback, a fixed port")
            << QStringLiteral("123-abc.apps.example.com") << loopback << 8765
            << QStringLiteral("http://127.0.0.1:8765/callback");
    }

    void configurationFollowsTheClientInForce()
    {
        QFETCH(QString, clientID);
        QFETCH(int, redirect);
        QFETCH(int, port);
        QFETCH(QString, redirectURI);
        const ProviderSettings::Values build = OIDCConfig::buildProvider();
        const auto restore = qScopeGuard([&build] { OIDCConfig::useProvider(build); });
        // Starts from a copy of the built-in values, so issuer and portal stay as built and only
        // the client's id, route and port differ.
        ProviderSettings::Values provider = build;
        provider.clientID = clientID;
        provider.redirect = ProviderSettings::Redirect(redirect);
        provider.loopbackPort = port;
        OIDCConfig::useProvider(provider);

        QCOMPARE(ContentView::configurationText(),
                 QStringLiteral("Issuer:       ") + OIDCConfig::issuer + QStringLiteral("\nClient ID:    ") + clientID
                     + QStringLiteral(" (Public + PKCE S256)\nRedirect URI: ") + redirectURI
                     + QStringLiteral("\nWeb Portal:   ") + QStringLiteral(TARVOID_PORTAL_URL));
    }

    // Every symbol the screen names is a distinct glyph of the loaded icon font.
    void symbolsAreInTheIconFont()
    {
        QVERIFY(!ContentView::symbolFontFamily().isEmpty());
        QFont font(ContentView::symbolFontFamily());
        font.setPixelSize(24);
        const QRawFont raw = QRawFont::fromFont(font);
        QVERIFY(raw.isValid());
        // Qt may substitute another family when the one asked for is missing, and the raw font
        // would still be valid. Comparing the names shows that the glyphs below are looked up in
        // the icon font itself.
        QCOMPARE(raw.familyName(), ContentView::symbolFontFamily());

        const QStringList names = ContentView::symbolNames();
        // A symbol added to the list or taken from it has to be counted here too.
        QCOMPARE(names.size(), 7);
        QSet<QString> characters;
        for (const QString &name : names) {
            const QString character = ContentView::symbol(name);
            // One UTF-16 unit, so at(0) on the next line is the whole character and not half of a
            // surrogate pair.
            QCOMPARE(character.size(), 1);
            QVERIFY2(raw.supportsCharacter(character.at(0)), qPrintable(name));
            characters.insert(character);
        }
        // A set drops duplicates, so equal sizes mean that no two names share a character.
        QCOMPARE(characters.size(), names.size());
        QCOMPARE(ContentView::symbol(QStringLiteral("key.fill")), QString(QChar(0xF306)));
        QVERIFY(ContentView::symbol(QStringLiteral("no.such.symbol")).isEmpty());
    }

    // The value is accepted under one or two variant layers. 1 is dark and 2 is light; 0, other
    // numbers, another type and an invalid QVariant all give no preference.
    void portalColorScheme_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("expected"); // -1 no preference, 0 light, 1 dark

        // Adds one D-Bus variant layer per call, so calling it twice builds the two layers of the
        // "Read" rows.
        const auto nested = [](const QVariant &inner) { return QVariant::fromValue(QDBusVariant(inner)); };
        QTest::newRow("Read: dark, two variants deep") << nested(nested(QVariant(uint(1)))) << 1;
        QTest::newRow("Read: light") << nested(nested(QVariant(uint(2)))) << 0;
        QTest::newRow("ReadOne: dark, one variant") << nested(QVariant(uint(1))) << 1;
        QTest::newRow("no preference") << nested(nested(QVariant(uint(0)))) << -1;
        QTest::newRow("unknown value") << nested(QVariant(uint(7))) << -1;
        QTest::newRow("wrong type") << nested(QVariant(QStringLiteral("dark"))) << -1;
        QTest::newRow("nothing") << QVariant() << -1;
    }

    void portalColorScheme()
    {
        QFETCH(QVariant, value);
        QFETCH(int, expected);
        const std::optional<bool> dark = DesktopAppearance::darkFromPortalValue(value);
        // Turns the optional into one int that can be compared: -1 when empty, otherwise 0 or 1.
        // "No preference" thus stays apart from "light".
        QCOMPARE(dark.has_value() ? int(*dark) : -1, expected);
    }

    // The screen's colours follow the appearance handed to setUpPresentation(), as it changes,
    // until the screen forces one.
    void styleFollowsTheAppearance()
    {
        // The appearance is shared by the whole test object, so the starting value is set before
        // the style is created.
        m_appearance.set(false);
        ContentViewStyle style;
        QSignalSpy changed(&style, &ContentViewStyle::darkChanged);
        QVERIFY(!style.dark());
        const QColor lightCard = style.card();

        m_appearance.set(true);
        QVERIFY(style.dark());
        QCOMPARE(changed.size(), 1);
        QVERIFY(style.card() != lightCard);
        m_appearance.set(true); // no change
        QCOMPARE(changed.size(), 1);
        // A style created after the change starts with the current preference, without waiting for
        // the next signal.
        ContentViewStyle later;
        QVERIFY(later.dark());

        // Forces light while the preference is dark. The colour scheme really changes, so this
        // counts as the second signal.
        style.setDark(false);
        QCOMPARE(changed.size(), 2);
        // Goes to light and back to dark, so two real changes reach a forced style; it must
        // neither follow them nor emit.
        m_appearance.set(false);
        m_appearance.set(true);
        QVERIFY(!style.dark());
        QCOMPARE(changed.size(), 2);
        QCOMPARE(style.card(), lightCard);
        // Leaves the shared appearance light, as it was at the start.
        m_appearance.set(false);
    }

    // Both the window and the text colour are set in each palette, so the platform's defaults for
    // these roles have no say in the result. The pairs are 0xEF behind black and 0x2A behind 0xEE.
    void paletteFallback()
    {
        QPalette light;
        light.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
        light.setColor(QPalette::WindowText, Qt::black);
        QVERIFY(!DesktopAppearance::darkFromPalette(light));
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x2A, 0x2A, 0x2A));
        dark.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
        QVERIFY(DesktopAppearance::darkFromPalette(dark));
    }

private:
    // A member rather than a local, because setUpPresentation() is given its address once and the
    // tests go on changing it afterwards.
    SettableAppearance m_appearance;
};

// Creates the application object before the test object, as fonts and queued events need one, then
// runs the test slots in the order of their declaration.
QTEST_MAIN(TestContentView)
#include "tst_contentview.moc"
