// SPDX-License-Identifier: MIT
// Decoding of the discovery document and the token answer, and the judgement of HTTP answers:
// pure functions, no network.
#include "OIDCHTTPClient.h"
#include "OIDCTypes.h"
#include "PKCEHelper.h"

#include <QTest>

namespace {

// The expected error text is put together from these pieces: a prefix for the kind of document,
// then either a whole message or readerFailure. A body the JSON reader refuses is matched on
// discoveryFailure + readerFailure alone, so whatever detail follows is left open.
const QString discoveryFailure = QStringLiteral("无法解码发现文档：");
const QString tokenFailure = QStringLiteral("无法解码令牌响应：");
const QString readerFailure = QStringLiteral("JSON 数据无法读取：");

// The description of the error fromJSON throws, or a null string when it decodes.
template<typename Record>
QString decodeFailure(const QByteArray &json, Record *out = nullptr)
{
    // Only JSONDecodingError becomes a return value; an exception of another type leaves this
    // helper and the test function too.
    try {
        // Record has to offer a static fromJSON. It is deduced from the `out` pointer, so a call
        // without that argument must name the type itself.
        Record record = Record::fromJSON(json);
        if (out)
            *out = record;
        // An empty initializer makes a null QString, the same mark for "no error" that the
        // `failure` columns use.
        return {};
    } catch (const JSONDecodingError &e) {
        // what() carries the same text in UTF-8.
        if (QString::fromUtf8(e.what()) != e.errorDescription())
            return QStringLiteral("what() is not the description");
        // Reached only when both texts agree. On a mismatch the fixed English sentence goes back
        // instead; it starts with none of the expected prefixes and is not empty, so checkDecoding
        // fails on it whether the row expects an error or a record.
        return e.errorDescription();
    }
}

// A record's members on one line, for the message of a failed comparison.
QString shown(const OIDCDiscovery &d)
{
    // The fully encoded form shows spaces and non-ASCII characters as percent escapes, so
    // differences that would be hard to see in a message become visible.
    const auto url = [](const QUrl &u) { return u.toString(QUrl::FullyEncoded); };
    // An absent optional endpoint prints as "(none)", while a URL that is present but empty would
    // print as nothing between two bars, so the two stay distinct in the message.
    return QStringList{d.issuer, url(d.authorizationEndpoint), url(d.tokenEndpoint), url(d.userinfoEndpoint),
                       d.endSessionEndpoint ? url(*d.endSessionEndpoint) : QStringLiteral("(none)"),
                       d.revocationEndpoint ? url(*d.revocationEndpoint) : QStringLiteral("(none)"),
                       d.authorizationResponseIssParameterSupported ? QStringLiteral("iss required")
                                                                    : QStringLiteral("iss optional")}
        .join(QStringLiteral(" | "));
}

// Overload resolution picks this one or the OIDCDiscovery one by the record type, which lets
// checkDecoding stay a single template. A further record type needs its own overload to be checked
// there.
QString shown(const TokenPayload &t)
{
    // Keeps an empty token (prints nothing) apart from one that was not sent (prints "(none)").
    const auto text = [](const std::optional<QString> &s) { return s ? *s : QStringLiteral("(none)"); };
    // 17 significant digits are enough to tell any two doubles apart; the default of 6 would show
    // 1234567 and 1234568 alike. Short values stay short: 3599.5 prints as "3599.5".
    return QStringList{t.accessToken, text(t.refreshToken), text(t.idToken),
                       t.expiresIn ? QString::number(*t.expiresIn, 'g', 17) : QStringLiteral("(none)")}
        .join(QStringLiteral(" | "));
}

// Decodes `json` as a Record: `expected` when `failure` is null, else an error whose description
// starts with `failure`.
template<typename Record>
void checkDecoding(const QByteArray &json, const Record &expected, const QString &failure)
{
    // Stays default-constructed when decoding fails, since decodeFailure writes to it only after
    // fromJSON has returned.
    Record decoded;
    const QString description = decodeFailure(json, &decoded);
    // The test is for null, not for empty: a row that expects success must pass QString(). In a
    // row that expects an error the record is never compared, so those rows put a
    // default-constructed one in the `expected` column.
    if (!failure.isNull()) {
        QVERIFY2(description.startsWith(failure), qPrintable(description));
        return;
    }
    // Compared first so that an unexpected error shows its own text, rather than a difference
    // between a default record and the expected one.
    QCOMPARE(description, QString());
    QCOMPARE(shown(decoded), shown(expected));
    // The printed lines can coincide for different records: a refresh token whose text is "(none)"
    // prints like an absent one. Comparing the records themselves closes that gap; shown() comes
    // first because its message is readable.
    QVERIFY(decoded == expected);
}

// A discovery document with every member this client reads.
QByteArray discoveryWith(const QByteArray &members)
{
    // Adds the braces and nothing else. The caller supplies the commas, which is why the extra
    // members in the rows start with one: required() + R"(,"end_session_endpoint":null)".
    return "{" + members + "}";
}

// Each of these constants is one complete member with no comma at either end, starting directly
// with its quoted name. required() relies on that start to find the member to leave out, so no
// space may come before it.
const QByteArray issuerMember = R"("issuer":"https://id.example.com")";
const QByteArray authorizationMember = R"("authorization_endpoint":"https://id.example.com/auth")";
const QByteArray tokenMember = R"("token_endpoint":"https://id.example.com/token")";
const QByteArray userinfoMember = R"("userinfo_endpoint":"https://id.example.com/me")";
// Not part of required(), because a document without it still decodes; rows that want it append it
// themselves.
const QByteArray endSessionMember = R"("end_session_endpoint":"https://id.example.com/session/end")";

// Joins the four mandatory members, without the one named by `except`. Rows drop a member this way
// before adding their own version of it, so that its name occurs once in the document:
// required("issuer") + R"(,"issuer":1)" has a single issuer, the number.
QByteArray required(const QByteArray &except = {})
{
    QList<QByteArray> members;
    for (const QByteArray &m : {issuerMember, authorizationMember, tokenMember, userinfoMember}) {
        // The closing quote is part of the comparison, so a whole name has to match, not just its
        // beginning. A misspelt name matches nothing and leaves all four members in.
        if (except.isEmpty() || !m.startsWith("\"" + except + "\""))
            members.append(m);
    }
    return members.join(',');
}

// The record that required() decodes to, plus the given end-session endpoint. Its values repeat
// those in the member constants above, so the two must be changed together.
OIDCDiscovery expectedDiscovery(std::optional<QUrl> endSession = std::nullopt)
{
    // Designated initializers have to follow the order in which the struct declares its members.
    // The `iss` flag is not named and so takes its default, which the rows with a false or null
    // flag compare against.
    return OIDCDiscovery{
        .issuer = QStringLiteral("https://id.example.com"),
        .authorizationEndpoint = QUrl(QStringLiteral("https://id.example.com/auth")),
        .tokenEndpoint = QUrl(QStringLiteral("https://id.example.com/token")),
        .userinfoEndpoint = QUrl(QStringLiteral("https://id.example.com/me")),
        .endSessionEndpoint = endSession,
        .revocationEndpoint = std::nullopt,
    };
}

// The members a real provider's document carries besides the five this client reads.
const QByteArray otherMembers = R"("jwks_uri":"https://id.example.com/jwks",
    "scopes_supported":["openid","profile","email","groups","offline_access"],
    "response_types_supported":["code"],"grant_types_supported":["authorization_code","refresh_token"],
    "subject_types_supported":["public"],"id_token_signing_alg_values_supported":["RS256"],
    "code_challenge_methods_supported":["S256"],"token_endpoint_auth_methods_supported":["none"],
    "claims_supported":["sub","name","email"],"claims_parameter_supported":false,
    "request_parameter_supported":false,"request_uri_parameter_supported":false,
    "require_request_uri_registration":false,"response_modes_supported":["query","fragment"],
    "introspection_endpoint":"https://id.example.com/token/introspection",
    "revocation_endpoint":"https://id.example.com/token/revocation",
    "registration_endpoint":null,"frontchannel_logout_supported":true,"x-vendor":{"nested":[1,2,{"a":null}]})";

} // namespace

// The macro specializes a Qt template, so it has to stand at global scope, after the anonymous
// namespace is closed. It lets these types travel through the columns of the test tables.
Q_DECLARE_METATYPE(OIDCDiscovery)
Q_DECLARE_METATYPE(TokenPayload)
Q_DECLARE_METATYPE(std::optional<int>)

void addDiscoveryRows()
{
    // Each row fills the columns by position, while QFETCH reads them by name and type. A name or
    // type that differs between the two shows up when the test runs, not when it compiles.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<OIDCDiscovery>("expected");
    QTest::addColumn<QString>("failure"); // null: decodes to `expected`

    // Five members in total: the four mandatory ones and the end-session endpoint.
    const QByteArray all = required() + "," + endSessionMember;
    const auto endSession = std::optional(QUrl(QStringLiteral("https://id.example.com/session/end")));
    QTest::newRow("all five") << discoveryWith(all) << expectedDiscovery(endSession) << QString();
    QTest::newRow("no end-session endpoint") << discoveryWith(required()) << expectedDiscovery() << QString();
    // A null optional member counts as absent, so the expected record is the same as in the row
    // before.
    QTest::newRow("end-session endpoint null")
        << discoveryWith(required() + R"(,"end_session_endpoint":null)") << expectedDiscovery() << QString();
    // otherMembers contains a revocation endpoint, which is decoded as well, so the plain expected
    // record would not match here.
    OIDCDiscovery withRevocation = expectedDiscovery(endSession);
    withRevocation.revocationEndpoint = QUrl(QStringLiteral("https://id.example.com/token/revocation"));
    QTest::newRow("dozens of other members") << discoveryWith(otherMembers + "," + all) << withRevocation << QString();
    QTest::newRow("members in another order")
        << discoveryWith(endSessionMember + "," + userinfoMember + "," + tokenMember + "," + authorizationMember + ","
                         + issuerMember)
        << expectedDiscovery(endSession) << QString();
    // JSON allows "/" to be written as "\/". The raw literal keeps the backslashes, so it is the
    // decoder that has to remove them, from the issuer text as well as from the URL.
    QTest::newRow("escaped slashes")
        << QByteArray(R"({"issuer":"https:\/\/id.example.com","authorization_endpoint":"https:\/\/id.example.com\/auth",)"
                      R"("token_endpoint":"https://id.example.com/token","userinfo_endpoint":"https://id.example.com/me"})")
        << expectedDiscovery() << QString();

    // Nothing more than parsing is asked of a URL member here (fetchDiscovery refuses a
    // document whose endpoints are not https).
    OIDCDiscovery loose = expectedDiscovery();
    // A relative reference parses as a URL, so "/token" is kept as it is and not resolved against
    // the issuer.
    loose.tokenEndpoint = QUrl(QStringLiteral("/token"));
    loose.userinfoEndpoint = QUrl(QStringLiteral("http://elsewhere.example.net:8080/userinfo?x=1"));
    QTest::newRow("relative, plain http, another host")
        << discoveryWith(issuerMember + "," + authorizationMember
                         + R"(,"token_endpoint":"/token","userinfo_endpoint":"http://elsewhere.example.net:8080/userinfo?x=1")")
        << loose << QString();
    // The issuer is stored as a string, not as a URL, so text with spaces decodes where an
    // endpoint has to parse.
    OIDCDiscovery anyIssuer = expectedDiscovery();
    anyIssuer.issuer = QStringLiteral("not checked here");
    QTest::newRow("issuer is only text")
        << discoveryWith(required("issuer") + R"(,"issuer":"not checked here")") << anyIssuer << QString();

    // RFC 9207's flag: only true asks for `iss` in every callback.
    OIDCDiscovery issRequired = expectedDiscovery();
    // The one row in which the flag ends up true; absent, false and null all decode to the same
    // record.
    issRequired.authorizationResponseIssParameterSupported = true;
    QTest::newRow("iss parameter supported")
        << discoveryWith(required() + R"(,"authorization_response_iss_parameter_supported":true)") << issRequired
        << QString();
    QTest::newRow("iss parameter not supported")
        << discoveryWith(required() + R"(,"authorization_response_iss_parameter_supported":false)")
        << expectedDiscovery() << QString();
    QTest::newRow("iss parameter null")
        << discoveryWith(required() + R"(,"authorization_response_iss_parameter_supported":null)")
        << expectedDiscovery() << QString();
    // The quoted word is not converted. A wrong type is an error even though the member is
    // optional; only null is let through as absent.
    QTest::newRow("iss parameter a string")
        << discoveryWith(required() + R"(,"authorization_response_iss_parameter_supported":"true")")
        << OIDCDiscovery()
        << discoveryFailure + QStringLiteral("成员 \"authorization_response_iss_parameter_supported\" 不是布尔值");

    // Missing, null and wrongly typed give three different messages for a mandatory member, so
    // each has its own row here.
    QTest::newRow("issuer missing") << discoveryWith(required("issuer")) << OIDCDiscovery()
                                    << discoveryFailure + QStringLiteral("缺少必需成员 \"issuer\"");
    QTest::newRow("issuer null") << discoveryWith(required("issuer") + R"(,"issuer":null)") << OIDCDiscovery()
                                 << discoveryFailure + QStringLiteral("必需成员 \"issuer\" 为 null");
    QTest::newRow("issuer a number") << discoveryWith(required("issuer") + R"(,"issuer":1)") << OIDCDiscovery()
                                     << discoveryFailure + QStringLiteral("成员 \"issuer\" 不是字符串");
    // "Issuer" with a capital counts as some other member and is ignored, so the error is that
    // "issuer" is missing, not that its type is wrong.
    QTest::newRow("name matched exactly")
        << discoveryWith(required("issuer") + R"(,"Issuer":"https://id.example.com")") << OIDCDiscovery()
        << discoveryFailure + QStringLiteral("缺少必需成员 \"issuer\"");
    QTest::newRow("authorization endpoint missing") << discoveryWith(required("authorization_endpoint"))
                                                    << OIDCDiscovery()
                                                    << discoveryFailure
            + QStringLiteral("缺少必需成员 \"authorization_endpoint\"");
    QTest::newRow("userinfo endpoint missing")
        << discoveryWith(required("userinfo_endpoint") + "," + endSessionMember) << OIDCDiscovery()
        << discoveryFailure + QStringLiteral("缺少必需成员 \"userinfo_endpoint\"");
    QTest::newRow("token endpoint a number") << discoveryWith(required("token_endpoint") + R"(,"token_endpoint":443)")
                                             << OIDCDiscovery()
                                             << discoveryFailure + QStringLiteral("成员 \"token_endpoint\" 不是字符串");
    QTest::newRow("token endpoint an array")
        << discoveryWith(required("token_endpoint") + R"(,"token_endpoint":["https://id.example.com/token"])")
        << OIDCDiscovery() << discoveryFailure + QStringLiteral("成员 \"token_endpoint\" 不是字符串");

    // Shared by the four rows in which the value is a string, and so gets past the type check, but
    // does not make a valid URL.
    const QString badToken = discoveryFailure + QStringLiteral("成员 \"token_endpoint\" 不是有效的 URL");
    // Empty is refused although a relative reference such as "/token" is accepted above.
    QTest::newRow("token endpoint empty") << discoveryWith(required("token_endpoint") + R"(,"token_endpoint":"")")
                                          << OIDCDiscovery() << badToken;
    QTest::newRow("token endpoint space in host")
        << discoveryWith(required("token_endpoint") + R"(,"token_endpoint":"https://id.exa mple.com/token")")
        << OIDCDiscovery() << badToken;
    // Ports end at 65535, so 99999 makes the whole URL invalid.
    QTest::newRow("token endpoint port out of range")
        << discoveryWith(required("token_endpoint") + R"(,"token_endpoint":"https://id.example.com:99999/token")")
        << OIDCDiscovery() << badToken;
    QTest::newRow("token endpoint unclosed IPv6 host")
        << discoveryWith(required("token_endpoint") + R"(,"token_endpoint":"https://[::1/token")") << OIDCDiscovery()
        << badToken;
    // Being optional excuses an endpoint from being present, not from being well formed: a number
    // and a broken URL are errors here, not a record without the endpoint.
    QTest::newRow("end-session endpoint a number")
        << discoveryWith(required() + R"(,"end_session_endpoint":0)") << OIDCDiscovery()
        << discoveryFailure + QStringLiteral("成员 \"end_session_endpoint\" 不是字符串");
    QTest::newRow("end-session endpoint not a URL")
        << discoveryWith(required() + R"(,"end_session_endpoint":"http://[")") << OIDCDiscovery()
        << discoveryFailure + QStringLiteral("成员 \"end_session_endpoint\" 不是有效的 URL");

    // A body of no bytes has its own message and never reaches the reader's; a body of white space
    // does, as the token rows show.
    QTest::newRow("empty body") << QByteArray() << OIDCDiscovery() << discoveryFailure + QStringLiteral("响应体为空");
    // The object inside is a complete, valid document, so the outer array is the only thing wrong.
    QTest::newRow("array") << QByteArray("[" + discoveryWith(required()) + "]") << OIDCDiscovery()
                           << discoveryFailure + QStringLiteral("顶层不是 JSON 对象");
    QTest::newRow("HTML page") << QByteArray("<html><body>Not Found</body></html>") << OIDCDiscovery()
                               << discoveryFailure + readerFailure;
    // A bare null is expected as a reader failure, unlike the array, which is read and then
    // refused for not being an object.
    QTest::newRow("bare null") << QByteArray("null") << OIDCDiscovery() << discoveryFailure + readerFailure;
    // chopped(1) takes off the closing brace, so all the members are there and the object is still
    // refused.
    QTest::newRow("cut short") << discoveryWith(required()).chopped(1) << OIDCDiscovery()
                               << discoveryFailure + readerFailure;
    // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it, so the bytes are invalid
    // UTF-8. In Latin-1 they would read "café".
    QTest::newRow("not UTF-8") << discoveryWith(required("issuer") + ",\"issuer\":\"caf\xE9\"") << OIDCDiscovery()
                               << discoveryFailure + readerFailure;
    // The body has to be one JSON document to its last byte; a valid object at the front is not
    // enough.
    QTest::newRow("garbage after the object") << QByteArray(discoveryWith(required()) + " x") << OIDCDiscovery()
                                              << discoveryFailure + readerFailure;
}

void addTokenRows()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<TokenPayload>("expected");
    QTest::addColumn<QString>("failure"); // null: decodes to `expected`

    // TokenPayload is filled by position: access token, refresh token, ID token, expiry. The two
    // tokens in the middle have the same type, so swapping them would still compile.
    QTest::newRow("all four")
        << QByteArray(R"({"access_token":"at","refresh_token":"rt","id_token":"h.p.s","expires_in":3600,)"
                      R"("token_type":"Bearer","scope":"openid offline_access"})")
        << TokenPayload{QStringLiteral("at"), QStringLiteral("rt"), QStringLiteral("h.p.s"), 3600.0} << QString();
    QTest::newRow("only the access token")
        << QByteArray(R"({"access_token":"at"})") << TokenPayload{QStringLiteral("at"), {}, {}, {}} << QString();
    // The expiry is kept as a double, without rounding to whole seconds.
    QTest::newRow("fractional expiry") << QByteArray(R"({"access_token":"at","expires_in":3599.5})")
                                       << TokenPayload{QStringLiteral("at"), {}, {}, 3599.5} << QString();
    QTest::newRow("nulls are absent")
        << QByteArray(R"({"access_token":"at","refresh_token":null,"id_token":null,"expires_in":null})")
        << TokenPayload{QStringLiteral("at"), {}, {}, {}} << QString();
    // Members outside the four are ignored whatever their type, here a number and an object where
    // strings would be usual.
    QTest::newRow("token type not looked at")
        << QByteArray(R"({"token_type":42,"access_token":"at","scope":{"x":1}})")
        << TokenPayload{QStringLiteral("at"), {}, {}, {}} << QString();
    // The member has to be present and a string, but may be empty. QString() is null while the
    // decoded text may be merely empty; QString's == treats the two as equal.
    QTest::newRow("empty access token is a string")
        << QByteArray(R"({"access_token":""})") << TokenPayload{QString(), {}, {}, {}} << QString();
    QTest::newRow("escapes decoded")
        << QByteArray(R"({"access_token":"a\"b\\c\u6d4b+/=","refresh_token":"r\u00e9"})")
        << TokenPayload{QStringLiteral("a\"b\\c测+/="), QStringLiteral("ré"), {}, {}} << QString();

    QTest::newRow("access token missing") << QByteArray(R"({"refresh_token":"rt","expires_in":1})") << TokenPayload()
                                          << tokenFailure + QStringLiteral("缺少必需成员 \"access_token\"");
    // Null is an error here because the access token is mandatory; for the other three members it
    // means absent.
    QTest::newRow("access token null") << QByteArray(R"({"access_token":null})") << TokenPayload()
                                       << tokenFailure + QStringLiteral("必需成员 \"access_token\" 为 null");
    QTest::newRow("access token a number") << QByteArray(R"({"access_token":12345})") << TokenPayload()
                                           << tokenFailure + QStringLiteral("成员 \"access_token\" 不是字符串");
    // A number in quotes is not converted: "3600" is refused where 3600 decodes.
    QTest::newRow("expiry quoted") << QByteArray(R"({"access_token":"at","expires_in":"3600"})") << TokenPayload()
                                   << tokenFailure + QStringLiteral("成员 \"expires_in\" 不是数字");
    QTest::newRow("expiry a boolean") << QByteArray(R"({"access_token":"at","expires_in":true})") << TokenPayload()
                                      << tokenFailure + QStringLiteral("成员 \"expires_in\" 不是数字");
    QTest::newRow("refresh token a number") << QByteArray(R"({"access_token":"at","refresh_token":7})")
                                            << TokenPayload()
                                            << tokenFailure + QStringLiteral("成员 \"refresh_token\" 不是字符串");
    QTest::newRow("ID token an object") << QByteArray(R"({"access_token":"at","id_token":{"sub":"u"}})")
                                        << TokenPayload()
                                        << tokenFailure + QStringLiteral("成员 \"id_token\" 不是字符串");
    // False is not a second way to say "absent"; it is refused as any other value that is not a
    // string.
    QTest::newRow("ID token false") << QByteArray(R"({"access_token":"at","id_token":false})") << TokenPayload()
                                    << tokenFailure + QStringLiteral("成员 \"id_token\" 不是字符串");

    QTest::newRow("empty body") << QByteArray() << TokenPayload() << tokenFailure + QStringLiteral("响应体为空");
    // Three bytes of white space are not an empty body, so the message is the reader's.
    QTest::newRow("whitespace only") << QByteArray(" \r\n") << TokenPayload() << tokenFailure + readerFailure;
    QTest::newRow("array") << QByteArray(R"([{"access_token":"at"}])") << TokenPayload()
                           << tokenFailure + QStringLiteral("顶层不是 JSON 对象");
    QTest::newRow("not UTF-8") << QByteArray("{\"access_token\":\"caf\xE9\"}") << TokenPayload()
                               << tokenFailure + readerFailure;
    QTest::newRow("form body") << QByteArray("access_token=at&token_type=bearer") << TokenPayload()
                               << tokenFailure + readerFailure;
}

// Unlike the decoding rows, these give the whole expected description, and the test compares it
// for equality. The bodies are therefore kept exact, down to a trailing newline.
void addStatusRows()
{
    QTest::addColumn<std::optional<int>>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("failure"); // null: passes

    // Both ends of the accepted range and a value between them; 199 and 300 below are the nearest
    // values outside it.
    for (int status : {200, 204, 299})
        QTest::addRow("%d passes", status) << std::optional(status) << QByteArray("{}") << QString();
    QTest::newRow("199") << std::optional(199) << QByteArray("early") << QStringLiteral("HTTP 199: early");
    QTest::newRow("300") << std::optional(300) << QByteArray("choices") << QStringLiteral("HTTP 300: choices");
    // The colon and the space stay even when there is no body to follow them.
    QTest::newRow("401") << std::optional(401) << QByteArray() << QStringLiteral("HTTP 401: ");
    QTest::newRow("404 Not Found") << std::optional(404) << QByteArray("Not Found")
                                   << QStringLiteral("HTTP 404: Not Found");
    const QByteArray oauthError = R"({"error":"invalid_grant","error_description":"grant request is invalid"})";
    QTest::newRow("400 OAuth error, exactly as it came")
        << std::optional(400) << oauthError << QStringLiteral("HTTP 400: ") + QString::fromUtf8(oauthError);
    // 20000 bytes have to come back in full, so shortening the body for the message would fail
    // this row.
    const QByteArray longBody(20000, 'x');
    QTest::newRow("long body unshortened") << std::optional(502) << longBody
                                           << QStringLiteral("HTTP 502: ") + QString::fromLatin1(longBody);
    QTest::newRow("UTF-8 text") << std::optional(503) << QByteArray("服务不可用\n") << QStringLiteral("HTTP 503: 服务不可用\n");
    // The bytes EF BB BF decode to U+FEFF, which must stay at the front of the text. A hex escape
    // takes in every hex digit that follows it, so the text after \xBF must not begin with one;
    // "o" is not one.
    QTest::newRow("byte order mark kept") << std::optional(500) << QByteArray("\xEF\xBB\xBFoops")
                                          << QStringLiteral("HTTP 500: \uFEFFoops");
    // The explicit lengths are needed because a constructor that looks for the terminating NUL
    // would stop after "a".
    QTest::newRow("NUL byte kept") << std::optional(500) << QByteArray("a\0b", 3)
                                   << QStringLiteral("HTTP 500: ") + QStringView(u"a\0b", 3).toString();

    // A body that is not UTF-8 text: nothing after ": ".
    QTest::newRow("Latin-1 text") << std::optional(500) << QByteArray("caf\xE9") << QStringLiteral("HTTP 500: ");
    // 0xFF never occurs in UTF-8, so the body is refused at its first byte. The length of 6 counts
    // the two NUL bytes.
    QTest::newRow("UTF-16 text") << std::optional(500) << QByteArray("\xFF\xFEo\0k\0", 6) << QStringLiteral("HTTP 500: ");
    // 0xE6 announces three bytes and only two are there. The readable "abc" before it is dropped
    // too: the body is shown whole or not at all.
    QTest::newRow("cut off inside a character") << std::optional(500) << QByteArray("abc\xE6\xB5")
                                                << QStringLiteral("HTTP 500: ");

    // An empty optional stands for an answer without an HTTP status. The body does not appear in
    // the message.
    QTest::newRow("not an HTTP answer") << std::optional<int>() << QByteArray("{}")
                                        << QStringLiteral("无效的 HTTP 响应");
}

// Qt Test runs each slot once per row of the table that the slot of the same name with _data
// fills, so the two names must be kept in step.
class TestOIDCTypes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void discovery_data() { addDiscoveryRows(); }
    void discovery()
    {
        QFETCH(QByteArray, json);
        QFETCH(OIDCDiscovery, expected);
        QFETCH(QString, failure);
        // A failed check inside checkDecoding returns from that helper, not from this slot.
        // Anything added after this call would run even when the check has failed.
        checkDecoding(json, expected, failure);
    }

    void tokenPayload_data() { addTokenRows(); }
    void tokenPayload()
    {
        QFETCH(QByteArray, json);
        QFETCH(TokenPayload, expected);
        QFETCH(QString, failure);
        checkDecoding(json, expected, failure);
    }

    void ensureHTTP2xx_data() { addStatusRows(); }
    void ensureHTTP2xx()
    {
        QFETCH(std::optional<int>, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);

        // Both directions are checked: returning normally fails a row that names an error, and
        // throwing fails a row whose `failure` is null. Only HTTPStatusError is caught, so an
        // error of another type fails the test as well.
        try {
            OIDCHTTPClient::ensureHTTP2xx(HTTPResponse{status, QUrl()}, body);
            QVERIFY2(failure.isNull(), "passed");
        } catch (const HTTPStatusError &e) {
            // Comes first so that an unexpected refusal reports its description instead of a
            // mismatch in the code.
            QVERIFY2(!failure.isNull(), qPrintable(e.errorDescription()));
            // The code follows from the status alone: any number that is refused gives
            // unsuccessfulStatus, and no number gives notHTTPResponse.
            QCOMPARE(e.code(), status ? HTTPStatusError::unsuccessfulStatus : HTTPStatusError::notHTTPResponse);
            QCOMPARE(e.status(), status);
            // Compares the full QString, including what follows a NUL. For the body "a\0b" that
            // covers the "b", which the C string below cannot show: there both sides end at "HTTP
            // 500: a".
            QCOMPARE(e.errorDescription(), failure);
            // what() is the same text as a C string (so up to a NUL byte).
            QCOMPARE(QByteArray(e.what()), failure.toUtf8().split('\0').constFirst());
        }
    }
};

// Creates a QCoreApplication only, so these tests need no display.
QTEST_GUILESS_MAIN(TestOIDCTypes)
#include "tst_oidctypes.moc"
