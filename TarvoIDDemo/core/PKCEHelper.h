// SPDX-License-Identifier: MIT
#pragma once

#include "JSONReader.h" // decodeJWTPayload throws its error
#include "OIDCErrors.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

/// The error of the protocol building blocks and of the web authentication bridge.
/// Its description is the text the operations show to the user.
class PKCEError : public OIDCError
{
public:
    static constexpr const char *domain = "PKCEErrorDomain";
    /// The cases, in this order; the error's code is the case's position from 1.
    enum class Case { randomGenerationFailed, invalidClaim, malformedJWT };

    /// The secure random generator refused to deliver bytes; `status` is its non-zero status.
    static PKCEError randomGenerationFailed(qint32 status);
    /// A check failed; `text` is already worded for the user and becomes the description.
    static PKCEError invalidClaim(const QString &text);
    /// An ID token is not a compact JWT with a JSON object as its payload.
    static PKCEError malformedJWT();

    Case kind() const { return m_case; }
    /// The generator's status, for randomGenerationFailed; 0 otherwise.
    qint32 status() const { return m_status; }
    /// The payload text, for invalidClaim; empty otherwise.
    QString claimText() const { return m_text; }

private:
    PKCEError(Case c, qint32 status, QString text);
    static QString describe(Case c, qint32 status, const QString &text);

    Case m_case;
    qint32 m_status = 0;
    QString m_text;
};

namespace PKCEHelper {

/// Fills `size` bytes at `buffer`; returns 0 on success, a non-zero status otherwise.
using RandomSource = std::function<qint32(void *buffer, qsizetype size)>;
/// The kernel's secure random generator (getrandom); a failure is reported as the negated errno.
qint32 systemRandom(void *buffer, qsizetype size);

/// `byteCount` bytes from `source`, the kernel's secure random generator unless a caller
/// gives another, as unpadded Base64url text (ceil(4n/3) characters of A-Z a-z 0-9 - _).
/// Throws PKCEError::randomGenerationFailed with the source's status.
QString randomURLSafeToken(int byteCount, const RandomSource &source = &systemRandom);

/// The RFC 7636 S256 code challenge: BASE64URL(SHA256(UTF-8(verifier))), 43 characters.
QString computeS256Challenge(const QString &verifier);

/// The claims of a compact JWT, read from its middle piece. Header and signature are not
/// looked at. Throws PKCEError::malformedJWT, or JSONReaderError when the payload is not JSON.
QJsonObject decodeJWTPayload(const QString &token);

/// Throws PKCEError::invalidClaim "Issuer 不匹配: " + `issuer` unless `issuer` is exactly
/// `expectedIssuer`. The issuer check of ID tokens and of the discovery document.
void checkIssuer(const QString &issuer, const QString &expectedIssuer);

/// Whether ID-token claims were issued by `issuer` to `clientID`: `iss` exactly `issuer`, and
/// `aud` the client or an array of strings naming it, as validateIDTokenClaims() checks them.
/// Expiry and nonce are not looked at.
bool issuedTo(const QJsonObject &claims, const QString &issuer, const QString &clientID);

/// Checks iss, aud, exp (with 60 seconds of leeway), when expected nonce, and then that `sub`
/// is a non-empty string, in that order; throws PKCEError::invalidClaim with the text of the
/// first check that fails.
void validateIDTokenClaims(const QJsonObject &claims, const QString &expectedIssuer,
                           const QString &expectedClientID, const std::optional<QString> &expectedNonce,
                           double nowEpochSec);

} // namespace PKCEHelper
