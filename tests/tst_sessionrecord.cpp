// SPDX-License-Identifier: MIT
#include "KeychainStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <bit>
#include <cmath>
#include <limits>

// The stored form of the session record: what is written, what reads back, what does not.
namespace {

const char prettyUserInfo[] = R"({
    "email": "li.wei@example.com",
    "name": "李 \"伟\"",
    "path": "C:\\temp\\new",
    "tab": "a	b"
})";

AuthSession sampleSession(std::optional<QString> refreshToken = QStringLiteral("refresh-token-1"),
                          double expiresAt = 722592000.25)
{
    return AuthSession{QStringLiteral("access-token-1"), refreshToken, QStringLiteral("header.payload.signature"),
                       Timestamp{expiresAt}, QString::fromUtf8(prettyUserInfo),
                       QStringLiteral("{\n  \"sub\" : \"user-1\"\n}")};
}

/// The stored form of sampleSession() as an object, to change one member at a time.
QJsonObject sampleObject()
{
    return QJsonObject{
        {QStringLiteral("accessToken"), QStringLiteral("access-token-1")},
        {QStringLiteral("refreshToken"), QStringLiteral("refresh-token-1")},
        {QStringLiteral("idToken"), QStringLiteral("header.payload.signature")},
        {QStringLiteral("expiresAt"), 722592000.25},
        {QStringLiteral("userInfoJSON"), QStringLiteral("{}")},
        {QStringLiteral("idTokenClaimsJSON"), QStringLiteral("{}")},
    };
}

QByteArray with(const QString &key, const QJsonValue &value)
{
    QJsonObject object = sampleObject();
    object.insert(key, value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray without(const QString &key)
{
    QJsonObject object = sampleObject();
    object.remove(key);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

quint64 bits(double value)
{
    return std::bit_cast<quint64>(value);
}

} // namespace

class TestSessionRecord : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One compact object with exactly the six field names; the display texts are strings.
    void writesCompactObjectOfTheFields()
    {
        const std::optional<QByteArray> json = KeychainStore::toJSON(sampleSession());
        QVERIFY(json);
        const QJsonDocument document = QJsonDocument::fromJson(*json);
        QVERIFY(document.isObject());
        // Compact: the text is what the compact writer gives for the same object.
        QCOMPARE(*json, document.toJson(QJsonDocument::Compact));
        const QJsonObject object = document.object();
        QCOMPARE(object.keys(), (QStringList{QStringLiteral("accessToken"), QStringLiteral("expiresAt"),
                                             QStringLiteral("idToken"), QStringLiteral("idTokenClaimsJSON"),
                                             QStringLiteral("refreshToken"), QStringLiteral("userInfoJSON")}));
        QCOMPARE(object.value(QStringLiteral("accessToken")), QJsonValue(QStringLiteral("access-token-1")));
        QCOMPARE(object.value(QStringLiteral("refreshToken")), QJsonValue(QStringLiteral("refresh-token-1")));
        QCOMPARE(object.value(QStringLiteral("idToken")), QJsonValue(QStringLiteral("header.payload.signature")));
        QCOMPARE(object.value(QStringLiteral("expiresAt")), QJsonValue(722592000.25));
        QCOMPARE(object.value(QStringLiteral("userInfoJSON")), QJsonValue(QString::fromUtf8(prettyUserInfo)));
        QVERIFY(object.value(QStringLiteral("idTokenClaimsJSON")).isString());
    }

    // An absent refresh token is no member at all, never null, and reads back absent.
    void absentRefreshTokenIsLeftOut()
    {
        const std::optional<QByteArray> json = KeychainStore::toJSON(sampleSession(std::nullopt));
        QVERIFY(json);
        QVERIFY(!json->contains("refreshToken"));
        const std::optional<AuthSession> read = KeychainStore::fromJSON(*json);
        QVERIFY(read);
        QCOMPARE(read->refreshToken, std::nullopt);
        QCOMPARE(*read, sampleSession(std::nullopt));
    }

    void expiresAtKeepsItsBits_data()
    {
        QTest::addColumn<double>("expiresAt");
        QTest::newRow("2001-01-01") << 0.0;
        QTest::newRow("2030-01-01") << 915148800.0;
        QTest::newRow("fraction") << 722592000.123456789;
        QTest::newRow("one tenth") << 0.1;
        QTest::newRow("before 2001") << -978307200.5;
        QTest::newRow("beyond 2^53") << 9007199254740994.0;
        QTest::newRow("largest") << std::numeric_limits<double>::max();
        QTest::newRow("smallest subnormal") << std::numeric_limits<double>::denorm_min();
        QTest::newRow("next after 1e9") << std::nextafter(1e9, 2e9);
    }

    void expiresAtKeepsItsBits()
    {
        QFETCH(double, expiresAt);
        const std::optional<QByteArray> json = KeychainStore::toJSON(sampleSession(std::nullopt, expiresAt));
        QVERIFY(json);
        const std::optional<AuthSession> read = KeychainStore::fromJSON(*json);
        QVERIFY2(read, json->constData());
        QCOMPARE(bits(read->expiresAt.secondsSince2001), bits(expiresAt));
    }

    // Stored numbers count from 2001, not 1970; integral and fractional texts alike.
    void expiresAtCountsFrom2001_data()
    {
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<QDateTime>("moment");
        const auto utc = [](int y, int mo, int d, int h, int mi, int s, int ms) {
            return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
        };
        QTest::newRow("0") << QByteArray("0") << utc(2001, 1, 1, 0, 0, 0, 0);
        QTest::newRow("915148800") << QByteArray("915148800") << utc(2030, 1, 1, 0, 0, 0, 0);
        QTest::newRow("915148800.0") << QByteArray("915148800.0") << utc(2030, 1, 1, 0, 0, 0, 0);
        QTest::newRow("exponent") << QByteArray("9.151488005e8") << utc(2030, 1, 1, 0, 0, 0, 500);
        QTest::newRow("negative") << QByteArray("-0.25") << utc(2000, 12, 31, 23, 59, 59, 750);
    }

    void expiresAtCountsFrom2001()
    {
        QFETCH(QByteArray, number);
        QFETCH(QDateTime, moment);
        QByteArray json = with(QStringLiteral("expiresAt"), 1.0);
        json.replace("\"expiresAt\":1", "\"expiresAt\":" + number);
        const std::optional<AuthSession> read = KeychainStore::fromJSON(json);
        QVERIFY2(read, json.constData());
        QCOMPARE(read->expiresAt.toDateTime(), moment);
    }

    void reads_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<std::optional<QString>>("refreshToken");
        const std::optional<QString> token = QStringLiteral("refresh-token-1");
        const std::optional<QString> none;
        const QString refresh = QStringLiteral("refreshToken");
        const QString expires = QStringLiteral("expiresAt");

        QTest::newRow("complete") << with(refresh, QStringLiteral("refresh-token-1")) << true << token;
        QTest::newRow("refresh token null") << with(refresh, QJsonValue::Null) << true << none;
        QTest::newRow("refresh token missing") << without(refresh) << true << none;
        QTest::newRow("refresh token empty") << with(refresh, QString()) << true << std::optional(QString());
        QTest::newRow("unknown member") << with(QStringLiteral("scope"), QStringLiteral("openid")) << true << token;
        QTest::newRow("any member order")
            << QByteArray(R"({"idTokenClaimsJSON":"{}","userInfoJSON":"{}","expiresAt":722592000.25,)"
                          R"("idToken":"header.payload.signature","refreshToken":"refresh-token-1",)"
                          R"("accessToken":"access-token-1"})")
            << true << token;
        QTest::newRow("whitespace") << QByteArray(" \n") + with(refresh, QJsonValue::Null) + "\n" << true << none;

        QTest::newRow("no userInfoJSON") << without(QStringLiteral("userInfoJSON")) << false << none;
        QTest::newRow("no idTokenClaimsJSON") << without(QStringLiteral("idTokenClaimsJSON")) << false << none;
        QTest::newRow("no accessToken") << without(QStringLiteral("accessToken")) << false << none;
        QTest::newRow("no idToken") << without(QStringLiteral("idToken")) << false << none;
        QTest::newRow("no expiresAt") << without(expires) << false << none;
        QTest::newRow("expiresAt string") << with(expires, QStringLiteral("722592000.25")) << false << none;
        QTest::newRow("expiresAt null") << with(expires, QJsonValue::Null) << false << none;
        QTest::newRow("expiresAt true") << with(expires, true) << false << none;
        QTest::newRow("idToken null") << with(QStringLiteral("idToken"), QJsonValue::Null) << false << none;
        QTest::newRow("accessToken number") << with(QStringLiteral("accessToken"), 42) << false << none;
        QTest::newRow("userInfoJSON nested object") << with(QStringLiteral("userInfoJSON"), QJsonObject()) << false
                                                    << none;
        QTest::newRow("refresh token number") << with(refresh, 42) << false << none;
        QTest::newRow("refresh token array") << with(refresh, QJsonArray()) << false << none;
        QTest::newRow("array") << QByteArray("[]") << false << none;
        QTest::newRow("string") << QByteArray(R"("{}")") << false << none;
        QTest::newRow("empty") << QByteArray() << false << none;
        QTest::newRow("cut short") << with(refresh, QJsonValue::Null).chopped(1) << false << none;
        QTest::newRow("trailing text") << with(refresh, QJsonValue::Null) + "x" << false << none;
        QTest::newRow("not UTF-8") << with(QStringLiteral("idToken"), QStringLiteral("\u00e9")).replace("\xc3\xa9", "\xe9")
                                   << false << none;
    }

    void reads()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        QFETCH(std::optional<QString>, refreshToken);
        const std::optional<AuthSession> read = KeychainStore::fromJSON(json);
        QCOMPARE(read.has_value(), readable);
        if (!read)
            return;
        QCOMPARE(read->accessToken, QStringLiteral("access-token-1"));
        QCOMPARE(read->refreshToken, refreshToken);
        QCOMPARE(read->idToken, QStringLiteral("header.payload.signature"));
        QCOMPARE(read->expiresAt.secondsSince2001, 722592000.25);
        QCOMPARE(read->userInfoJSON, QStringLiteral("{}"));
        QCOMPARE(read->idTokenClaimsJSON, QStringLiteral("{}"));
    }

    // The display texts come back character for character, whatever they hold.
    void displayTextsSurviveUnchanged()
    {
        AuthSession session = sampleSession();
        session.idTokenClaimsJSON = QStringLiteral("{\r\n\t\"nul\": \"a") + QChar(0) +
                                    QStringLiteral("b\",\n\"sep\": \"\u2028\u2029\", \"emoji\": \"\U0001F511\"\n}");
        const std::optional<QByteArray> json = KeychainStore::toJSON(session);
        QVERIFY(json);
        const std::optional<AuthSession> read = KeychainStore::fromJSON(*json);
        QVERIFY(read);
        QCOMPARE(read->userInfoJSON, QString::fromUtf8(prettyUserInfo));
        QCOMPARE(read->idTokenClaimsJSON, session.idTokenClaimsJSON);
        QCOMPARE(*read, session);
    }

    // JSON has no NaN or infinity: such a record is not encoded at all.
    void nonFiniteExpiryIsNotEncoded_data()
    {
        QTest::addColumn<double>("expiresAt");
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity();
        QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity();
    }

    void nonFiniteExpiryIsNotEncoded()
    {
        QFETCH(double, expiresAt);
        QVERIFY(!KeychainStore::toJSON(sampleSession(std::nullopt, expiresAt)));
    }
};

QTEST_GUILESS_MAIN(TestSessionRecord)
#include "tst_sessionrecord.moc"
