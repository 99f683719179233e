// SPDX-License-Identifier: MIT
#include "KeychainStore.h"

#include "OffThread.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QThreadPool>

#include <cmath>
#include <memory>

namespace {

// Member names of the stored form: the field names.
const QString accessTokenKey = QStringLiteral("accessToken");
const QString refreshTokenKey = QStringLiteral("refreshToken");
const QString idTokenKey = QStringLiteral("idToken");
const QString expiresAtKey = QStringLiteral("expiresAt");
const QString userInfoJSONKey = QStringLiteral("userInfoJSON");
const QString idTokenClaimsJSONKey = QStringLiteral("idTokenClaimsJSON");

/// What the keyring manager shows for the item.
QString itemLabel()
{
    return QStringLiteral("Tarvo ID 演示 会话");
}

std::optional<QString> requiredString(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

/// The one thread that runs the store's operations for startLoad(), startSave() and
/// startClear(): one at a time, in the order they were started, and never on two threads at
/// once, so the secret service's connection is only ever used by one thread. It stays for the
/// life of the process; at exit the pool waits for the operation that still runs, so a save
/// that was started is carried out.
QThreadPool &storeThread()
{
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(-1);
        return true;
    }();
    (void)configured;
    return pool;
}

/// Runs `operation` on the store's thread; the future carries its result.
template <typename Operation>
auto onStoreThread(Operation operation)
{
    return OffThread::run(storeThread(), std::move(operation));
}

} // namespace

KeychainStore::KeychainStore(std::shared_ptr<SecretItemStore> items, QString service)
    : m_items(std::move(items))
    , m_service(std::move(service))
{
}

/// The one item: service = the app identifier, account = "oidc_session_v1". The "_v1" is the
/// only format version there is; no other account is ever read.
SecretItemStore::ItemKey KeychainStore::itemKey() const
{
    return {m_service, QStringLiteral("oidc_session_v1")};
}

std::optional<QByteArray> KeychainStore::toJSON(const AuthSession &session)
{
    // JSON has no NaN or infinity.
    if (!std::isfinite(session.expiresAt.secondsSince2001))
        return std::nullopt;
    QJsonObject object{
        {accessTokenKey, session.accessToken},
        {idTokenKey, session.idToken},
        // Qt writes a double in its shortest form that reads back as the same double.
        {expiresAtKey, session.expiresAt.secondsSince2001},
        {userInfoJSONKey, session.userInfoJSON},
        {idTokenClaimsJSONKey, session.idTokenClaimsJSON},
    };
    if (session.refreshToken)
        object.insert(refreshTokenKey, *session.refreshToken);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<AuthSession> KeychainStore::fromJSON(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();

    const auto accessToken = requiredString(object, accessTokenKey);
    const auto idToken = requiredString(object, idTokenKey);
    const auto userInfoJSON = requiredString(object, userInfoJSONKey);
    const auto idTokenClaimsJSON = requiredString(object, idTokenClaimsJSONKey);
    // Integral and fractional numbers alike are doubles here.
    const QJsonValue expiresAt = object.value(expiresAtKey);
    if (!accessToken || !idToken || !userInfoJSON || !idTokenClaimsJSON || !expiresAt.isDouble())
        return std::nullopt;

    // Missing and null both mean no refresh token; any other non-string makes the record unreadable.
    std::optional<QString> refreshToken;
    const QJsonValue refresh = object.value(refreshTokenKey);
    if (refresh.isString())
        refreshToken = refresh.toString();
    else if (!refresh.isUndefined() && !refresh.isNull())
        return std::nullopt;

    return AuthSession{*accessToken, refreshToken, *idToken, Timestamp{expiresAt.toDouble()}, *userInfoJSON,
                       *idTokenClaimsJSON};
}

std::optional<AuthSession> KeychainStore::load() const
{
    const std::optional<QByteArray> data = m_items->copyMatching(itemKey());
    if (!data)
        return std::nullopt;
    // An unreadable record stays where it is until the next save or clear.
    return fromJSON(*data);
}

void KeychainStore::save(const AuthSession &session) const
{
    const std::optional<QByteArray> json = toJSON(session);
    if (!json)
        return;
    // One call replaces the stored item in place, so a failed write never leaves the session
    // without one (a service that does not replace gets delete, then add).
    m_items->replace(itemKey(), itemLabel(), *json);
}

bool KeychainStore::clear() const
{
    return m_items->deleteMatching(itemKey());
}

// The store's thread works on a copy of this store: it shares the secret store and the service.

QFuture<std::optional<AuthSession>> KeychainStore::startLoad() const
{
    return onStoreThread([store = *this] { return store.load(); });
}

QFuture<void> KeychainStore::startSave(const AuthSession &session) const
{
    return onStoreThread([store = *this, session] { store.save(session); });
}

QFuture<bool> KeychainStore::startClear() const
{
    return onStoreThread([store = *this] { return store.clear(); });
}
