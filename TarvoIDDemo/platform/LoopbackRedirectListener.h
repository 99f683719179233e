// SPDX-License-Identifier: MIT
#pragma once

#include "LoopbackHTTP.h"
#include "LoopbackPeer.h"
#include "RedirectRoute.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>
#include <unistd.h>

class QHostAddress;
class QTcpServer;
class QTcpSocket;
class QTimer;

/// How a LoopbackRedirectListener listens.
struct LoopbackListenerOptions {
    /// The port to listen on, or 0 for one the system picks.
    quint16 port = 0;
    /// How long a connection may take to send its whole request head.
    int headDeadlineMs = 5000;
    /// How long a connection whose head is being read may send nothing.
    int idleMs = 1000;
    /// Connections whose head is read at once; a new one beyond them takes the place of the
    /// one that has waited longest.
    int maxConnections = 16;
    /// The user whose connections are served: the app's own.
    uid_t ownUid = ::getuid();
    /// Who owns the other end of a connection (loopbackPeerUid, arguments as it takes them).
    std::function<std::optional<uid_t>(const QHostAddress &peerAddress, quint16 peerPort,
                                       const QHostAddress &localAddress, quint16 localPort)>
        peerUid = &loopbackPeerUid;
};

/// The loopback redirect of a native app (RFC 8252 sections 7.3 and 8.3): for one sign-in or
/// global sign-out, a small HTTP listener on 127.0.0.1 (IPv4 loopback only: not "localhost",
/// not ::1, not any other interface), on a given port or one the system picks. Its
/// redirectURI() is http://127.0.0.1:<port>/callback for a sign-in and
/// http://127.0.0.1:<port>/logout for a sign-out.
///
/// It listens from listen() until close() or its end; the operation that owns it ends it
/// when its wait ends. A GET of exactly its path (any query) is offered to the operation's
/// session as http://127.0.0.1:<port><target>; once taken, the browser gets a short page
/// saying the sign-in (or sign-out) is done, or, when the operation refused the URL
/// (callbackRefused()), that it did not succeed, and the listener closes. Nothing else ends the
/// wait: another path is answered 404, another method 405, a head over
/// LoopbackHTTP::maxHeadLength bytes 431, a malformed one or one whose `Host` is not
/// 127.0.0.1:<port> 400, and a connection whose head is not whole within headDeadlineMs (one
/// that trickles), or that sends nothing for idleMs, is closed. Several connections are served
/// at once, up to maxConnections; past that a new one takes the place of the one that has waited
/// longest. Each carries one request and is closed after its answer; no body is read.
///
/// Only the app's own user is served: a connection whose other end belongs to another user, or
/// whose owner the system cannot tell (loopbackPeerUid), is closed at once without an answer.
/// Main thread only; it runs on the event loop.
class LoopbackRedirectListener : public RedirectRoute
{
    Q_OBJECT

public:
    using Options = LoopbackListenerOptions;

    explicit LoopbackRedirectListener(Purpose purpose, Options options = {}, QObject *parent = nullptr);
    ~LoopbackRedirectListener() override;

    /// Starts listening; false (errorString() says why) when the port cannot be had.
    bool listen();
    bool isListening() const;
    /// The port listened on, once listening.
    quint16 port() const { return m_port; }
    /// The path a callback must have: "/callback" or "/logout".
    QByteArray path() const { return m_path; }
    QString errorString() const { return m_error; }

    /// Stops listening and drops the connections still being read; an answer already being
    /// written is finished.
    void close() override;

    /// Anyone on the machine who may connect could send a /logout.
    bool needsSignOutState() const override { return true; }

    /// Makes a listening route for each operation, on `port` (0: one the system picks each
    /// time); throws WebAuthenticationSessionError callbackRouteUnavailable, with the reason,
    /// when it cannot listen.
    static RedirectRouteFactory factory(quint16 port = 0);

private:
    void acceptConnections();
    void readFrom(QTcpSocket *socket);
    /// Stops reading `socket` and answers it with `page`.
    void answer(QTcpSocket *socket, const QByteArray &page);
    /// Offers the callback `url` that came on `socket`, from the event loop, and answers it.
    void deliver(QTcpSocket *socket, const QUrl &url);
    /// Writes `page` and closes the connection once it is sent.
    static void send(QTcpSocket *socket, const QByteArray &page);

    /// Whether the other end of `socket` belongs to ownUid; logs the first refusal.
    bool isOwnUsers(QTcpSocket *socket);
    /// Drops the connection being read that came first.
    void dropOldest();
    static void drop(QTcpSocket *socket);

    /// A connection whose head is being read.
    struct Reading {
        LoopbackHTTP::HeadReader reader;
        /// When it came, in the order of connections.
        quint64 arrival = 0;
        /// Ends it when it sends nothing for idleMs.
        QTimer *idle = nullptr;
    };

    Purpose m_purpose;
    Options m_options;
    QByteArray m_path;
    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    QString m_error;
    /// The connections whose head is being read.
    QHash<QTcpSocket *, Reading> m_reading;
    quint64 m_arrivals = 0;
    bool m_refusalLogged = false;
};
