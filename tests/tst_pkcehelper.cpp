// SPDX-License-Identifier: MIT
#include "PKCEHelper.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

namespace {

const QString issuer = QStringLiteral("https://id.example.com");
const QString client = QStringLiteral("tarvoid-demo-ios");

// A compact JWT around `payload`, encoded as Base64url without padding.
QString token(const QByteArray &payload, const QString &signature = QStringLiteral("c2ln"))
{
    // Base64url without "=" is the form a compact JWT uses, so payloads built here pass through
    // the same decoding path as hand-written ones.
    const auto b64 = payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The header and the default signature are fixed text, not computed from the payload. An empty
    // signature still leaves the second dot in place, so the result has three pieces either way.
    return QStringLiteral("eyJhbGciOiJSUzI1NiJ9.") + QString::fromLatin1(b64) + QLatin1Char('.') + signature;
}

QJsonObject object(const char *json)
{
    // A string that fails to parse gives a null document, whose object() is empty. A typo in a
    // row's claims therefore shows up in validate() as an issuer mismatch, not as a parse error.
    return QJsonDocument::fromJson(json).object();
}

// Fails at once without writing to the buffer. The status it returns has to reappear unchanged in
// the PKCEError that randomFailureHasStatus() catches.
qint32 failingSource(void *, qsizetype)
{
    return -50;
}

// What decode() expects of a row: a returned object, a PKCEError of kind malformedJWT, or a
// JSONReaderError. The last two are separate exception types, so the rows also fix which layer
// refuses the input.
enum class Outcome { object, malformed, readerError };

} // namespace

// Lets QTest keep an Outcome in a table column and QFETCH read it back. It stays at global scope,
// outside the unnamed namespace, because it specialises a Qt template.
Q_DECLARE_METATYPE(Outcome)

// Table rows live outside the test class: moc does not read raw string literals in a class body.
void addDecodeRows()
{
    // Column names must match the QFETCH names in decode(), and each row streams its values in the
    // order the columns are added.
    QTest::addColumn<QString>("jwt");
    QTest::addColumn<Outcome>("outcome");

    const QByteArray claims = R"({"iss":"https://id.example.com","sub":"u1"})";
    QTest::newRow("three pieces") << token(claims) << Outcome::object;
    // The token ends in a dot. The empty last piece still counts as the third, so decoding
    // succeeds.
    QTest::newRow("empty signature") << token(claims, QString()) << Outcome::object;
    // Fields 0 to 1 are the header and the payload. The payload alone would decode, so only the
    // piece count can refuse this row.
    QTest::newRow("two pieces") << token(claims).section(QLatin1Char('.'), 0, 1) << Outcome::malformed;
    QTest::newRow("five pieces") << token(claims) + QStringLiteral(".a.b") << Outcome::malformed;
    // The extra dot opens an empty fourth piece. A split that dropped empty parts would count
    // three and accept it.
    QTest::newRow("four pieces, empty last") << token(claims) + QLatin1Char('.') << Outcome::malformed;
    // Here the empty piece comes first, again making four, with the real payload moved to the
    // third place.
    QTest::newRow("leading dot") << QLatin1Char('.') + token(claims) << Outcome::malformed;
    QTest::newRow("one piece") << QStringLiteral("abc") << Outcome::malformed;

    // Payload lengths 26, 27 and 28 need 2, 1 and 0 "=" (19, 20 and 21 bytes).
    QTest::newRow("26 characters") << token(R"({"iss":"aaaaaaaaa"})") << Outcome::object;
    QTest::newRow("27 characters") << token(R"({"iss":"aaaaaaaaaa"})") << Outcome::object;
    QTest::newRow("28 characters") << token(R"({"iss":"aaaaaaaaaaa"})") << Outcome::object;
    // The payload has 13 characters, and 13 mod 4 is 1. One left-over character carries 6 bits,
    // less than a byte, so no input encodes to that length.
    QTest::newRow("remainder 1") << QStringLiteral("h.eyJhYiI6MX0xx.s") << Outcome::malformed;
    QTest::newRow("remainder 1, single char") << QStringLiteral("h.e.s") << Outcome::malformed;

    // {"a":"?\?>"} is eyJhIjoiPz8+In0 in standard Base64 and eyJhIjoiPz8-In0 in Base64url.
    QTest::newRow("standard alphabet") << QStringLiteral("h.eyJhIjoiPz8+In0=.s") << Outcome::object;
    QTest::newRow("url alphabet") << QStringLiteral("h.eyJhIjoiPz8-In0.s") << Outcome::object;
    // "/" has the value 63 where "+" has 62, so the last character of the string becomes "?" in
    // place of ">". The JSON stays valid.
    QTest::newRow("slash") << QStringLiteral("h.eyJhIjoiPz8/In0.s") << Outcome::object;
    // QByteArray::fromBase64 by default skips characters outside its alphabet. With the space
    // dropped this would be the valid payload of the row above the slash row, so the refusal needs
    // a stricter check.
    QTest::newRow("space inside") << QStringLiteral("h.eyJhIjoi Pz8-In0.s") << Outcome::malformed;
    QTest::newRow("newline inside") << QStringLiteral("h.eyJhIjoi\nPz8-In0.s") << Outcome::malformed;
    // The letter replaces the final "0" and keeps the length at 15, so the length rule cannot
    // catch it, only the alphabet rule.
    QTest::newRow("non-ASCII letter") << QStringLiteral("h.eyJhIjoiPz8-Iné.s") << Outcome::malformed;
    QTest::newRow("star") << QStringLiteral("h.eyJhIjoiPz8*In0.s") << Outcome::malformed;
    QTest::newRow("padding in the middle") << QStringLiteral("h.eyJh=joiPz8-In0.s") << Outcome::malformed;
    // 15 characters need one "=" to reach 16; two make 17.
    QTest::newRow("too much padding") << QStringLiteral("h.eyJhIjoiPz8-In0==.s") << Outcome::malformed;

    // An array is well-formed JSON, so the reader gets through it and the refusal comes
    // afterwards, because the payload is not an object. The bare number and string below already
    // fail in the reader.
    QTest::newRow("array") << token("[1,2]") << Outcome::malformed;
    QTest::newRow("not JSON") << token("hello") << Outcome::readerError;
    // There are three pieces, and the empty middle one is valid Base64 for zero bytes. The failure
    // comes from reading an empty text as JSON.
    QTest::newRow("empty payload") << QStringLiteral("h..s") << Outcome::readerError;
    QTest::newRow("bare number") << token("5") << Outcome::readerError;
    QTest::newRow("bare string") << token("\"x\"") << Outcome::readerError;
    QTest::newRow("trailing garbage") << token("{} x") << Outcome::readerError;
    // Byte E9 starts a three-byte UTF-8 sequence, but a quote follows it, so the text is not valid
    // UTF-8.
    QTest::newRow("payload not UTF-8") << token("{\"sub\":\"caf\xE9\"}") << Outcome::readerError;
}

void addValidateRows()
{
    // As in the decode table, these names are fetched by validate() and the order fixes the order
    // of values in each row.
    QTest::addColumn<QByteArray>("claims");
    QTest::addColumn<QString>("nonce"); // a null string: no nonce expected
    QTest::addColumn<double>("now");
    QTest::addColumn<QString>("error"); // empty: passes

    // Only a prefix: the issuer found in the token is appended. A missing issuer, or one that is
    // not a string, appends nothing.
    const QString wrongIssuer = QStringLiteral("Issuer 不匹配: ");
    // Unlike the issuer text, this one names the client that was expected, not the audience that
    // was found.
    const QString wrongAudience = QStringLiteral("Audience 不包含 ") + client;
    const QString expired = QStringLiteral("ID Token 已过期");
    const QString wrongNonce = QStringLiteral("Nonce 校验失败");
    const QString noSubject = QStringLiteral("ID Token 缺少 sub");
    // Left default-constructed so that it is null, which validate() turns into an empty optional.
    const QString noNonce;
    const QString n1 = QStringLiteral("n-1");

    // Claims are checked in the order issuer, audience, expiry, nonce, subject, and the first
    // failure is reported. Many failing rows leave out "sub" because they must stop before it is
    // looked at; passing rows have to include it.
    QTest::newRow("good") << QByteArray(R"({"iss":"https://id.example.com","sub":"u1","aud":"tarvoid-demo-ios","exp":2000,"nonce":"n-1"})") << n1 << 1000.0 << QString();
    QTest::newRow("empty object") << QByteArray("{}") << noNonce << 1000.0 << wrongIssuer;
    QTest::newRow("issuer and audience wrong: issuer reported") << QByteArray(R"({"iss":"https://evil","aud":"x","exp":2000})") << noNonce << 1000.0 << wrongIssuer + QStringLiteral("https://evil");
    // Issuers are compared as plain strings, with no URL normalisation: a trailing slash or, in
    // the next row, another letter case in the host is a mismatch.
    QTest::newRow("issuer trailing slash") << QByteArray(R"({"iss":"https://id.example.com/","aud":"tarvoid-demo-ios","exp":2000})") << noNonce << 1000.0 << wrongIssuer + QStringLiteral("https://id.example.com/");
    QTest::newRow("issuer other case") << QByteArray(R"({"iss":"https://ID.example.com","aud":"tarvoid-demo-ios","exp":2000})") << noNonce << 1000.0 << wrongIssuer + QStringLiteral("https://ID.example.com");
    QTest::newRow("issuer not a string") << QByteArray(R"({"iss":5,"aud":"tarvoid-demo-ios","exp":2000})") << noNonce << 1000.0 << wrongIssuer;

    QTest::newRow("aud array with client") << QByteArray(R"({"iss":"https://id.example.com","sub":"u1","aud":["other","tarvoid-demo-ios"],"exp":2000})") << noNonce << 1000.0 << QString();
    // One entry that is not a string spoils the whole array, even though the client is in it.
    QTest::newRow("aud array with a number") << QByteArray(R"({"iss":"https://id.example.com","aud":["tarvoid-demo-ios",5],"exp":2000})") << noNonce << 1000.0 << wrongAudience;
    QTest::newRow("aud empty array") << QByteArray(R"({"iss":"https://id.example.com","aud":[],"exp":2000})") << noNonce << 1000.0 << wrongAudience;
    QTest::newRow("aud missing") << QByteArray(R"({"iss":"https://id.example.com","exp":2000})") << noNonce << 1000.0 << wrongAudience;
    QTest::newRow("aud other") << QByteArray(R"({"iss":"https://id.example.com","aud":"other","exp":2000})") << noNonce << 1000.0 << wrongAudience;
    QTest::newRow("aud null") << QByteArray(R"({"iss":"https://id.example.com","aud":null,"exp":2000})") << noNonce << 1000.0 << wrongAudience;
    QTest::newRow("aud number") << QByteArray(R"({"iss":"https://id.example.com","aud":7,"exp":2000})") << noNonce << 1000.0 << wrongAudience;
    QTest::newRow("audience before expiry") << QByteArray(R"({"iss":"https://id.example.com","aud":"x","exp":1})") << noNonce << 1000.0 << wrongAudience;

    // Expiry allows 60 seconds of leeway, and the boundary counts as expired: 940 + 60 = 1000,
    // which is not later than 1000.
    QTest::newRow("exp 940 at 1000") << QByteArray(R"({"iss":"https://id.example.com","aud":"tarvoid-demo-ios","exp":940})") << noNonce << 1000.0 << expired;
    // Fractions are kept: 940.5 + 60 = 1000.5 is later than 1000. Cutting exp down to 940 would
    // make this row fail.
    QTest::newRow("exp 940.5 at 1000") << QByteArray(R"({"iss":"https://id.example.com","sub":"u1","aud":"tarvoid-demo-ios","exp":940.5})") << noNonce << 1000.0 << QString();
    QTest::newRow("exp 1000 at 1000") << QByteArray(R"({"iss":"https://id.example.com","sub":"u1","aud":"tarvoid-demo-ios","exp":1000})") << noNonce << 1000.0 << QString();
    QTest::newRow("exp 940 at 999.9") << QByteArray(R"({"iss":"https://id.example.com","sub":"u1","aud":"tarvoid-demo-ios","exp":940})") << noNonce << 999.9 << QString();
    // A string is not converted to a number, so it is treated like a missing exp.
    QTest::newRow("exp a string of digits") << QByteArray(R"({"iss":"https://id.example.com","aud":"tarvoid-demo-ios","exp":"2000"})") << noNonce << 1000.0 << expired;
    QTest::newRow("exp missing") << QByteArray(R"({"iss":"https://id.example.com","aud":"tarvoid-demo-ios"})") << noNonce << 1000.0 << expired;
    // A missing exp acts as 0. At time 0 the leeway still covers it, since 0 + 60 is later than 0;
    // at 1000 in the row above it does not.
    QTest::newRow("exp missing at time 0") << QByteArray(R"({"iss":"https://id.example.com","sub":"u1","aud":"tarvoid-demo-ios"})") << noNonce << 0.0 << QString();
    QTest::newRow("expiry before nonce") << QByteArray(R"({"iss":"https://id.example.com","aud":"tarvoid-demo-ios","exp":1,"nonce":"bad"})") << n1 << 1000.0 << expired;

    QTest::newRow("no nonce expected, none given") << QByteArray(R"({"iss":"https://id.example.com","sub":"u1","aud":"tarvoid-demo-ios","exp":2000})") << noNonce << 1000.0 << QString();
    // Without an expected nonce, the token's own nonce is not looked at.
    QTest::newRow("no nonce expected, any given") << QByteArray(R"({"iss":"https://id.example.com","sub":"u1","aud":"tarvoid-demo-ios","exp":2000,"nonce":"zzz"})") << noNonce << 1000.0 << QString();
    QTest::newRow("nonce expected, missing") << QByteArray(R"({"iss":"https://id.example.com","aud":"tarvoid-demo-ios","exp":2000})") << n1 << 1000.0 << wrongNonce;
    QTest::newRow("nonce expected, wrong") << QByteArray(R"({"iss":"https://id.example.com","aud":"tarvoid-demo-ios","exp":2000,"nonce":"n-2"})") << n1 << 1000.0 << wrongNonce;
    QTest::newRow("nonce expected, number") << QByteArray(R"({"iss":"https://id.example.com","aud":"tarvoid-demo-ios","exp":2000,"nonce":1})") << n1 << 1000.0 << wrongNonce;
    // sub last: after the four checks, a non-empty string.
    QTest::newRow("sub missing") << QByteArray(R"({"iss":"https://id.example.com","aud":"tarvoid-demo-ios","exp":2000,"nonce":"n-1"})") << n1 << 1000.0 << noSubject;
    QTest::newRow("sub empty") << QByteArray(R"({"iss":"https://id.example.com","sub":"","aud":"tarvoid-demo-ios","exp":2000})") << noNonce << 1000.0 << noSubject;
    QTest::newRow("sub a number") << QByteArray(R"({"iss":"https://id.example.com","sub":42,"aud":"tarvoid-demo-ios","exp":2000})") << noNonce << 1000.0 << noSubject;
    QTest::newRow("sub null") << QByteArray(R"({"iss":"https://id.example.com","sub":null,"aud":"tarvoid-demo-ios","exp":2000})") << noNonce << 1000.0 << noSubject;
    QTest::newRow("nonce before sub") << QByteArray(R"({"iss":"https://id.example.com","aud":"tarvoid-demo-ios","exp":2000,"nonce":"n-2"})") << n1 << 1000.0 << wrongNonce;
    QTest::newRow("expiry before sub") << QByteArray(R"({"iss":"https://id.example.com","aud":"tarvoid-demo-ios","exp":1})") << noNonce << 1000.0 << expired;
    QTest::newRow("empty nonce expected, missing") << QByteArray(R"({"iss":"https://id.example.com","sub":"u1","aud":"tarvoid-demo-ios","exp":2000})") << QStringLiteral("") << 1000.0 << QString();
}

// QTest runs the private slots. A slot with a matching _data() slot runs once for each row that
// the _data() slot adds; the others run once. Failures of the helper arrive as exceptions, which
// the tests catch by type and then compare by kind and text.
class TestPKCEHelper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Without padding, n bytes take 4n/3 characters, rounded up. For 4096 bytes that is 1365
    // groups of three, giving 5460 characters, and one byte more, giving 2: 5462.
    void randomTokenLength_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("characters");
        QTest::newRow("0") << 0 << 0;
        QTest::newRow("1 byte, no padding") << 1 << 2;
        QTest::newRow("2 bytes, no padding") << 2 << 3;
        QTest::newRow("3") << 3 << 4;
        QTest::newRow("state and nonce") << 24 << 32;
        QTest::newRow("code verifier") << 48 << 64;
        QTest::newRow("more than one getrandom call") << 4096 << 5462;
    }

    void randomTokenLength()
    {
        QFETCH(int, bytes);
        QFETCH(int, characters);
        // The star, not a plus, lets the empty token of the 0-byte row match.
        static const QRegularExpression urlSafe(QStringLiteral("^[A-Za-z0-9_-]*$"));
        // The bytes are random, so one token may happen to contain no "-" or "_". Repeating makes
        // a wrong alphabet likely to show.
        for (int i = 0; i < 50; ++i) {
            const QString t = PKCEHelper::randomURLSafeToken(bytes);
            QCOMPARE(t.size(), characters);
            QVERIFY2(urlSafe.match(t).hasMatch(), qPrintable(t));
        }
    }

    void randomTokensDiffer()
    {
        // A set drops duplicates, so a size of 1000 means no token came twice. With 192 random
        // bits per token, a repeat would point to the generator, not to chance.
        QSet<QString> seen;
        for (int i = 0; i < 1000; ++i)
            seen.insert(PKCEHelper::randomURLSafeToken(24));
        QCOMPARE(seen.size(), 1000);
    }

    void randomFailureHasStatus()
    {
        try {
            // The second argument takes the place of the default random source, which makes the
            // failure reproducible.
            PKCEHelper::randomURLSafeToken(48, failingSource);
            QFAIL("no error thrown");
        } catch (const PKCEError &e) {
            QCOMPARE(e.kind(), PKCEError::Case::randomGenerationFailed);
            QCOMPARE(e.status(), -50);
            QCOMPARE(e.errorDescription(), QStringLiteral("无法生成安全随机数 (OSStatus: -50)"));
            // what() holds UTF-8 bytes. Reading them as Latin-1 would garble the Chinese text.
            QCOMPARE(QString::fromUtf8(e.what()), e.errorDescription());
        }
    }

    void errorDescriptions()
    {
        QCOMPARE(PKCEError::malformedJWT().errorDescription(), QStringLiteral("ID Token JWT 格式无效"));
        // The message is kept word for word, including the quotes and the final newline; nothing
        // is trimmed or prefixed.
        const auto claim = PKCEError::invalidClaim(QStringLiteral("HTTP 400: {\"error\":\"invalid_grant\"}\n"));
        QCOMPARE(claim.errorDescription(), QStringLiteral("HTTP 400: {\"error\":\"invalid_grant\"}\n"));
        QCOMPARE(QByteArray(claim.what()), QByteArrayLiteral("HTTP 400: {\"error\":\"invalid_grant\"}\n"));
        QCOMPARE(PKCEError::randomGenerationFailed(7).errorDescription(), QStringLiteral("无法生成安全随机数 (OSStatus: 7)"));
    }

    // RFC 7636, Appendix B: its verifier's challenge. Every challenge is 43 characters of
    // Base64url without padding.
    void s256Challenge()
    {
        QCOMPARE(PKCEHelper::computeS256Challenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
                 QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
        // SHA-256 gives 32 bytes: ten groups of three make 40 characters and the last two bytes
        // make 3 more, so 43.
        static const QRegularExpression challengeForm(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
        for (int i = 0; i < 50; ++i) {
            const QString challenge = PKCEHelper::computeS256Challenge(PKCEHelper::randomURLSafeToken(48));
            QVERIFY2(challengeForm.match(challenge).hasMatch(), qPrintable(challenge));
        }
    }

    void decode_data() { addDecodeRows(); }

    void decode()
    {
        QFETCH(QString, jwt);
        QFETCH(Outcome, outcome);
        try {
            const QJsonObject claims = PKCEHelper::decodeJWTPayload(jwt);
            // Reached only if nothing was thrown. For a row that expects a failure, this
            // comparison is what reports it.
            QCOMPARE(outcome, Outcome::object);
            // Relies on the accepted rows each holding at least one member; a row with "{}" as its
            // payload would fail here.
            QVERIFY(!claims.isEmpty());
        } catch (const PKCEError &e) {
            QCOMPARE(outcome, Outcome::malformed);
            QCOMPARE(e.kind(), PKCEError::Case::malformedJWT);
        } catch (const JSONReaderError &e) {
            QCOMPARE(outcome, Outcome::readerError);
            QVERIFY(!e.errorDescription().isEmpty());
        }
    }

    void decodeKeepsValues()
    {
        const auto claims = PKCEHelper::decodeJWTPayload(QStringLiteral("h.eyJhIjoiPz8-In0.s"));
        // The backslash keeps "?", "?" and ">" from being read as a trigraph for "}" where
        // trigraphs are enabled.
        QCOMPARE(claims.value(QStringLiteral("a")).toString(), QStringLiteral("?\?>"));
    }

    void validate_data() { addValidateRows(); }

    void validate()
    {
        QFETCH(QByteArray, claims);
        QFETCH(QString, nonce);
        QFETCH(double, now);
        QFETCH(QString, error);
        // QString tells null from empty. Only a null string means that no nonce is expected; an
        // empty one is passed on as a set optional.
        const std::optional<QString> expectedNonce = nonce.isNull() ? std::nullopt : std::optional(nonce);
        try {
            PKCEHelper::validateIDTokenClaims(object(claims.constData()), issuer, client, expectedNonce, now);
            QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("passed, expected ") + error));
        } catch (const PKCEError &e) {
            QCOMPARE(e.kind(), PKCEError::Case::invalidClaim);
            // If a row that should pass throws, error is empty and this comparison fails, showing
            // the text that was thrown.
            QCOMPARE(e.errorDescription(), error);
        }
    }
};

QTEST_GUILESS_MAIN(TestPKCEHelper)
#include "tst_pkcehelper.moc"
