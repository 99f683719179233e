// SPDX-License-Identifier: MIT
// The ID token of a token answer, decoded and checked as sign-in does it. The input is tried
// as a whole token, and as the JSON payload of an otherwise well-formed token so that the
// claim checks see every kind of claims object.
#include "FuzzInput.h"
#include "OIDCConfig.h"
#include "PKCEHelper.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

const QString expectedNonce = QStringLiteral("bm9uY2UtZm9yLWZ1enppbmc");
constexpr double now = 1750000000;

void decodeAndValidate(const QString &token)
{
    QJsonObject claims;
    try {
        claims = PKCEHelper::decodeJWTPayload(token);
    } catch (const PKCEError &error) {
        FUZZ_CHECK(error.kind() == PKCEError::Case::malformedJWT);
        return;
    } catch (const JSONReaderError &) {
        return;
    }

    exploreJSON(claims);
    for (const auto &nonce : {std::optional<QString>(expectedNonce), std::optional<QString>()}) {
        try {
            PKCEHelper::validateIDTokenClaims(claims, OIDCConfig::issuer, OIDCConfig::clientID, nonce, now);
        } catch (const PKCEError &error) {
            FUZZ_CHECK(error.kind() == PKCEError::Case::invalidClaim);
            FUZZ_CHECK(!error.errorDescription().isEmpty());
            continue;
        }
        // Accepted: the claims say exactly what was asked for.
        FUZZ_CHECK(claims.value(QLatin1String("iss")).toString() == OIDCConfig::issuer);
        const QJsonValue aud = claims.value(QLatin1String("aud"));
        FUZZ_CHECK(aud.toString() == OIDCConfig::clientID || aud.toArray().contains(OIDCConfig::clientID));
        FUZZ_CHECK(claims.value(QLatin1String("exp")).toDouble() > now - 60);
        if (nonce)
            FUZZ_CHECK(claims.value(QLatin1String("nonce")).toString() == *nonce);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    decodeAndValidate(QString::fromUtf8(bytes));
    decodeAndValidate(fuzzUtf16(data, size));
    const QByteArray payload = bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    decodeAndValidate(QStringLiteral("eyJhbGciOiJSUzI1NiJ9.") + QString::fromLatin1(payload) + QStringLiteral(".c2ln"));
    return 0;
}
