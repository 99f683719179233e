// SPDX-License-Identifier: MIT
// bench_flows' floors: curl redeeming a code of its own and fetching userinfo with the same
// requests as the app, and one TCP round trip on loopback.
#include "FlowBench.h"
#include "OIDCAuthFlow.h"
#include "OIDCConfig.h"
#include "PKCEHelper.h"

#include <QCoro/QCoroProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace FlowBenchmark {

namespace {

// Keys copied from curl's JSON report into each transfer under the same names. A key the report
// lacks is left out of the result, since inserting an undefined QJsonValue adds nothing.
constexpr std::array curlFields{"time_namelookup", "time_connect", "time_appconnect", "time_pretransfer",
                                "time_starttransfer", "time_total", "num_connects", "url_effective"};

// One curl process makes both transfers, so the userinfo request can reuse the connection the
// token request opened; num_connects shows whether it did. --next resets the per-transfer options,
// which is why the CA, output and write-out options are given twice. The --data-urlencode fields
// make the first transfer a POST and encode only what follows each "=".
QStringList curlArguments(const Options &options, const QUrl &tokenEndpoint, const QUrl &userinfoEndpoint,
                          const QString &code, const QString &codeVerifier, const QString &accessToken)
{
    // The doubled backslash hands curl the two characters \n, which it expands itself: one line of
    // JSON per transfer, as curlFloor() expects when it splits the output.
    const QString writeOut = QStringLiteral("%{json}\\n");
    return {
        QStringLiteral("-sS"), QStringLiteral("--cacert"), options.ca, QStringLiteral("-o"), QStringLiteral("/dev/null"),
        QStringLiteral("-w"), writeOut,
        QStringLiteral("--data-urlencode"), QStringLiteral("grant_type=authorization_code"),
        QStringLiteral("--data-urlencode"), QStringLiteral("code=") + code,
        QStringLiteral("--data-urlencode"), QStringLiteral("redirect_uri=") + OIDCConfig::redirectURI,
        QStringLiteral("--data-urlencode"), QStringLiteral("client_id=") + OIDCConfig::clientID,
        QStringLiteral("--data-urlencode"), QStringLiteral("code_verifier=") + codeVerifier,
        tokenEndpoint.toString(QUrl::FullyEncoded),
        QStringLiteral("--next"),
        QStringLiteral("-sS"), QStringLiteral("--cacert"), options.ca, QStringLiteral("-o"), QStringLiteral("/dev/null"),
        QStringLiteral("-w"), writeOut,
        QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + accessToken,
        userinfoEndpoint.toString(QUrl::FullyEncoded),
    };
}

} // namespace

double tcpConnectMs(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The clock is read right around connect(), so neither making nor closing the socket counts:
    // 85,000 ns between the readings gives 0.085. A failed socket() makes connect() fail too, and
    // the result is -1, which no real duration can be.
    const qint64 start = monotonicNs();
    const int result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const qint64 end = monotonicNs();
    ::close(fd);
    return result == 0 ? ms(end - start) : -1;
}

// Needs the manager's discovery document to be loaded already, as it is dereferenced unchecked.
// The verifier is returned with the code because the code is bound to its challenge and cannot be
// redeemed without it.
QCoro::Task<std::pair<QString, QString>> FlowBench::authorizeForCurl()
{
    const QString verifier = PKCEHelper::randomURLSafeToken(48);
    const QString state = PKCEHelper::randomURLSafeToken(24);
    // The nonce is not kept: curl discards the token response, so no ID token is ever compared
    // with it.
    const QUrl url = OIDCAuthFlow::authorizationURL(m_manager->discovery()->authorizationEndpoint, OIDCConfig::redirectURI, state,
                                                    PKCEHelper::randomURLSafeToken(24),
                                                    PKCEHelper::computeS256Challenge(verifier));
    QProcess browser;
    browser.start(m_options.node, browseArguments(m_options, url));
    co_await qCoro(browser).waitForFinished(20000);
    const QUrl callback(QString::fromUtf8(browser.readAllStandardOutput()).trimmed());
    const OIDCAuthFlow::CallbackCheck check = OIDCAuthFlow::checkCallback(callback, state, OIDCConfig::issuer,
                                                                      m_manager->discovery()->authorizationResponseIssParameterSupported);
    if (!check.code)
        die(text("no code for curl: %1").arg(QString::fromUtf8(browser.readAllStandardError())));
    co_return std::pair{*check.code, verifier};
}

// The token is taken by value so that it lives in the coroutine's frame across the suspensions.
// The sign-in ends before curl starts, so curl's times hold none of it.
QCoro::Task<QJsonObject> FlowBench::curlFloor(QString accessToken)
{
    const auto [code, verifier] = co_await authorizeForCurl();
    const OIDCDiscovery discovery = *m_manager->discovery();
    QProcess curl;
    curl.start(text("curl"),
               curlArguments(m_options, discovery.tokenEndpoint, discovery.userinfoEndpoint, code, verifier, accessToken));
    co_await qCoro(curl).waitForFinished(20000);
    const QList<QByteArray> lines = curl.readAllStandardOutput().trimmed().split('\n');
    if (lines.size() != 2)
        die(text("curl: %1").arg(QString::fromUtf8(curl.readAllStandardError())));
    QJsonArray transfers;
    for (const QByteArray &line : lines) {
        const QJsonObject out = parseObject(line);
        // curl without --fail also reports success for an HTTP error, so the status is checked
        // here; a missing or unparsable one reads as 0 and ends the run as well.
        if (out.value(text("response_code")).toInt() != 200)
            die(text("curl got %1").arg(QString::fromUtf8(line)));
        QJsonObject transfer;
        for (const char *key : curlFields)
            transfer.insert(text(key), out.value(text(key)));
        transfers.append(transfer);
    }
    QJsonObject result;
    result.insert(text("transfers"), transfers);
    co_return result;
}

} // namespace FlowBenchmark
