// SPDX-License-Identifier: MIT
#pragma once

#include "AppStartup.h"
#include "OIDCAuthManager.h"
#include "OIDCConfig.h"
#include "ScriptedNetwork.h"
#include "WebSessionDouble.h"

#include <QCoro/QCoroTask>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPromise>
#include <QStringList>
#include <QUrlQuery>

#include <deque>
#include <functional>
#include <memory>
#include <type_traits>
#include <optional>

/// The provider's endpoints as the scripted discovery document names them.
namespace ScriptedProvider {
inline QUrl endpoint(const char *path)
{
    return QUrl(OIDCConfig::issuer + QLatin1String(path));
}
inline QUrl authorization() { return endpoint("/auth"); }
inline QUrl token() { return endpoint("/token"); }
inline QUrl userinfo() { return endpoint("/me"); }
inline QUrl endSession() { return endpoint("/session/end"); }
inline QUrl revocation() { return endpoint("/token/revocation"); }

inline QByteArray discoveryDocument(bool withEndSession = true, bool withRevocation = false)
{
    QJsonObject doc{
        {QStringLiteral("issuer"), OIDCConfig::issuer},
        {QStringLiteral("authorization_endpoint"), authorization().toString()},
        {QStringLiteral("token_endpoint"), token().toString()},
        {QStringLiteral("userinfo_endpoint"), userinfo().toString()},
        {QStringLiteral("jwks_uri"), endpoint("/jwks").toString()},
    };
    if (withEndSession)
        doc.insert(QStringLiteral("end_session_endpoint"), endSession().toString());
    if (withRevocation)
        doc.insert(QStringLiteral("revocation_endpoint"), revocation().toString());
    return QJsonDocument(doc).toJson(QJsonDocument::Compact);
}

/// Base64url without padding, the form of JWT pieces and of the random values of a sign-in.
inline QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

/// A compact JWT with `claims` as its payload and a signature nobody checks.
inline QString idToken(const QJsonObject &claims)
{
    return base64url(QByteArrayLiteral(R"({"alg":"RS256","typ":"JWT"})")) + QLatin1Char('.')
        + base64url(QJsonDocument(claims).toJson(QJsonDocument::Compact)) + QStringLiteral(".c2ln");
}

/// Claims that pass the client's checks until `exp`.
inline QJsonObject claims(const QString &nonce, double exp)
{
    return QJsonObject{
        {QStringLiteral("iss"), OIDCConfig::issuer},
        {QStringLiteral("aud"), OIDCConfig::clientID},
        {QStringLiteral("sub"), QStringLiteral("user-1")},
        {QStringLiteral("exp"), exp},
        {QStringLiteral("iat"), exp - 600},
        {QStringLiteral("nonce"), nonce},
    };
}

inline QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

/// Another issuer than the configured one, if only by a trailing "/".
inline QString anotherIssuer()
{
    return OIDCConfig::issuer + QLatin1Char('/');
}

/// The scripted discovery document, but naming another issuer.
inline QByteArray discoveryOfAnotherIssuer()
{
    QJsonObject doc = QJsonDocument::fromJson(discoveryDocument()).object();
    doc.insert(QStringLiteral("issuer"), anotherIssuer());
    return json(doc);
}

/// The pairs of a form body or query, decoded.
inline QString formValue(const QByteArray &body, const char *name)
{
    return QUrlQuery(QString::fromUtf8(body)).queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
}
} // namespace ScriptedProvider

/// The critical lines of the manager's category while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&LogCapture::handle);
        s_previous = m_previous;
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    /// Every line of the manager's category, as "critical: <text>" (or the level's name).
    QStringList lines() const { return s_lines; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (context.category && qstrcmp(context.category, OIDCConfig::logCategoryName) == 0) {
            s_lines.append((type == QtCriticalMsg ? QStringLiteral("critical: ") : QStringLiteral("other: ")) + message);
            return;
        }
        if (s_previous)
            s_previous(type, context, message);
    }

    QtMessageHandler m_previous = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
    static inline QStringList s_lines;
};

/// A manager with a scripted provider, a web session double, an in-memory store, settable
/// clocks, and one event list that records the store's calls and the manager's
/// notifications in the order they happened.
struct ManagerHarness {
    ScriptedNetwork network;
    WebSessionScript web;
    /// The in-memory secure store.
    std::optional<AuthSession> stored;
    /// "save", "clear", "session:present|absent", "discovery", "probe:<case>", "busy:<b>",
    /// "status:<text|null>", "error:<text|null>", "web:present|absent".
    QStringList events;
    double now = 1'700'000'000.25;
    qint64 monotonicNs = 0;
    /// The random source of the manager's sign-ins; may be replaced while the manager lives.
    PKCEHelper::RandomSource random = &PKCEHelper::systemRandom;
    /// Uses the real secure store (KeychainStore) instead of the in-memory one.
    bool realStore = false;
    /// The in-memory store cannot delete: clear keeps the session and says so.
    bool clearFails = false;
    /// How long a global sign-out waits for the discovery document it fetches.
    int signOutDiscoveryWaitMs = 10000;
    /// The bound of each token revocation request.
    int revocationWaitMs = 5000;
    std::unique_ptr<OIDCAuthManager> manager;
    /// The window provider the manager hands its sessions (the doubles never ask it).
    struct NoWindow : WebAuthPresentationContextProviding {
        QWindow *presentationAnchor(WebAuthenticationSession *) override { return nullptr; }
    };
    std::shared_ptr<NoWindow> anchor = std::make_shared<NoWindow>();
    /// Each operation's redirect route; empty means the manager's default, the app's scheme.
    RedirectRouteFactory openRedirectRoute;

    ManagerHarness()
    {
        network.route(OIDCConfig::discoveryURL(), okAnswer(ScriptedProvider::discoveryDocument()));
    }

    /// Holds the in-memory store's saves and clears until releaseStore(), as a keyring that
    /// takes its time: each runs, in the order started, only when released.
    bool holdStore = false;
    std::deque<std::function<void()>> heldStore;

    /// Runs the held store calls, oldest first, and finishes their futures.
    void releaseStore()
    {
        while (!heldStore.empty()) {
            const auto run = std::move(heldStore.front());
            heldStore.pop_front();
            run();
        }
    }

    /// The manager, once the stored session read at its construction is in (as the app's
    /// first frame waits for it).
    OIDCAuthManager &create()
    {
        OIDCAuthManager::Environment env;
        env.network = &network;
        env.presentationContext = anchor;
        if (realStore) {
            // One store for the manager's life, as the app's environment has.
            auto store = std::make_shared<KeychainStore>(AppStartup::sessionStore());
            env.loadSession = [store] { return store->startLoad(); };
            env.saveSession = [this, store](const AuthSession &s) {
                events.append(QStringLiteral("save"));
                return store->startSave(s);
            };
            env.clearSession = [this, store] {
                events.append(QStringLiteral("clear"));
                return store->startClear();
            };
        } else {
            env.loadSession = [this] { return QtFuture::makeReadyFuture(stored); };
            env.saveSession = [this](const AuthSession &s) {
                events.append(QStringLiteral("save"));
                return inMemory<WriteOutcome>([this, s] {
                    stored = s;
                    return WriteOutcome{true, {}};
                });
            };
            env.clearSession = [this] {
                events.append(QStringLiteral("clear"));
                return inMemory<bool>([this] {
                    if (clearFails)
                        return false;
                    stored.reset();
                    return true;
                });
            };
        }
        env.makeWebSession = web.factory();
        env.openRedirectRoute = openRedirectRoute;
        env.signOutDiscoveryWaitMs = signOutDiscoveryWaitMs;
        env.revocationWaitMs = revocationWaitMs;
        env.nowEpochSec = [this] { return now; };
        env.monotonicNanoseconds = [this] { return monotonicNs; };
        env.randomSource = [this](void *buffer, qsizetype size) { return random(buffer, size); };
        manager = std::make_unique<OIDCAuthManager>(std::move(env));
        manager->waitForStoredSession();
        connectEvents();
        return *manager;
    }

    /// Runs a store call at once, or holds it (holdStore).
    template <typename Result, typename Call>
    QFuture<Result> inMemory(Call call)
    {
        if (!holdStore) {
            if constexpr (std::is_void_v<Result>) {
                call();
                return QtFuture::makeReadyFuture();
            } else {
                return QtFuture::makeReadyFuture(call());
            }
        }
        auto promise = std::make_shared<QPromise<Result>>();
        promise->start();
        heldStore.push_back([promise, call] {
            if constexpr (std::is_void_v<Result>)
                call();
            else
                promise->addResult(call());
            promise->finish();
        });
        return promise->future();
    }

    static QString text(const std::optional<QString> &message) { return message ? *message : QStringLiteral("null"); }

    void connectEvents()
    {
        OIDCAuthManager *m = manager.get();
        QObject::connect(m, &OIDCAuthManager::sessionChanged, m, [this, m] {
            events.append(m->session() ? QStringLiteral("session:present") : QStringLiteral("session:absent"));
        });
        QObject::connect(m, &OIDCAuthManager::discoveryChanged, m, [this] { events.append(QStringLiteral("discovery")); });
        QObject::connect(m, &OIDCAuthManager::probeStateChanged, m, [this, m] {
            static const char *const names[] = {"online", "offline", "checking"};
            events.append(QStringLiteral("probe:") + QLatin1String(names[int(m->probeState().kind())]));
        });
        QObject::connect(m, &OIDCAuthManager::isBusyChanged, m, [this, m] {
            events.append(m->isBusy() ? QStringLiteral("busy:true") : QStringLiteral("busy:false"));
        });
        QObject::connect(m, &OIDCAuthManager::statusMessageChanged, m,
                         [this, m] { events.append(QStringLiteral("status:") + text(m->statusMessage())); });
        QObject::connect(m, &OIDCAuthManager::errorMessageChanged, m,
                         [this, m] { events.append(QStringLiteral("error:") + text(m->errorMessage())); });
        QObject::connect(m, &OIDCAuthManager::activeWebSessionChanged, m, [this, m] {
            events.append(m->hasActiveWebSession() ? QStringLiteral("web:present") : QStringLiteral("web:absent"));
        });
    }

    /// Answers every sign-in page like a provider that signs the user in: back to the
    /// session's redirect URI with `code` and the request's `state`; remembers the request's nonce.
    void signInPagesSucceed(const QString &code = QStringLiteral("code-1"))
    {
        web.answer = [this, code](WebSessionDouble *session) {
            const QUrlQuery query(session->url());
            lastNonce = query.queryItemValue(QStringLiteral("nonce"), QUrl::FullyDecoded);
            QUrl callback(web.made.last().redirectURI);
            QUrlQuery back;
            back.addQueryItem(QStringLiteral("code"), code);
            back.addQueryItem(QStringLiteral("state"), query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded));
            back.addQueryItem(QStringLiteral("iss"), OIDCConfig::issuer);
            callback.setQuery(back);
            session->finish(callback);
        };
    }

    /// Every page ends with `error` (and, when given, a URL as well).
    void pagesFail(std::exception_ptr error, std::optional<QUrl> url = std::nullopt)
    {
        web.answer = [error, url](WebSessionDouble *session) { session->finish(url, error); };
    }

    /// A token endpoint that answers the code grant with tokens for the last nonce.
    void tokenEndpointIssues(std::optional<double> expiresIn = 300)
    {
        network.route(ScriptedProvider::token(), [this, expiresIn](const RecordedRequest &) {
            QJsonObject answer{
                {QStringLiteral("access_token"), QStringLiteral("access-1")},
                {QStringLiteral("refresh_token"), QStringLiteral("refresh-1")},
                {QStringLiteral("id_token"), ScriptedProvider::idToken(ScriptedProvider::claims(lastNonce, now + 3600))},
                {QStringLiteral("token_type"), QStringLiteral("Bearer")},
            };
            if (expiresIn)
                answer.insert(QStringLiteral("expires_in"), *expiresIn);
            return okAnswer(ScriptedProvider::json(answer));
        });
    }

    /// A userinfo endpoint that answers `body`; the wall clock reads `clockAtAnswer` from then on.
    void userinfoAnswers(QByteArray body, std::optional<double> clockAtAnswer = std::nullopt)
    {
        network.route(ScriptedProvider::userinfo(), [this, body, clockAtAnswer](const RecordedRequest &) {
            if (clockAtAnswer)
                now = *clockAtAnswer;
            return okAnswer(body);
        });
    }

    QString lastNonce;
};

/// Short forms for the harness's event lists and the browser session's outcomes.
namespace HarnessEvents {
inline QStringList list(std::initializer_list<QString> items)
{
    return QStringList(items);
}
inline QString status(const QString &text)
{
    return QStringLiteral("status:") + text;
}
inline QString error(const QString &text)
{
    return QStringLiteral("error:") + text;
}
/// The user closed the page.
inline std::exception_ptr cancelled()
{
    return std::make_exception_ptr(
        WebAuthenticationSessionError(WebAuthenticationSessionError::canceledLogin, QStringLiteral("用户关闭了页面")));
}
inline std::exception_ptr browserUnavailable()
{
    return std::make_exception_ptr(
        WebAuthenticationSessionError(WebAuthenticationSessionError::browserUnavailable, QStringLiteral("浏览器不可用")));
}
} // namespace HarnessEvents

/// A signed-in session whose ID token is valid until `exp`.
inline AuthSession sampleSession(double exp, std::optional<QString> refreshToken = QStringLiteral("refresh-0"))
{
    AuthSession s;
    s.accessToken = QStringLiteral("access-0");
    s.refreshToken = std::move(refreshToken);
    s.idToken = ScriptedProvider::idToken(ScriptedProvider::claims(QStringLiteral("nonce-0"), exp));
    s.expiresAt = Timestamp::fromUnixSeconds(exp);
    s.userInfoJSON = QStringLiteral("{\n    \"sub\": \"user-1\"\n}");
    s.idTokenClaimsJSON = QStringLiteral("{}");
    return s;
}
