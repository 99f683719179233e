// SPDX-License-Identifier: MIT
// The app's start as main() runs it (AppStartup::run), reporting its first frame for the
// start-up and memory figures.
//
//   bench_app_start [--exit-at-first-frame] [--ca <file>]
//       runs the app; prints "first-frame <CLOCK_MONOTONIC ns> session=<0|1>" once the first
//       frame is presented, session=1 when that frame shows a stored session
//   bench_app_start --store-session | --clear-session
//       saves a sample session in the secret store (or removes it) and ends
//
// --ca adds a CA to what the process trusts, as the system store does for a user of the local
// provider; the app itself reads nothing but its build settings.
#include "AppStartup.h"
#include "BenchReport.h"
#include "TrustedCA.h"
#include "KeychainStore.h"
#include "OIDCAuthManager.h"
#include "OIDCConfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickView>

#include <chrono>

namespace {

const char *usage = "usage: bench_app_start [--exit-at-first-frame] [--ca <file>] | --store-session | --clear-session\n";

// What a sign-in at the local provider stores, in size and form.
AuthSession sampleSession()
{
    using namespace std::chrono;
    const double now = duration<double>(system_clock::now().time_since_epoch()).count();
    AuthSession session;
    session.accessToken = QString(43, QLatin1Char('a'));
    session.refreshToken = QString(43, QLatin1Char('r'));
    // The claims the app checks at start (iss and aud of the client in force), with a filler
    // claim to the size of the local provider's payload (400 characters of Base64url).
    QJsonObject claims{{QStringLiteral("iss"), OIDCConfig::issuer}, {QStringLiteral("aud"), OIDCConfig::clientID},
                       {QStringLiteral("sub"), QStringLiteral("tester")}, {QStringLiteral("nonce"), QStringLiteral("bench")},
                       {QStringLiteral("exp"), qint64(now) + 3600}, {QStringLiteral("iat"), qint64(now)}};
    const qsizetype filler = 300 - QJsonDocument(claims).toJson(QJsonDocument::Compact).size() - 10;
    claims.insert(QStringLiteral("sid"), QString(qMax<qsizetype>(filler, 0), QLatin1Char('x')));
    const QByteArray payload = QJsonDocument(claims).toJson(QJsonDocument::Compact);
    session.idToken = QStringLiteral("eyJhbGciOiJSUzI1NiJ9.")
        + QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
        + QStringLiteral(".") + QString(342, QLatin1Char('s'));
    session.expiresAt = Timestamp::fromUnixSeconds(now + 3600);
    session.userInfoJSON = QStringLiteral(
        "{\n  \"email\": \"tester@tarvoid.test\",\n  \"email_verified\": true,\n  \"name\": \"测试用户\",\n"
        "  \"preferred_username\": \"tester\",\n  \"sub\": \"tester\"\n}");
    session.idTokenClaimsJSON = QStringLiteral(
        "{\n  \"aud\": \"tarvoid-demo\",\n  \"exp\": %1,\n  \"iat\": %2,\n  \"iss\": \"https://localhost\",\n"
        "  \"nonce\": \"bench\",\n  \"sub\": \"tester\"\n}")
                                    .arg(qint64(now) + 3600)
                                    .arg(qint64(now));
    return session;
}

} // namespace

int main(int argc, char *argv[])
{
    bool quit = false;
    QString ca;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--store-session" || arg == "--clear-session") {
            QCoreApplication app(argc, argv);
            if (arg == "--store-session")
                AppStartup::sessionStore().save(sampleSession());
            else
                AppStartup::sessionStore().clear();
            const bool stored = AppStartup::sessionStore().load().has_value();
            return stored == (arg == "--store-session") ? 0 : 1;
        } else if (arg == "--exit-at-first-frame") {
            quit = true;
        } else if (arg == "--ca" && i + 1 < argc) {
            ca = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }

    // The app gets no arguments: a start without a callback URL.
    char *appArgv[] = {argv[0], nullptr};
    int appArgc = 1;
    AppStartup::Hooks hooks;
    hooks.beforeShow = [&](QQuickView &window, OIDCAuthManager &auth) {
        if (!ca.isEmpty() && !BenchReport::trustCA(ca))
            std::fprintf(stderr, "bench_app_start: no certificate in %s\n", qPrintable(ca));
        BenchReport::reportFirstFrame(&window, quit, auth.session() ? "session=1" : "session=0");
    };
    return AppStartup::run(appArgc, appArgv, hooks);
}
