// SPDX-License-Identifier: MIT
#include "PKCEHelper.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <sys/random.h>

namespace {

// The alphabet with "-" and "_" and no "=" padding, so tokens and challenges go into a URL without
// escaping.
constexpr auto base64URLOptions = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// The JWT claims read by the checks.
const QString claimIssuer = QStringLiteral("iss");
const QString claimAudience = QStringLiteral("aud");
const QString claimExpiry = QStringLiteral("exp");
const QString claimNonce = QStringLiteral("nonce");
const QString claimSubject = QStringLiteral("sub");

// Clock difference tolerated when exp is checked.
constexpr double expiryLeewaySeconds = 60;

// A claim that is missing or not a string reads as an empty string, so it cannot match a non-empty
// expected value.
QString stringClaim(const QJsonObject &claims, const QString &name)
{
    const QJsonValue value = claims.value(name);
    return value.isString() ? value.toString() : QString();
}

// `aud` names the client: the string itself, or one element of an array of strings only.
bool audienceNames(const QJsonValue &aud, const QString &clientID)
{
    if (aud.isString())
        return aud.toString() == clientID;
    if (!aud.isArray())
        return false;
    const QJsonArray audiences = aud.toArray();
    const bool allStrings =
        std::all_of(audiences.begin(), audiences.end(), [](const QJsonValue &v) { return v.isString(); });
    return allStrings
        && std::any_of(audiences.begin(), audiences.end(), [&](const QJsonValue &v) { return v.toString() == clientID; });
}

// Accepts "=" at any position; whether the padding is well placed is left to the decoder.
bool isBase64Character(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/'
        || u == '=';
}

} // namespace

// The code is the case's ordinal plus one, so it is never 0 for the first case. The base is
// initialised before the members, so describe() reads `text` before it is moved from.
PKCEError::PKCEError(Case c, qint32 status, QString text)
    : OIDCError(domain, int(c) + 1, describe(c, status, text))
    , m_case(c)
    , m_status(status)
    , m_text(std::move(text))
{
}

PKCEError PKCEError::randomGenerationFailed(qint32 status)
{
    return PKCEError(Case::randomGenerationFailed, status, {});
}

PKCEError PKCEError::invalidClaim(const QString &text)
{
    return PKCEError(Case::invalidClaim, 0, text);
}

PKCEError PKCEError::malformedJWT()
{
    return PKCEError(Case::malformedJWT, 0, {});
}

QString PKCEError::describe(Case c, qint32 status, const QString &text)
{
    switch (c) {
    case Case::randomGenerationFailed:
        return QStringLiteral("无法生成安全随机数 (OSStatus: %1)").arg(status);
    case Case::invalidClaim:
        return text;
    case Case::malformedJWT:
        return QStringLiteral("ID Token JWT 格式无效");
    }
    // A Case added to the enum needs a branch above: reaching this line is undefined behaviour in
    // a release build.
    Q_UNREACHABLE();
}

namespace PKCEHelper {

// Returns 0 once the whole buffer is filled, or a negated errno value. A size of 0 succeeds
// without a system call.
qint32 systemRandom(void *buffer, qsizetype size)
{
    auto *out = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        // getrandom() may return fewer bytes than asked for (or be interrupted) for
        // requests above 256 bytes; keep going until the buffer is full.
        const ssize_t got = ::getrandom(out, size_t(size), 0);
        if (got < 0) {
            // An interrupted call wrote nothing, so the same range is asked for again.
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // Advance past the bytes received: of 300 asked for, 256 received leave 44 for the next
        // round.
        out += got;
        size -= got;
    }
    return 0;
}

// Base64 turns every 3 bytes into 4 characters, so a byteCount of 32 gives a token of 43
// characters.
QString randomURLSafeToken(int byteCount, const RandomSource &source)
{
    Q_ASSERT(byteCount >= 0);
    // Q_ASSERT is gone in release builds, so qMax turns a negative count into an empty buffer.
    QByteArray bytes(qMax(byteCount, 0), '\0');
    const qint32 status = source(bytes.data(), bytes.size());
    // A failed source may have filled part of the buffer; throwing here keeps such bytes from
    // becoming a token.
    if (status != 0)
        throw PKCEError::randomGenerationFailed(status);
    return QString::fromLatin1(bytes.toBase64(base64URLOptions));
}

QString computeS256Challenge(const QString &verifier)
{
    // Hashes the verifier's characters, not the bytes its Base64 stands for. The 32-byte digest
    // makes a challenge of 43 characters.
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(base64URLOptions));
}

QJsonObject decodeJWTPayload(const QString &token)
{
    // Empty parts are kept so that they count: "a.b." has three pieces, "a.b" has two and is
    // refused. The first and third pieces are only counted, not decoded.
    const QStringList pieces = token.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (pieces.size() != 3)
        throw PKCEError::malformedJWT();

    // Base64url to standard Base64, padded to a multiple of four. A payload already written
    // in standard Base64 passes through unchanged.
    QString payload = pieces.at(1);
    payload.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    // A length of 6 leaves remainder 2 and gets "==". Remainder 1 fits no Base64 text; it gets
    // "===", which the decoder rejects.
    if (const auto remainder = payload.size() % 4; remainder > 0)
        payload.append(QString(4 - remainder, QLatin1Char('=')));

    // Qt's decoder with AbortOnBase64DecodingErrors rejects bad padding, but its alphabet
    // check is done here as well so that white space or non-ASCII text never reaches it.
    if (!std::all_of(payload.cbegin(), payload.cend(), isBase64Character))
        throw PKCEError::malformedJWT();
    const auto decoded = QByteArray::fromBase64Encoding(payload.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw PKCEError::malformedJWT();

    // Text that is not JSON throws JSONReaderError from here, not PKCEError, so callers have to
    // expect both.
    const QJsonValue value = JSONReader::read(decoded.decoded);
    if (!value.isObject())
        throw PKCEError::malformedJWT();
    return value.toObject();
}

void checkIssuer(const QString &issuer, const QString &expectedIssuer)
{
    // An exact comparison: a trailing slash or a difference in case is a mismatch.
    if (issuer != expectedIssuer)
        throw PKCEError::invalidClaim(QStringLiteral("Issuer 不匹配: ") + issuer);
}

void validateIDTokenClaims(const QJsonObject &claims, const QString &expectedIssuer,
                           const QString &expectedClientID, const std::optional<QString> &expectedNonce,
                           double nowEpochSec)
{
    checkIssuer(stringClaim(claims, claimIssuer), expectedIssuer);

    if (!audienceNames(claims.value(claimAudience), expectedClientID))
        throw PKCEError::invalidClaim(QStringLiteral("Audience 不包含 ") + expectedClientID);

    const QJsonValue expValue = claims.value(claimExpiry);
    const double exp = expValue.isDouble() ? expValue.toDouble() : 0;
    if (!(exp > nowEpochSec - expiryLeewaySeconds))
        throw PKCEError::invalidClaim(QStringLiteral("ID Token 已过期"));

    if (expectedNonce && stringClaim(claims, claimNonce) != *expectedNonce)
        throw PKCEError::invalidClaim(QStringLiteral("Nonce 校验失败"));

    // A required claim (OIDC Core section 2): without it the token names nobody, and the
    // subject checks of a refresh and of the userinfo document would compare nothing.
    if (stringClaim(claims, claimSubject).isEmpty())
        throw PKCEError::invalidClaim(QStringLiteral("ID Token 缺少 sub"));
}

bool issuedTo(const QJsonObject &claims, const QString &issuer, const QString &clientID)
{
    return stringClaim(claims, claimIssuer) == issuer && audienceNames(claims.value(claimAudience), clientID);
}

} // namespace PKCEHelper
