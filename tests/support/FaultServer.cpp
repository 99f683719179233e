// SPDX-License-Identifier: MIT
#include "FaultServer.h"

#include <QDeadlineTimer>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>

namespace {

// State kept on each socket as dynamic properties, so it goes away with the connection: the bytes
// not yet parsed, the connection's number, and whether its last answer has been given.
const char bufferProperty[] = "faultServerBuffer";
const char connectionProperty[] = "faultServerConnection";
const char doneProperty[] = "faultServerDone";

// Makes the next close of the socket send RST instead of FIN.
void lingerZero(QTcpSocket *socket)
{
    const linger option{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

QList<QByteArray> FaultServer::Request::headerValues(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            values.append(v);
    }
    return values;
}

FaultServer::FaultServer(Handler handler, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
}

FaultServer::~FaultServer() = default;

bool FaultServer::listen(quint16 port)
{
    auto server = std::make_unique<QTcpServer>();
    QTcpServer *raw = server.get();
    connect(raw, &QTcpServer::pendingConnectionAvailable, this, [this, raw] { accept(raw); });
    if (!raw->listen(QHostAddress::LocalHost, port))
        return false;
    m_servers.push_back(std::move(server));
    return true;
}

bool FaultServer::listenTls(quint16 port, const QList<QSslCertificate> &chain, const QSslKey &key, int waitForPortMs)
{
    if (chain.isEmpty() || key.isNull())
        return false;
    const QDeadlineTimer deadline(waitForPortMs);
    // Tries once before looking at the deadline, so a wait of 0 still makes one attempt. With 500
    // ms and a busy port the tries come at about 0, 200, 400 and 600 ms, then it gives up. The
    // sleep blocks the calling thread.
    while (!listenTlsOnce(port, chain, key)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(200);
    }
    return true;
}

bool FaultServer::listenTlsOnce(quint16 port, const QList<QSslCertificate> &chain, const QSslKey &key)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // the server asks for no client certificate
    m_tls = true;
    // Under TLS url() names "localhost", which a client may resolve to either address, so both are
    // listened on.
    for (const QHostAddress &address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(config);
        QTcpServer *raw = server.get();
        // A QSslServer queues a connection once its handshake is done, so accept() gets sockets
        // ready for reading and writing.
        connect(raw, &QTcpServer::pendingConnectionAvailable, this, [this, raw] { accept(raw); });
        if (!raw->listen(address, port)) {
            // A machine without IPv6 loopback serves 127.0.0.1 only.
            if (address.protocol() == QAbstractSocket::IPv6Protocol
                && raw->serverError() != QAbstractSocket::AddressInUseError)
                continue;
            m_servers.clear();
            return false;
        }
        m_servers.push_back(std::move(server));
    }
    return true;
}

quint16 FaultServer::port() const
{
    return m_servers.empty() ? 0 : m_servers.front()->serverPort();
}

QUrl FaultServer::url(const QString &path) const
{
    QUrl url;
    url.setScheme(m_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(m_tls ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1"));
    url.setPort(port());
    // setPath() takes the path as plain text: a "?" in it is encoded as %3F and starts no query.
    url.setPath(path);
    return url;
}

// Takes header lines without line endings and adds Content-Length itself, so callers leave that
// one out. For 200 and "hi" with no headers it gives "HTTP/1.1 200 OK", "Content-Length: 2", an
// empty line and "hi".
QByteArray FaultServer::response(int status, const QByteArray &body, const QList<QByteArray> &headers)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const QByteArray &line : headers)
        bytes += line + "\r\n";
    bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return bytes;
}

void FaultServer::accept(QTcpServer *server)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        // A pending socket is its server's child; moved here, it no longer goes when that server
        // is deleted.
        socket->setParent(this);
        socket->setProperty(connectionProperty, ++m_connections);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that came before readyRead was connected gave no signal here, and a client waiting
        // for its answer may send no more.
        if (socket->bytesAvailable())
            readFrom(socket);
    }
}

void FaultServer::readFrom(QTcpSocket *socket)
{
    // TCP keeps no message borders: one read may hold part of a request or several. What is left
    // over is stored at the end for the next call.
    QByteArray buffer = socket->property(bufferProperty).toByteArray() + socket->readAll();
    while (!socket->property(doneProperty).toBool()) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            break;
        Request request;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        const qsizetype bodyStart = headEnd + 4;
        // If the head ends at 40, the body starts at 44, and a Content-Length of 10 needs 54 bytes
        // in all. With fewer, the request waits in the buffer for the next read.
        if (buffer.size() < bodyStart + contentLength)
            break;
        request.body = buffer.mid(bodyStart, contentLength);
        request.connection = socket->property(connectionProperty).toInt();
        buffer.remove(0, bodyStart + contentLength);
        m_requests.append(request);

        const Answer answer = m_handler(request);
        socket->write(answer.bytes);
        socket->flush();
        if (answer.ending != Ending::keepAlive) {
            // Ends the loop, and later calls too: bytes that still arrive are gathered but not
            // answered.
            socket->setProperty(doneProperty, true);
            finish(socket, answer.ending);
        }
    }
    socket->setProperty(bufferProperty, buffer);
}

void FaultServer::finish(QTcpSocket *socket, Ending ending)
{
    switch (ending) {
    case Ending::keepAlive:
    // A stalled connection stays open, so a client that was sent only part of an answer waits for
    // the rest.
    case Ending::stall:
        return;
    case Ending::close:
        socket->disconnectFromHost();
        return;
    case Ending::reset:
        // An RST can make the client lose data it has not read yet, so the answer gets 100 ms to
        // arrive. With the socket as context, the timer does not fire if the socket is deleted
        // first.
        QTimer::singleShot(100, socket, [socket] {
            lingerZero(socket);
            socket->abort();
            socket->deleteLater();
        });
        return;
    }
}
