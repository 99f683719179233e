// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QTcpServer;
class QTcpSocket;

/// A loopback HTTP or HTTPS server of the test's own. Each request it reads is handed to the
/// test's handler, which says exactly which bytes go back and how the connection ends; so it
/// can give the answers a well-behaved provider never gives (garbage, truncated bodies,
/// resets, stalls, odd statuses, non-UTF-8 bodies). It records every request it read.
///
///     FaultServer server([](const FaultServer::Request &) {
///         return FaultServer::Answer{FaultServer::response(200, "{}"), FaultServer::Ending::keepAlive};
///     });
///     // or, for the same answer to every request: FaultServer server(FaultServer::ok("{}"));
///     QVERIFY(server.listen());
///     http.postForm(server.url("/token"), ...);
class FaultServer : public QObject
{
    Q_OBJECT

public:
    /// What happens to the connection once the answer's bytes are written.
    enum class Ending {
        /// Keep it and read the next request from it (HTTP/1.1 keep-alive).
        keepAlive,
        /// Close it in order (FIN; for TLS after close_notify).
        close,
        /// Reset it (RST), about 100 ms after the bytes went out so the client has read them.
        reset,
        /// Leave it open and never write again: the client waits until its time-out.
        stall,
    };

    struct Answer {
        QByteArray bytes;
        Ending ending = Ending::close;
    };

    struct Request {
        QByteArray method;
        /// The request target as sent, e.g. "/token?x=1".
        QByteArray target;
        /// Header lines in the order they came, names as sent.
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        /// 1 for the first connection the server accepted, 2 for the next, ...
        int connection = 0;

        /// Every value of the header `name` (compared without case), in order.
        QList<QByteArray> headerValues(const QByteArray &name) const;
    };

    using Handler = std::function<Answer(const Request &)>;

    explicit FaultServer(Handler handler, QObject *parent = nullptr);
    ~FaultServer() override;

    /// Plain HTTP on 127.0.0.1; port 0 picks a free one.
    bool listen(quint16 port = 0);
    /// HTTPS on 127.0.0.1 and ::1 (both, as "localhost" may resolve to either) with the given
    /// leaf certificate and key; the client must trust its CA. While another process holds
    /// the port, it tries again for up to `waitForPortMs`.
    bool listenTls(quint16 port, const QList<QSslCertificate> &chain, const QSslKey &key, int waitForPortMs = 0);

    quint16 port() const;
    /// http://127.0.0.1:PORT<path>, or https://localhost:PORT<path> when serving TLS.
    QUrl url(const QString &path) const;

    const QList<Request> &requests() const { return m_requests; }
    int connectionCount() const { return m_connections; }

    /// A well-formed HTTP/1.1 answer: status line, Content-Length, the extra header lines
    /// (each "Name: value"), then the body.
    static QByteArray response(int status, const QByteArray &body, const QList<QByteArray> &headers = {});

    /// A handler that gives every request `answer`.
    static Handler always(Answer answer)
    {
        return [answer = std::move(answer)](const Request &) { return answer; };
    }
    /// A handler that gives every request a 200 answer with `body` (and the extra header
    /// lines), keeping the connection.
    static Handler ok(const QByteArray &body, const QList<QByteArray> &headers = {})
    {
        return always({response(200, body, headers), Ending::keepAlive});
    }

private:
    bool listenTlsOnce(quint16 port, const QList<QSslCertificate> &chain, const QSslKey &key);
    void accept(QTcpServer *server);
    void readFrom(QTcpSocket *socket);
    void finish(QTcpSocket *socket, Ending ending);

    Handler m_handler;
    std::vector<std::unique_ptr<QTcpServer>> m_servers;
    bool m_tls = false;
    QList<Request> m_requests;
    int m_connections = 0;
};
Q_DECLARE_METATYPE(FaultServer::Answer)
