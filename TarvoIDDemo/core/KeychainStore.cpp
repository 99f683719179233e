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

} // namespace

KeychainStore::KeychainStore(std::shared_ptr<SecretItemStore> items, QString service)
    : m_items(std::move(items))
    , m_service(std::move(service))
    , m_thread(std::make_shared<QThreadPool>())
{
    // One thread, one operation at a time and in order, and never two threads at once on the
    // secret store's connection. It stays while the store does; its destructor waits for the
    // operations started.
    m_thread->setMaxThreadCount(1);
    m_thread->setExpiryTimeout(-1);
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

WriteOutcome KeychainStore::save(const AuthSession &session) const
{
    const std::optional<QByteArray> json = toJSON(session);
    if (!json)
        return {false, QStringLiteral("the session's expiry is not a finite number")};
    // The stored item gets the new record in place, so a failed write never leaves the key
    // without one.
    return m_items->replace(itemKey(), itemLabel(), *json);
}

bool KeychainStore::clear() const
{
    return m_items->deleteMatching(itemKey());
}

template <typename Result, typename Operation>
QFuture<Result> KeychainStore::onStoreThread(Operation operation) const
{
    return OffThread::run<Operation, Result>(*m_thread, std::move(operation));
}

// The store's thread works on a copy of this store without the thread: it shares the secret
// store and the service.

KeychainStore KeychainStore::withoutThread() const
{
    KeychainStore copy = *this;
    copy.m_thread.reset();
    return copy;
}

QFuture<std::optional<AuthSession>> KeychainStore::startLoad() const
{
    return onStoreThread<std::optional<AuthSession>>([store = withoutThread()] { return store.load(); });
}

QFuture<WriteOutcome> KeychainStore::startSave(const AuthSession &session) const
{
    return onStoreThread<WriteOutcome>([store = withoutThread(), session] { return store.save(session); });
}

QFuture<bool> KeychainStore::startClear() const
{
    return onStoreThread<bool>([store = withoutThread()] { return store.clear(); });
}
