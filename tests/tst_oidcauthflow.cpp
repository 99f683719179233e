// SPDX-License-Identifier: MIT
#include "OIDCAuthFlow.h"
#include "OIDCConfig.h"
#include "PKCEHelper.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrlQuery>

namespace {

// callbackCheck passes this as the attempt's own state. A row gets past the state check when the
// first `state` of its URL decodes to exactly this text, so `s%31` passes and `S1` does not.
const QString expectedState = QStringLiteral("s1");
// The same text is expected for a wrong state, a missing state and a missing code, so a row that
// expects it does not tell which of the three ended the check.
const QString stateMismatch = QStringLiteral("OIDC state 校验失败，请重试");

// Appends `rest` as it stands, so each row brings its own `?` or `#` and writes its
// percent-encoding itself. An empty `rest` gives the bare redirect URI.
QUrl callback(const char *rest)
{
    return QUrl(OIDCConfig::redirectURI + QString::fromUtf8(rest));
}

// Encodes everything but letters, digits and `-._~`, so `:` becomes `%3A` and `/` becomes `%2F`.
// The result is plain ASCII, which is why reading it as Latin-1 loses nothing.
QString encoded(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace

// Table rows live outside the test class: moc does not read raw string literals in a class body.
void addBodyRows()
{
    // Bytes rather than a QString, because the last row is not valid UTF-8 and has to reach
    // renderBody unchanged.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");

    // The parsed object keeps neither the order nor the spacing of the body: `sub`, `email`, `age`
    // come out as `age`, `email`, `sub`, one per line and indented by four spaces.
    QTest::newRow("keys sorted, spacing redone")
        << QByteArray(R"({ "sub" : "u1",   "email":"a@example.com","age":3})")
        << QStringLiteral("{\n    \"age\": 3,\n    \"email\": \"a@example.com\",\n    \"sub\": \"u1\"\n}");
    // The expected text is a raw string, so each `\/` in it is two characters of the output: every
    // slash inside a string value gets a backslash of its own.
    QTest::newRow("slashes of values escaped")
        << QByteArray(R"({"picture":"https://cdn.example/a/b.png"})")
        << QStringLiteral(R"({
    "picture": "https:\/\/cdn.example\/a\/b.png"
})");
    QTest::newRow("slashes of keys escaped") << QByteArray(R"({"a/b":1})") << QStringLiteral("{\n    \"a\\/b\": 1\n}");
    // The body's value is `a`, a backslash, a slash, `b`. The output needs two backslashes for the
    // backslash and then `\/` for the slash, three in a row. Code that took the `\/` in the
    // serialized text for a slash already escaped would get this one wrong.
    QTest::newRow("backslash before slash")
        << QByteArray(R"({"p":"a\\/b"})") << QStringLiteral("{\n    \"p\": \"a\\\\\\/b\"\n}");
    // Parsing turns `x\/y` into `x/y` before the slash is escaped again, so the output has one
    // backslash and not two.
    QTest::newRow("escaped slash in the body") << QByteArray(R"({"u":"x\/y"})") << QStringLiteral("{\n    \"u\": \"x\\/y\"\n}");
    // An empty array still takes two lines, with the closing bracket on a line of its own at the
    // indentation of its key. The empty object in the next row behaves the same way.
    QTest::newRow("nested, array at the top")
        << QByteArray(R"([3,{"z":1,"y":[]}])")
        << QStringLiteral("[\n    3,\n    {\n        \"y\": [\n        ],\n        \"z\": 1\n    }\n]");
    QTest::newRow("empty object") << QByteArray("{}") << QStringLiteral("{\n}");
    QTest::newRow("non-ASCII kept") << QByteArray(R"({"name":"张三"})") << QStringLiteral("{\n    \"name\": \"张三\"\n}");
    // The large integer has to stay in plain digits, without an exponent or a fraction, while 1.5
    // keeps its fraction.
    QTest::newRow("literals and numbers")
        << QByteArray(R"({"n":null,"t":true,"f":1.5,"i":1700000000})")
        << QStringLiteral("{\n    \"f\": 1.5,\n    \"i\": 1700000000,\n    \"n\": null,\n    \"t\": true\n}");
    // A body that does not parse as JSON is returned as text, so its slashes get no backslash.
    QTest::newRow("plain text kept") << QByteArray("Hello /world/") << QStringLiteral("Hello /world/");
    QTest::newRow("Chinese text kept") << QByteArray("未授权") << QStringLiteral("未授权");
    QTest::newRow("empty body") << QByteArray() << QString();
    // A QJsonDocument holds an object or an array, so a lone string or number does not parse as a
    // document and takes the plain text path, quotes included.
    QTest::newRow("bare JSON string is text") << QByteArray(R"("x/y")") << QStringLiteral(R"("x/y")");
    QTest::newRow("bare number is text") << QByteArray("42") << QStringLiteral("42");
    QTest::newRow("truncated JSON is text") << QByteArray(R"({"a":)") << QStringLiteral(R"({"a":)");
    // The length is given because the bytes contain a NUL, at which a QByteArray built from the
    // bare literal would end. With neither reading possible, the result is the empty object.
    QTest::newRow("neither JSON nor UTF-8") << QByteArray("\xff\xfe\x00x", 4) << QStringLiteral("{}");
}

void addCallbackRows()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QString>("code"); // a null string: no code, the rejection applies
    // A row has one of three outcomes: a code, a returned rejection, or a PKCEError, whose text is
    // then written with `throws:` in front.
    QTest::addColumn<QString>("rejection");

    // A null string, used in either column: as a code it means that none is expected, as a
    // rejection that there is nothing to compare.
    const QString none;
    QTest::newRow("code and state") << callback("?code=c1&state=s1") << QStringLiteral("c1") << none;
    // The issuer is compared whenever `iss` is present, although callbackCheck does not require
    // the parameter. A mismatch is thrown, not returned as a rejection.
    QTest::newRow("code, state and another iss")
        << callback("?code=c1&state=s1&iss=x") << none << QStringLiteral("throws:Issuer 不匹配: x");
    QTest::newRow("error wins over code")
        << callback("?error=access_denied&code=c1&state=s1") << none << QStringLiteral("授权失败：access_denied");
    QTest::newRow("error_description preferred")
        << callback("?error=access_denied&error_description=User%20said%20no&state=s1") << none
        << QStringLiteral("授权失败：User said no");
    // In error_description a plus stands for a space. In `error`, `code` and `iss` it stays a
    // plus, as rows below show.
    QTest::newRow("error_description form-decoded")
        << callback("?state=s1&error=access_denied&error_description=consent+not+given") << none
        << QStringLiteral("授权失败：consent not given");
    // The order of decoding matters here: pluses must become spaces before the percent-decoding.
    // The other way round, `a%2Bb` would first turn into `a+b` and then into `a b`.
    QTest::newRow("error_description: encoded plus stays a plus")
        << callback("?error=invalid_scope&error_description=a%2Bb+c%20d&state=s1") << none << QStringLiteral("授权失败：a+b c d");
    QTest::newRow("plus in error kept") << callback("?error=access+denied&state=s1") << none << QStringLiteral("授权失败：access+denied");
    // A description without an equals sign has no value, so the text falls back to the error code.
    QTest::newRow("error_description without value")
        << callback("?error=login_required&error_description&state=s1") << none << QStringLiteral("授权失败：login_required");
    // `error=` has a value, the empty string, and so ends the attempt even with a good code and
    // state. `error` without the equals sign, as in the next row, has no value and is passed over.
    QTest::newRow("empty error is an error") << callback("?error=&code=c1&state=s1") << none << QStringLiteral("授权失败：");
    QTest::newRow("error without equals sign, then no code") << callback("?error&state=s1") << none << stateMismatch;
    // The state comes first, then the callback's iss: only the attempt's own provider may end
    // it with a text of its own.
    const QString forgedError = QStringLiteral("?error=access_denied&error_description=Your+account+is+locked.+Call+us");
    QTest::newRow("error with the attempt's state")
        << callback(qPrintable(forgedError + QStringLiteral("&state=s1"))) << none
        << QStringLiteral("授权失败：Your account is locked. Call us");
    // The description must not show up in the result: with a foreign state the fixed text is all
    // the user gets.
    QTest::newRow("error with another state") << callback(qPrintable(forgedError + QStringLiteral("&state=s2"))) << none << stateMismatch;
    QTest::newRow("error without state") << callback(qPrintable(forgedError)) << none << stateMismatch;
    QTest::newRow("error with the attempt's state and the issuer's iss")
        << callback(qPrintable(forgedError + QStringLiteral("&state=s1&iss=") + encoded(OIDCConfig::issuer))) << none
        << QStringLiteral("授权失败：Your account is locked. Call us");
    QTest::newRow("error with the attempt's state and another iss")
        << callback(qPrintable(forgedError + QStringLiteral("&state=s1&iss=https%3A%2F%2Fevil.example"))) << none
        << QStringLiteral("throws:Issuer 不匹配: https://evil.example");
    // Both checks would fail here. The state mismatch is returned and nothing is thrown, which
    // shows that the state is examined before the issuer.
    QTest::newRow("another state and another iss")
        << callback("?code=c1&state=s2&iss=https%3A%2F%2Fevil.example") << none << stateMismatch;
    QTest::newRow("error without equals sign is no error") << callback("?error&code=c1&state=s1") << QStringLiteral("c1") << none;
    // The first `error` has no value and the second does. The search stops at the first one by
    // name, so `error=x` is not looked at.
    QTest::newRow("first error counts") << callback("?error&error=x&code=c1&state=s1") << QStringLiteral("c1") << none;
    QTest::newRow("description alone is no error")
        << callback("?error_description=x&code=c1&state=s1") << QStringLiteral("c1") << none;
    QTest::newRow("no state") << callback("?code=c1") << none << stateMismatch;
    QTest::newRow("other state") << callback("?code=c1&state=s2") << none << stateMismatch;
    QTest::newRow("state differs in case") << callback("?code=c1&state=S1") << none << stateMismatch;
    QTest::newRow("no code") << callback("?state=s1") << none << stateMismatch;
    QTest::newRow("code without equals sign") << callback("?code&state=s1") << none << stateMismatch;
    // An empty string that is not null, so callbackCheck takes its code branch and expects a code
    // with no characters instead of a rejection.
    QTest::newRow("empty code passed on") << callback("?code=&state=s1") << QString(QLatin1String("")) << none;
    QTest::newRow("first state counts, good") << callback("?code=c1&state=s1&state=s2") << QStringLiteral("c1") << none;
    QTest::newRow("first state counts, bad") << callback("?code=c1&state=s2&state=s1") << none << stateMismatch;
    QTest::newRow("names are exact") << callback("?Code=c1&STATE=s1") << none << stateMismatch;
    // The query is split at `&` and `=` before values are decoded, so `%26` and `%3D` end up
    // inside the code as `&` and `=`. Both `%2B` and the bare plus come out as a plus.
    QTest::newRow("percent-decoded, plus kept") << callback("?code=a%2Bb+c%26d%3De&state=s%31") << QStringLiteral("a+b+c&d=e") << none;
    QTest::newRow("UTF-8 decoded") << callback("?code=%E4%B8%AD&state=s1") << QStringLiteral("中") << none;
    QTest::newRow("no query") << callback("") << none << stateMismatch;
    QTest::newRow("empty query") << callback("?") << none << stateMismatch;
    QTest::newRow("fragment is not the query") << callback("#code=c1&state=s1") << none << stateMismatch;
    // The check reads the query alone, so whoever hands it a URL must already know that it is the
    // redirect URI.
    QTest::newRow("host and path not examined")
        << QUrl(QStringLiteral("other://elsewhere/x?code=c1&state=s1")) << QStringLiteral("c1") << none;
    QTest::newRow("invalid URL") << QUrl() << none << stateMismatch;
}

void addCallbackIssuerRows()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<bool>("issRequired"); // the discovery document says every callback has `iss`
    QTest::addColumn<QString>("error");    // a null string: the callback passes

    const QString issuer = encoded(OIDCConfig::issuer);
    // The refused value follows this prefix. Where `iss` is missing or empty nothing follows, so
    // those rows expect the bare prefix.
    const QString wrongIssuer = QStringLiteral("Issuer 不匹配: ");
    // Takes a QString where callback() takes a C string, so that the encoded issuer can be joined
    // into the query.
    const auto with = [](const QString &query) { return QUrl(OIDCConfig::redirectURI + query); };
    const QString passes;
    QTest::newRow("iss of the issuer") << with(QStringLiteral("?code=c1&state=s1&iss=") + issuer) << false << passes;
    // There is no `state` in this URL: the issuer check does not look at it, nor at where `iss`
    // stands in the query.
    QTest::newRow("iss of the issuer, required") << with(QStringLiteral("?iss=") + issuer + QStringLiteral("&code=c1")) << true << passes;
    QTest::newRow("no iss") << with(QStringLiteral("?code=c1&state=s1")) << false << passes;
    QTest::newRow("no iss, required") << with(QStringLiteral("?code=c1&state=s1")) << true << wrongIssuer;
    QTest::newRow("another issuer")
        << with(QStringLiteral("?code=c1&state=s1&iss=https%3A%2F%2Fevil.example")) << false
        << wrongIssuer + QStringLiteral("https://evil.example");
    // The issuer is compared as text, without URL normalization, so one slash more makes it
    // another issuer.
    QTest::newRow("trailing slash") << with(QStringLiteral("?code=c1&iss=") + encoded(OIDCConfig::issuer + QLatin1Char('/')))
                                    << false << wrongIssuer + OIDCConfig::issuer + QLatin1Char('/');
    QTest::newRow("empty iss") << with(QStringLiteral("?code=c1&iss=")) << false << wrongIssuer;
    // An `iss` without a value is refused even when the parameter is optional. Leaving it out
    // altogether, as in the row "no iss", is accepted.
    QTest::newRow("iss without equals sign") << with(QStringLiteral("?code=c1&iss")) << false << wrongIssuer;
    // The right issuer in second place does not rescue the callback.
    QTest::newRow("first iss counts")
        << with(QStringLiteral("?code=c1&iss=x&iss=") + issuer) << false << wrongIssuer + QStringLiteral("x");
    QTest::newRow("plus stays a plus") << with(QStringLiteral("?code=c1&iss=a+b")) << false << wrongIssuer + QStringLiteral("a+b");
}

void addUserInfoSubjectRows()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("subject"); // a null string: no `sub` string
    QTest::addColumn<bool>("anotherUser"); // about another user than the ID token's u1

    QTest::newRow("sub") << QByteArray(R"({"name":"x","sub":"u1"})") << QStringLiteral("u1") << false;
    // An empty `sub` is still a string, so it is read as a subject, and it differs from `u1`.
    QTest::newRow("empty sub") << QByteArray(R"({"sub":""})") << QString(QLatin1String("")) << true;
    QTest::newRow("other sub") << QByteArray(R"({"sub":"u2"})") << QStringLiteral("u2") << true;
    // A document that has no `sub` makes no statement about the user and is not counted as another
    // user's.
    QTest::newRow("no sub") << QByteArray(R"({"name":"x"})") << QString() << false;
    // A `sub` that is there but no string is not the ID token's.
    QTest::newRow("sub a number") << QByteArray(R"({"sub":12345})") << QString() << true;
    QTest::newRow("sub null") << QByteArray(R"({"sub":null})") << QString() << true;
    QTest::newRow("sub an array") << QByteArray(R"({"sub":["u1"]})") << QString() << true;
    // The top level is an array, so there is no `sub` member to read, even though an object inside
    // it has one.
    QTest::newRow("array") << QByteArray(R"([{"sub":"u1"}])") << QString() << false;
    QTest::newRow("not JSON") << QByteArray(R"(sub=u1)") << QString() << false;
}

// Qt Test runs each private slot as a test and calls the slot of the same name ending in `_data`
// first to fill its table. The class has no fields, so no test depends on another or on their
// order.
class TestOIDCAuthFlow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bodyRendering_data() { addBodyRows(); }
    void bodyRendering()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        const QString rendered = OIDCAuthFlow::renderBody(body);
        QCOMPARE(rendered, expected);

        // A rendered document reads back as the document that came.
        const QJsonDocument original = QJsonDocument::fromJson(body);
        // Bodies kept as text parse to a null document and are skipped. The undecodable one has to
        // be: its `{}` reads back as a real, empty object, which is not equal to a null document.
        if (!original.isNull())
            QCOMPARE(QJsonDocument::fromJson(rendered.toUtf8()), original);
    }

    void valueRendering()
    {
        // Only objects and arrays are written; anything else falls back to "{}".
        for (const QJsonValue &value : {QJsonValue(5), QJsonValue(QStringLiteral("s")), QJsonValue(QJsonValue::Null),
                                        QJsonValue(QJsonValue::Undefined), QJsonValue(true)})
            QCOMPARE(OIDCAuthFlow::renderValue(value), QStringLiteral("{}"));

        // The claims are listed as `iss`, `aud`, `exp` and expected as `aud`, `exp`, `iss`:
        // renderValue sorts keys and escapes slashes just as renderBody does.
        const QJsonObject claims{{QStringLiteral("iss"), QStringLiteral("https://id.example")},
                                 {QStringLiteral("aud"), QJsonArray{QStringLiteral("a"), QStringLiteral("b")}},
                                 {QStringLiteral("exp"), 1700000000}};
        QCOMPARE(OIDCAuthFlow::renderValue(claims),
                 QStringLiteral("{\n    \"aud\": [\n        \"a\",\n        \"b\"\n    ],\n    \"exp\": 1700000000,\n"
                                "    \"iss\": \"https:\\/\\/id.example\"\n}"));
    }

    void queryItems()
    {
        using Item = OIDCAuthFlow::QueryItem;
        // `b` has no value while `c=` has an empty one, a difference the callback rows for `error`
        // rely on. `a=x=y` is split at its first equals sign, which leaves `x=y` as the value.
        const QList<Item> expected{{QStringLiteral("a"), QStringLiteral("1")},
                                   {QStringLiteral("b"), std::nullopt},
                                   {QStringLiteral("c"), QString(QLatin1String(""))},
                                   {QStringLiteral("a"), QStringLiteral("x=y")}};
        QCOMPARE(OIDCAuthFlow::queryItems(QUrl(QStringLiteral("app://cb?a=1&b&c=&a=x=y"))), expected);
        QCOMPARE(OIDCAuthFlow::firstValue(expected, QStringLiteral("a")), std::optional(QStringLiteral("1")));
        // An item without a value and a name that does not occur give the same answer, so callers
        // of firstValue cannot tell them apart.
        QCOMPARE(OIDCAuthFlow::firstValue(expected, QStringLiteral("b")), std::nullopt);
        QCOMPARE(OIDCAuthFlow::firstValue(expected, QStringLiteral("z")), std::nullopt);
    }

    void callbackCheck_data() { addCallbackRows(); }
    void callbackCheck()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, code);
        QFETCH(QString, rejection);
        OIDCAuthFlow::CallbackCheck check;
        try {
            // The last argument leaves `iss` optional; the required case is tested in
            // callbackIssuer.
            check = OIDCAuthFlow::checkCallback(url, expectedState, OIDCConfig::issuer, false);
        } catch (const PKCEError &e) {
            // An exception has to match a `throws:` row. A row that expects a code or a returned
            // rejection fails on the text comparison below.
            QCOMPARE(e.kind(), PKCEError::Case::invalidClaim);
            QCOMPARE(QStringLiteral("throws:") + e.errorDescription(), rejection);
            // When the call throws, `check` is still default-constructed, so the comparisons after
            // the block would mean nothing.
            return;
        }
        if (code.isNull()) {
            QCOMPARE(check.code, std::nullopt);
            QCOMPARE(check.rejection, rejection);
        } else {
            QCOMPARE(check.code, std::optional(code));
        }
    }

    void callbackIssuer_data() { addCallbackIssuerRows(); }
    void callbackIssuer()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, issRequired);
        QFETCH(QString, error);
        try {
            OIDCAuthFlow::checkCallbackIssuer(url, OIDCConfig::issuer, issRequired);
            // Reached when nothing was thrown, which is right for rows with a null error. "passed"
            // is the message shown when a row expected a refusal.
            QVERIFY2(error.isNull(), "passed");
        } catch (const PKCEError &e) {
            QCOMPARE(e.kind(), PKCEError::Case::invalidClaim);
            QCOMPARE(e.errorDescription(), error);
        }
    }

    // What the userinfo document says of its user; its text is renderBody's.
    void userInfoSubject_data() { addUserInfoSubjectRows(); }
    void userInfoSubject()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, subject);
        QFETCH(bool, anotherUser);
        const OIDCAuthFlow::UserInfoDocument document = OIDCAuthFlow::readUserInfo(body);
        // The text is compared with renderBody itself, so the rendering rules need no second table
        // here.
        QCOMPARE(document.text, OIDCAuthFlow::renderBody(body));
        QCOMPARE(document.subject, subject.isNull() ? std::nullopt : std::optional(subject));
        // The subject alone cannot decide this: "no sub" and "sub null" both yield no subject, yet
        // the first gives false and the second true. The document must carry that difference as
        // well.
        QCOMPARE(OIDCAuthFlow::namesAnotherSubject(document, QStringLiteral("u1")), anotherUser);
    }

    void authorizationURL()
    {
        // The endpoint's own query goes; scheme, host, port, path (and fragment) stay.
        const QUrl endpoint(QStringLiteral("https://id.example:8443/oidc/auth?prompt=login&client_id=evil#top"));
        // Holds characters that mean something in a query. Left unencoded, the `&` would end the
        // value early and the `+` could be read as a space.
        const QString state = QStringLiteral("st+te/=&");
        const QUrl url = OIDCAuthFlow::authorizationURL(endpoint, OIDCConfig::redirectURI, state, QStringLiteral("n-1"), QStringLiteral("ch_1"));

        QCOMPARE(url.adjusted(QUrl::RemoveQuery), endpoint.adjusted(QUrl::RemoveQuery));
        // Compares the encoded form, since a decoded one would hide a missing escape: the state
        // must appear as `st%2Bte%2F%3D%26`, and the spaces between scopes as `%20`, not as a
        // plus.
        QCOMPARE(url.query(QUrl::FullyEncoded),
                 QStringLiteral("client_id=tarvoid-demo-ios&redirect_uri=")
                     + encoded(OIDCConfig::redirectURI)
                     + QStringLiteral("&response_type=code&scope=openid%20profile%20email%20groups%20offline_access"
                                      "&state=st%2Bte%2F%3D%26&nonce=n-1&code_challenge=ch_1&code_challenge_method=S256"));

        // The provider reads back the same names and values, in this order.
        const QUrlQuery back(url);
        // The list of names also shows that the endpoint's own `prompt` and its `client_id` are
        // gone, and that no value broke apart into an extra item.
        QStringList names;
        for (const auto &[name, value] : back.queryItems(QUrl::FullyDecoded))
            names.append(name);
        QCOMPARE(names, QStringList({QStringLiteral("client_id"), QStringLiteral("redirect_uri"), QStringLiteral("response_type"),
                                     QStringLiteral("scope"), QStringLiteral("state"), QStringLiteral("nonce"),
                                     QStringLiteral("code_challenge"), QStringLiteral("code_challenge_method")}));
        // QUrlQuery does not turn a plus into a space, so the state comes back whole because its
        // plus was sent as `%2B`.
        QCOMPARE(back.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded), state);
        QCOMPARE(back.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded), OIDCConfig::redirectURI);
        QCOMPARE(back.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded), OIDCConfig::scopes);
    }

    void authorizationURLOfUnusableEndpoint()
    {
        try {
            OIDCAuthFlow::authorizationURL(QUrl(), OIDCConfig::redirectURI, QStringLiteral("s"), QStringLiteral("n"), QStringLiteral("c"));
            // Reached if the invalid endpoint is accepted. The function must throw for it and not
            // return a URL that a browser could not open.
            QFAIL("no error");
        } catch (const EndpointError &error) {
            QCOMPARE(error.code(), EndpointError::invalidURL);
            QCOMPARE(error.errorDescription(), QStringLiteral("授权端点不是有效的 URL"));
        }
    }

    void endSessionURL_data()
    {
        // The null and the empty string are different cases here, so rows must choose between
        // `QString()` and an empty string that is not null.
        QTest::addColumn<QString>("endpoint"); // null: no discovery document; empty: one without the member
        QTest::addColumn<QString>("hint");     // null: no session
        QTest::addColumn<QString>("expected");

        const QString fallback = OIDCConfig::endSessionURL;
        const QString logout = QStringLiteral("post_logout_redirect_uri=") + encoded(OIDCConfig::postLogoutRedirectURI);
        const QString token = QStringLiteral("eyJ.eyJ.sig");
        // Without a session there is no ID token, and the hint is left out entirely instead of
        // being sent empty.
        QTest::newRow("no document, no session") << QString() << QString() << fallback + QLatin1Char('?') + logout;
        QTest::newRow("no document, session")
            << QString() << token << fallback + QStringLiteral("?id_token_hint=eyJ.eyJ.sig&") + logout;
        // A discovery document that lacks the endpoint leads to the same fallback as having no
        // document.
        QTest::newRow("document without endpoint")
            << QString(QLatin1String("")) << token << fallback + QStringLiteral("?id_token_hint=eyJ.eyJ.sig&") + logout;
        QTest::newRow("discovered endpoint")
            << QStringLiteral("https://id.example/session/end") << token
            << QStringLiteral("https://id.example/session/end?id_token_hint=eyJ.eyJ.sig&") + logout;
        // The `id_token_hint=old` in the endpoint's query must not survive: with no session, the
        // result carries no hint at all.
        QTest::newRow("endpoint's own query replaced")
            << QStringLiteral("https://id.example/end?client_id=x&id_token_hint=old") << QString()
            << QStringLiteral("https://id.example/end?") + logout;
    }
    void endSessionURL()
    {
        QFETCH(QString, endpoint);
        QFETCH(QString, hint);
        QFETCH(QString, expected);

        std::optional<OIDCDiscovery> discovery;
        if (!endpoint.isNull()) {
            // An empty `endpoint` stops at this default document, whose end-session member stays
            // unset. A non-empty one fills it in below.
            discovery = OIDCDiscovery{};
            if (!endpoint.isEmpty())
                discovery->endSessionEndpoint = QUrl(endpoint);
        }
        const auto idTokenHint = hint.isNull() ? std::nullopt : std::optional(hint);
        // Fully encoded, so that the redirect URI is compared with its `%3A` and `%2F` in place,
        // matching what encoded() put into the rows.
        QCOMPARE(OIDCAuthFlow::endSessionURL(discovery, idTokenHint, OIDCConfig::postLogoutRedirectURI).toString(QUrl::FullyEncoded), expected);
    }

    void expiryRule()
    {
        // Without a lifetime from the provider an hour is assumed: 1000.5 + 3600 = 4600.5. With
        // 300 seconds given, the next line expects 1000.5 + 300 = 1300.5. The half second shows
        // that the time is not rounded to whole seconds.
        QCOMPARE(OIDCAuthFlow::expiresAt(1000.5, std::nullopt).unixSeconds(), 4600.5);
        QCOMPARE(OIDCAuthFlow::expiresAt(1000.5, 300).unixSeconds(), 1300.5);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestOIDCAuthFlow)
#include "tst_oidcauthflow.moc"
