// SPDX-License-Identifier: MIT
#pragma once

#include "Timestamp.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <memory>
#include <optional>

class QThreadPool;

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

/// What became of a write to a secret store: whether the data is stored, and where it is not,
/// why, in the store's own words.
struct WriteOutcome {
    bool stored = false;
    QString failure;

    friend bool operator==(const WriteOutcome &, const WriteOutcome &) = default;
};

/// Generic-password items identified by two string attributes, `service` and `account`: what
/// a KeychainStore keeps its record in. The app's is the desktop's Secret Service
/// (platform/SecretService.h); each call blocks until the store answers or gives up.
class SecretItemStore
{
public:
    struct ItemKey {
        QString service;
        QString account;
    };

    virtual ~SecretItemStore() = default;
    /// The data of the first unlocked item with this key; nothing when there is none or the
    /// store cannot be read.
    virtual std::optional<QByteArray> copyMatching(const ItemKey &key) = 0;
    /// Stores `data` as the one item with this key, in place of any there was.
    virtual WriteOutcome replace(const ItemKey &key, const QString &label, const QByteArray &data) = 0;
    /// Deletes every item with this key; true when none is left.
    virtual bool deleteMatching(const ItemKey &key) = 0;
};

/// Keeps at most one AuthSession in a secret store, under the service given (the app
/// identifier) and the account "oidc_session_v1". A store that cannot be read loads nothing.
/// Save says whether the session is stored and why not, since a session that was not stored
/// is lost at the next start; clear says whether it is gone, since one left behind comes back.
class KeychainStore
{
public:
    KeychainStore(std::shared_ptr<SecretItemStore> items, QString service);

    /// The stored session, or nothing when none is stored, the store cannot be read, or the
    /// stored text is not a readable record (which then stays in place). An expired session
    /// loads too.
    std::optional<AuthSession> load() const;
    /// Replaces the stored session. A record that cannot be encoded leaves the stored item
    /// untouched and is a failed save.
    WriteOutcome save(const AuthSession &session) const;
    /// Deletes the stored session, if any. True when none is left (also when there was none);
    /// false when the store could not be reached, failed, or keeps the item locked.
    bool clear() const;

    /// The same three operations, run off the caller's thread: each returns at once, and its
    /// future finishes when the operation has ended (within the store's bound). They all run on
    /// one thread of the store's own, which its copies share, one at a time and in the order
    /// they were started, so a save started before a clear is done before that clear begins.
    /// The last copy to go waits for the operations started, so a save that was started is
    /// carried out. The synchronous forms above do not go through that thread: a caller uses
    /// one kind or the other, never both at the same time.
    QFuture<std::optional<AuthSession>> startLoad() const;
    QFuture<WriteOutcome> startSave(const AuthSession &session) const;
    QFuture<bool> startClear() const;

    /// The stored form: one compact UTF-8 JSON object whose member names are the field names;
    /// `refreshToken` is left out when absent, `expiresAt` is the number of seconds since
    /// 2001-01-01 00:00:00 UTC, written so that it reads back as the same double. Nothing when
    /// the record cannot be encoded (an `expiresAt` that is not finite).
    static std::optional<QByteArray> toJSON(const AuthSession &session);
    /// Reads the stored form. `refreshToken` may be missing or null (absent); every other
    /// member is required with its type; members it does not know are ignored. Nothing when
    /// unreadable.
    static std::optional<AuthSession> fromJSON(const QByteArray &json);

private:
    SecretItemStore::ItemKey itemKey() const;

    /// This store as its thread's operations hold it: the secret store and the service only.
    KeychainStore withoutThread() const;
    /// Runs `operation` on the store's thread; the future carries its result.
    template <typename Result, typename Operation>
    QFuture<Result> onStoreThread(Operation operation) const;

    std::shared_ptr<SecretItemStore> m_items;
    QString m_service;
    /// The one thread of startLoad(), startSave() and startClear(). Its operations hold a copy
    /// of this store without it, so that the thread is never left waiting for itself.
    std::shared_ptr<QThreadPool> m_thread;
};
