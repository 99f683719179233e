// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QString>

#include <optional>

/// A point in time as a double count of seconds since 2001-01-01 00:00:00 UTC, the form the
/// session record stores. Kept as that double so a stored value reads back bit for bit.
struct Timestamp {
    /// Seconds since 2001-01-01 00:00:00 UTC, with fraction.
    double secondsSince2001 = 0;

    /// Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double unixOffset = 978307200.0;

    static Timestamp fromUnixSeconds(double unixSeconds) { return {unixSeconds - unixOffset}; }
    double unixSeconds() const { return secondsSince2001 + unixOffset; }
    /// To the millisecond, for display.
    QDateTime toDateTime() const { return QDateTime::fromMSecsSinceEpoch(qint64(unixSeconds() * 1000.0), Qt::UTC); }

    friend bool operator==(const Timestamp &, const Timestamp &) = default;
};

/// The signed-in session: what the provider issued, when the access token expires, and the
/// two documents the session card shows. A plain value, built whole by its callers.
struct AuthSession {
    QString accessToken;
    std::optional<QString> refreshToken;
    /// The ID token in compact JWT form.
    QString idToken;
    /// When the access token expires.
    Timestamp expiresAt;
    /// The userinfo document as display text (as a rule pretty-printed JSON).
    QString userInfoJSON;
    /// The ID token's claims as pretty-printed JSON.
    QString idTokenClaimsJSON;

    friend bool operator==(const AuthSession &, const AuthSession &) = default;
};

/// Keeps at most one AuthSession in the desktop's secret service, under the service
/// OIDCConfig::appIdentifier and the account "oidc_session_v1". Load and save report no
/// failure: a store that cannot be read loads nothing, one that cannot be written keeps nothing.
/// Clear says whether the session is gone, since one left behind comes back at the next start.
namespace KeychainStore {

/// The stored session, or nothing when none is stored, the store cannot be read, or the stored
/// text is not a readable record (which then stays in place). An expired session loads too.
std::optional<AuthSession> load();
/// Replaces the stored session: the item is overwritten in place, so there is always one (where
/// the service cannot, it is deleted, then added anew). A record that cannot be encoded leaves
/// the stored item untouched.
void save(const AuthSession &session);
/// Deletes the stored session, if any. True when none is left (also when there was none);
/// false when the store could not be reached, failed, or keeps the item locked.
bool clear();

/// The same three operations, run off the caller's thread: each returns at once, and its
/// future finishes when the operation has ended (within the store's bound). They all run on
/// one thread of the store's own, one at a time and in the order they were started, so a save
/// started before a clear is done before that clear begins. The synchronous forms above do not
/// go through that thread: a caller uses one kind or the other, never both at the same time.
QFuture<std::optional<AuthSession>> startLoad();
QFuture<void> startSave(const AuthSession &session);
QFuture<bool> startClear();

/// The stored form: one compact UTF-8 JSON object whose member names are the field names;
/// `refreshToken` is left out when absent, `expiresAt` is the number of seconds since
/// 2001-01-01 00:00:00 UTC, written so that it reads back as the same double. Nothing when the
/// record cannot be encoded (an `expiresAt` that is not finite).
std::optional<QByteArray> toJSON(const AuthSession &session);
/// Reads the stored form. `refreshToken` may be missing or null (absent); every other member is
/// required with its type; members it does not know are ignored. Nothing when unreadable.
std::optional<AuthSession> fromJSON(const QByteArray &json);

} // namespace KeychainStore
