// SPDX-License-Identifier: MIT
#include "LoopbackRedirectListener.h"

#include "LoopbackHTTP.h"
#include "WebAuthenticationSession.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

const QByteArray signInPath = QByteArrayLiteral("/callback");
const QByteArray signOutPath = QByteArrayLiteral("/logout");

// The browser's pages. They say what happened and repeat nothing of the request.
QByteArray donePage(RedirectRoute::Purpose purpose)
{
    if (purpose == RedirectRoute::Purpose::signIn)
        return LoopbackHTTP::response(200, "OK", QStringLiteral("登录已完成"),
                                      QStringLiteral("登录已完成，请返回应用继续。可以关闭此页面。"));
    return LoopbackHTTP::response(200, "OK", QStringLiteral("登出已完成"),
                                  QStringLiteral("登出已完成，请返回应用继续。可以关闭此页面。"));
}

// The page for a callback that ended the operation with an error (RedirectRoute::callbackRefused()):
// the app says why, the page does not.
QByteArray notDonePage(RedirectRoute::Purpose purpose)
{
    if (purpose == RedirectRoute::Purpose::signIn)
        return LoopbackHTTP::response(200, "OK", QStringLiteral("登录未完成"),
                                      QStringLiteral("登录没有成功，请返回应用查看原因。可以关闭此页面。"));
    return LoopbackHTTP::response(200, "OK", QStringLiteral("登出未完成"),
                                  QStringLiteral("登出没有成功，请返回应用查看原因。可以关闭此页面。"));
}

QByteArray notFoundPage()
{
    return LoopbackHTTP::response(404, "Not Found", QStringLiteral("未找到"),
                                  QStringLiteral("此地址没有可显示的页面。"));
}

QByteArray refusedPage(LoopbackHTTP::Verdict verdict)
{
    switch (verdict) {
    case LoopbackHTTP::Verdict::methodNotAllowed:
        return LoopbackHTTP::response(405, "Method Not Allowed", QStringLiteral("不支持的请求"),
                                      QStringLiteral("此地址只接受 GET 请求。"), "Allow: GET\r\n");
    case LoopbackHTTP::Verdict::notFound:
        return notFoundPage();
    case LoopbackHTTP::Verdict::badRequest:
    case LoopbackHTTP::Verdict::callback:
        break;
    }
    return LoopbackHTTP::response(400, "Bad Request", QStringLiteral("无效的请求"), QStringLiteral("无法读取此请求。"));
}

QByteArray tooLargePage()
{
    return LoopbackHTTP::response(431, "Request Header Fields Too Large", QStringLiteral("请求过大"),
                                  QStringLiteral("请求头超过了 8 KiB。"));
}

} // namespace

LoopbackRedirectListener::LoopbackRedirectListener(Purpose purpose, Options options, QObject *parent)
    : RedirectRoute(QString(), parent)
    , m_purpose(purpose)
    , m_options(options)
    , m_path(purpose == Purpose::signIn ? signInPath : signOutPath)
{
}

LoopbackRedirectListener::~LoopbackRedirectListener()
{
    close();
}

bool LoopbackRedirectListener::isListening() const
{
    return m_server && m_server->isListening();
}

bool LoopbackRedirectListener::listen()
{
    if (isListening())
        return true;
    auto *server = new QTcpServer(this);
    // IPv4 loopback only (RFC 8252 section 8.3): no other interface can reach it, and no
    // name is resolved.
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), m_options.port)) {
        m_error = QStringLiteral("无法在 127.0.0.1:%1 上接收浏览器的回调：%2")
                      .arg(m_options.port ? QString::number(m_options.port) : QStringLiteral("*"), server->errorString());
        delete server;
        return false;
    }
    server->setMaxPendingConnections(m_options.maxConnections);
    m_server = server;
    m_port = server->serverPort();
    setRedirectURI(QStringLiteral("http://127.0.0.1:%1").arg(m_port) + QString::fromLatin1(m_path));
    connect(m_server, &QTcpServer::newConnection, this, &LoopbackRedirectListener::acceptConnections);
    m_error.clear();
    return true;
}

void LoopbackRedirectListener::close()
{
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    const QList<QTcpSocket *> reading = m_reading.keys();
    m_reading.clear();
    for (QTcpSocket *socket : reading)
        drop(socket);
}

void LoopbackRedirectListener::acceptConnections()
{
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        if (!isOwnUsers(socket)) {
            drop(socket);
            continue;
        }
        // A full listener keeps the newest: whoever holds idle connections cannot keep the
        // browser's out.
        if (m_reading.size() >= m_options.maxConnections)
            dropOldest();
        // The listener's, not the server's: the server goes with close(), while an answer may
        // still be on its way.
        socket->setParent(this);
        // Nothing past the longest head is taken from the system: the rest waits there.
        socket->setReadBufferSize(LoopbackHTTP::maxHeadLength + 1);
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(m_options.idleMs);
        connect(idle, &QTimer::timeout, this, [this, socket] {
            m_reading.remove(socket);
            drop(socket);
        });
        idle->start();
        m_reading.insert(socket, Reading{{}, m_arrivals++, idle});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket] { m_reading.remove(socket); });
        // One deadline for the whole head, so that a peer that trickles is closed as one
        // that sends nothing is; it also ends an answer the peer does not take.
        QTimer::singleShot(m_options.headDeadlineMs, socket, [socket] { drop(socket); });
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

bool LoopbackRedirectListener::isOwnUsers(QTcpSocket *socket)
{
    const std::optional<uid_t> owner =
        m_options.peerUid(socket->peerAddress(), socket->peerPort(), socket->localAddress(), socket->localPort());
    if (owner == m_options.ownUid)
        return true;
    if (!m_refusalLogged) {
        m_refusalLogged = true;
        qWarning("Loopback connection from another user refused");
    }
    return false;
}

void LoopbackRedirectListener::dropOldest()
{
    auto oldest = m_reading.end();
    for (auto it = m_reading.begin(); it != m_reading.end(); ++it) {
        if (oldest == m_reading.end() || it->arrival < oldest->arrival)
            oldest = it;
    }
    if (oldest == m_reading.end())
        return;
    QTcpSocket *socket = oldest.key();
    m_reading.erase(oldest);
    drop(socket);
}

void LoopbackRedirectListener::drop(QTcpSocket *socket)
{
    socket->abort();
    socket->deleteLater();
}

void LoopbackRedirectListener::readFrom(QTcpSocket *socket)
{
    auto reading = m_reading.find(socket);
    if (reading == m_reading.end())
        return;
    // Only the bytes that came since the last read are looked at, and none past the longest
    // head is taken.
    const QByteArray bytes = socket->read(reading->reader.room());
    if (!bytes.isEmpty())
        reading->idle->start();
    const LoopbackHTTP::RequestHead::Status status = reading->reader.read(bytes);
    switch (status) {
    case LoopbackHTTP::RequestHead::incomplete:
        return;
    case LoopbackHTTP::RequestHead::tooLarge:
        answer(socket, tooLargePage());
        return;
    case LoopbackHTTP::RequestHead::invalid:
        answer(socket, refusedPage(LoopbackHTTP::Verdict::badRequest));
        return;
    case LoopbackHTTP::RequestHead::complete:
        break;
    }

    const LoopbackHTTP::RequestHead head = reading->reader.head();
    // A page of another site whose name was made to point at 127.0.0.1 names its own host.
    const QByteArray ownHost = "127.0.0.1:" + QByteArray::number(m_port);
    LoopbackHTTP::Verdict verdict = LoopbackHTTP::namesOnlyHost(head, ownHost) ? LoopbackHTTP::judge(head, m_path)
                                                                               : LoopbackHTTP::Verdict::badRequest;
    const std::optional<QUrl> url = LoopbackHTTP::requestedURL(m_port, head.target);
    if (verdict == LoopbackHTTP::Verdict::callback && !url)
        verdict = LoopbackHTTP::Verdict::badRequest;
    if (verdict != LoopbackHTTP::Verdict::callback) {
        answer(socket, refusedPage(verdict));
        return;
    }
    deliver(socket, *url);
}

void LoopbackRedirectListener::deliver(QTcpSocket *socket, const QUrl &url)
{
    if (const auto reading = m_reading.constFind(socket); reading != m_reading.cend())
        reading->idle->stop();
    m_reading.remove(socket);
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    // The session that takes the URL resumes its operation, which ends this listener: that
    // happens from the event loop, never inside this socket's slot.
    QMetaObject::invokeMethod(
        this,
        [this, socket = QPointer<QTcpSocket>(socket), url, purpose = m_purpose] {
            QPointer<LoopbackRedirectListener> self(this);
            const bool taken = offerCallbackURL(url);
            // The wait is over: nothing more is accepted or read.
            if (self && taken)
                close();
            if (socket && !taken)
                send(socket, notFoundPage());
            else if (socket)
                send(socket, self && callbackRefused() ? notDonePage(purpose) : donePage(purpose));
        },
        Qt::QueuedConnection);
}

void LoopbackRedirectListener::answer(QTcpSocket *socket, const QByteArray &page)
{
    if (const auto reading = m_reading.constFind(socket); reading != m_reading.cend())
        reading->idle->stop();
    m_reading.remove(socket);
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    send(socket, page);
}

void LoopbackRedirectListener::send(QTcpSocket *socket, const QByteArray &page)
{
    socket->write(page);
    // A page fits in the system's send buffer at once, where it is sent even when the
    // listener, and with it the socket, goes right after.
    socket->flush();
    socket->disconnectFromHost();
}

RedirectRouteFactory LoopbackRedirectListener::factory(quint16 port)
{
    return [port](Purpose purpose) -> std::unique_ptr<RedirectRoute> {
        Options options;
        options.port = port;
        auto listener = std::make_unique<LoopbackRedirectListener>(purpose, options);
        if (!listener->listen())
            throw WebAuthenticationSessionError(WebAuthenticationSessionError::callbackRouteUnavailable,
                                                listener->errorString());
        return listener;
    };
}
