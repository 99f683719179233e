// SPDX-License-Identifier: MIT
#include "CallbackRoute.h"

#include "CallbackMessage.h"
#include "OwnFiles.h"
#include "WindowActivation.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// How long a client may take to send its message.
constexpr int connectionDeadlineMs = 5000;
/// Connections served at once; more are closed at once.
constexpr int maxConnections = 8;

QString systemError(const char *what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(errno)));
}

/// True when `path` names a folder (not a link) of this user that nobody else may enter.
bool isPrivateFolder(const QString &path, QString *error)
{
    *error = OwnFiles::privateFolderProblem(path);
    return error->isEmpty();
}

/// True when `path` is a socket of this user that nobody else may use.
bool isPrivateSocket(const QString &path, QString *error)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        *error = systemError("cannot stat", path);
        return false;
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO))) {
        *error = QStringLiteral("%1 is not a private socket (mode %2)").arg(path).arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return false;
    }
    return true;
}

QString lockPath(const QString &directory, const QString &appIdentifier)
{
    return directory + QLatin1Char('/') + appIdentifier + QStringLiteral(".lock");
}

/// True when a live instance answers on `path`.
bool answersOn(const QString &path)
{
    QLocalSocket probe;
    probe.connectToServer(path);
    const bool connected = probe.waitForConnected(1000);
    probe.abort();
    return connected;
}

} // namespace

CallbackRoute::CallbackRoute(QString appIdentifier, QObject *parent)
    : QObject(parent)
    , m_appIdentifier(std::move(appIdentifier))
{
}

CallbackRoute::~CallbackRoute()
{
    // The server removes its socket file when it closes; the lock file goes with m_lock.
    if (m_server)
        m_server->close();
}

bool CallbackRoute::isListening() const
{
    return m_server && m_server->isListening();
}

// --- where the socket lives ---------------------------------------------------------------

QString CallbackRoute::socketDirectory(const QString &appIdentifier, QString *error)
{
    QString ignored;
    if (!error)
        error = &ignored;

    // $XDG_RUNTIME_DIR is private to the user by definition, but only trusted when it is.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime, error))
        return QDir::cleanPath(runtime);

    // Otherwise a folder of our own in the temporary folder. Someone else may have made
    // that path first: mkdir then fails and the check below refuses what is there.
    const QString own = QDir::tempPath() + QLatin1Char('/') + appIdentifier + QLatin1Char('-')
        + QString::number(::geteuid());
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST) {
        *error = systemError("cannot create", own);
        return {};
    }
    if (!isPrivateFolder(own, error))
        return {};
    return own;
}

QString CallbackRoute::socketPath(const QString &appIdentifier)
{
    const QString directory = socketDirectory(appIdentifier);
    if (directory.isEmpty())
        return {};
    return directory + QLatin1Char('/') + appIdentifier + QStringLiteral(".socket");
}

// --- the instance ---------------------------------------------------------------------------

CallbackRoute::ListenResult CallbackRoute::listen()
{
    if (isListening())
        return ListenResult::listening;
    const QString directory = socketDirectory(m_appIdentifier, &m_error);
    if (directory.isEmpty())
        return ListenResult::unavailable;

    // The lock is held for the instance's whole life. A lock file whose process is gone
    // counts as stale at once; with a stale time of 0 a live holder is never overruled.
    if (!m_lock) {
        m_lock = std::make_unique<QLockFile>(lockPath(directory, m_appIdentifier));
        m_lock->setStaleLockTime(0);
    }
    if (!m_lock->tryLock(0)) {
        if (m_lock->error() == QLockFile::LockFailedError)
            return ListenResult::anotherInstance;
        m_error = QStringLiteral("cannot create the lock file %1").arg(m_lock->fileName());
        return ListenResult::unavailable;
    }

    const QString path = socketPath(m_appIdentifier);
    // Listening would silently take over the socket of a live instance (one whose lock
    // file was removed under it), so ask first.
    if (answersOn(path)) {
        m_lock->unlock();
        return ListenResult::anotherInstance;
    }
    // Whatever is left there belongs to a killed instance and refuses connections.
    QLocalServer::removeServer(path);

    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        m_error = QStringLiteral("cannot listen on %1: %2").arg(path, server->errorString());
        delete server;
        m_lock->unlock();
        return ListenResult::unavailable;
    }
    if (!isPrivateSocket(path, &m_error)) {
        delete server;
        m_lock->unlock();
        return ListenResult::unavailable;
    }
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &CallbackRoute::acceptConnections);
    m_error.clear();
    return ListenResult::listening;
}

void CallbackRoute::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (m_server->findChildren<QLocalSocket *>(Qt::FindDirectChildrenOnly).size() > maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The socket never buffers more than one whole message; the rest waits in the kernel.
        socket->setReadBufferSize(CallbackMessage::maxMessageLength);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(connectionDeadlineMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void CallbackRoute::readFrom(QLocalSocket *socket)
{
    const QByteArray bytes = socket->peek(CallbackMessage::maxMessageLength);
    const CallbackMessage::ReadResult result = CallbackMessage::read(bytes);
    if (result.status == CallbackMessage::ReadResult::incomplete)
        return;

    // One message per connection: stop reading this one either way.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    if (result.status == CallbackMessage::ReadResult::invalid) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Version 1 is answered at once; version 2 once the app has seen the URL.
    if (result.version == 1) {
        socket->write(&CallbackMessage::acknowledgement, 1);
        socket->disconnectFromServer(); // after the answer is written
    }

    // The receivers (a sign-in that goes on with the network) run from the event loop,
    // not from inside this socket's slot. The answer goes to a client still connected.
    QPointer<QLocalSocket> client = result.version == 2 ? socket : nullptr;
    QMetaObject::invokeMethod(
        this,
        [this, client, result] {
            m_activationToken = result.activationToken;
            m_taken = false;
            if (result.url.isEmpty()) {
                Q_EMIT activationRequested();
                m_taken = true;
            } else {
                Q_EMIT callbackReceived(result.url);
            }
            // A URL nobody took leaves the window where it is; the launcher's startup
            // sequence ends either way.
            WindowActivation::completeStartup(m_activationToken);
            m_activationToken.clear();
            if (client && client->state() == QLocalSocket::ConnectedState) {
                const char answer = m_taken ? CallbackMessage::acknowledgement : CallbackMessage::notTaken;
                client->write(&answer, 1);
                client->disconnectFromServer();
            }
        },
        Qt::QueuedConnection);
}

CallbackRoute::SendResult CallbackRoute::send(const QString &appIdentifier, QByteArrayView payload, int timeoutMs,
                                              QByteArrayView activationToken)
{
    if (payload.size() > CallbackMessage::maxPayloadLength || !CallbackMessage::isActivationToken(activationToken))
        return SendResult::failed;
    const QString path = socketPath(appIdentifier);
    if (path.isEmpty())
        return SendResult::noInstance; // no safe folder, so no instance either

    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(int(deadline.remainingTime()))) {
        const auto error = socket.error();
        return error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError
            ? SendResult::noInstance
            : SendResult::failed;
    }
    socket.write(CallbackMessage::encodeHandOver(payload, activationToken));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            return SendResult::failed;
    }
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(int(deadline.remainingTime())))
            return SendResult::failed;
    }
    char answer = 0;
    if (socket.read(&answer, 1) != 1)
        return SendResult::failed;
    if (answer == CallbackMessage::acknowledgement)
        return SendResult::delivered;
    return answer == CallbackMessage::notTaken ? SendResult::notTaken : SendResult::failed;
}

// --- the app's start -------------------------------------------------------------------------

std::optional<int> CallbackRoute::startForApp()
{
    switch (listen()) {
    case ListenResult::listening:
        connect(this, &CallbackRoute::activationRequested, this, [this] {
            const QWindowList windows = QGuiApplication::topLevelWindows();
            for (QWindow *window : windows) {
                if (window->isVisible() && !window->transientParent())
                    bringToFront(window);
            }
        });
        return std::nullopt;

    case ListenResult::anotherInstance: {
        // The other instance may still be on its way to listening: give it a moment, then
        // hand it this start as a request to show its window.
        const QDeadlineTimer deadline(5000);
        do {
            switch (send(m_appIdentifier, {}, 1000, WindowActivation::launcherToken())) {
            case SendResult::delivered:
            case SendResult::notTaken:
                return 0;
            case SendResult::noInstance:
                QThread::msleep(100);
                break;
            case SendResult::failed:
                break;
            }
        } while (!deadline.hasExpired());
        std::fprintf(stderr, "TarvoIDDemo: another instance holds %s but does not answer\n",
                     qPrintable(m_lock ? m_lock->fileName() : socketPath(m_appIdentifier)));
        return 1;
    }

    case ListenResult::unavailable:
        std::fprintf(stderr, "TarvoIDDemo: no callback route (%s); browser sign-in cannot start\n", qPrintable(m_error));
        return std::nullopt;
    }
    return std::nullopt;
}

void CallbackRoute::bringToFront(QWindow *window) const
{
    WindowActivation::activate(window, m_activationToken);
}
