// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QLockFile;
class QWindow;

/// The way back from the browser into the running app.
///
/// The desktop entry of the app (see DesktopEntry.h) hands every URL of the app's scheme to
/// `TarvoIDDemo <url>`. That second process passes the URL over a local socket to the
/// running instance and exits; the instance emits callbackReceived(), and the running
/// browser sign-in session of the SystemBrowser that the app handed this route picks it up.
///
/// The socket lives in $XDG_RUNTIME_DIR when that is a folder of this user with mode 0700,
/// else in a 0700 folder of our own under the temporary folder, and the socket itself has
/// mode 0700: only this user can reach it. One instance per user: the instance holds a lock
/// file next to the socket for its whole life.
///
/// One message per connection (CallbackMessage.h); the instance answers a well-formed one
/// and closes the connection, and drops anything else without answering. A message of
/// version 1 is answered with CallbackMessage::acknowledgement as soon as it is read; one of
/// version 2 once its URL has been offered to the app (callbackReceived()): acknowledgement
/// when a receiver took it (markCallbackTaken()), CallbackMessage::notTaken when none did.
/// Its activation token brings the window to the front (WindowActivation).
class CallbackRoute : public QObject
{
    Q_OBJECT

public:
    /// The route of the app `appIdentifier` (its URL scheme, and the name of its socket).
    explicit CallbackRoute(QString appIdentifier, QObject *parent = nullptr);
    ~CallbackRoute() override;

    /// After the application object exists: becomes this user's instance of the app and
    /// shows the app's window when another start asks for it. Returns an exit status when
    /// this process should end because another instance runs; without a route (stderr says
    /// why) the app runs on and browser sign-in cannot start.
    std::optional<int> startForApp();

    enum class ListenResult {
        listening,
        /// Another live process holds the lock or answers on the socket.
        anotherInstance,
        /// No safe folder, or the socket cannot be made; errorString() says why.
        unavailable,
    };
    /// Takes the lock and listens on socketPath(). A socket or lock file left by a killed
    /// instance is replaced.
    ListenResult listen();
    bool isListening() const;
    QString errorString() const { return m_error; }

    /// The folder of the socket and the lock file, made if needed and checked: a folder
    /// (not a link) owned by this user with no access for group or others. Empty when no
    /// such folder can be had; `error` then says why.
    static QString socketDirectory(const QString &appIdentifier, QString *error = nullptr);
    /// socketDirectory() + "/" + appIdentifier + ".socket", or empty.
    static QString socketPath(const QString &appIdentifier);

    enum class SendResult {
        /// The instance took the message (a URL: a running sign-in took it).
        delivered,
        /// The instance read the URL, but no sign-in waits for it.
        notTaken,
        noInstance,
        failed,
    };
    /// Sends one message to the running instance (version 2, with the launcher's
    /// `activationToken`, which may be empty) and waits up to `timeoutMs` for its answer.
    /// Blocking; works before the application object exists.
    static SendResult send(const QString &appIdentifier, QByteArrayView payload, int timeoutMs,
                           QByteArrayView activationToken = {});

    /// Shows `window` (restoring it when minimised), raises it and asks for the focus, with the
    /// activation token of the message being delivered when there is one.
    void bringToFront(QWindow *window) const;

    /// Called by a receiver of callbackReceived() that took the URL, while it is emitted.
    void markCallbackTaken() { m_taken = true; }
    /// While callbackReceived() or activationRequested() is emitted: the activation token the
    /// message carried (empty when none).
    QByteArray activationToken() const { return m_activationToken; }

Q_SIGNALS:
    /// A URL reached the app (emitted from the event loop, never inside a socket's slot).
    void callbackReceived(const QUrl &url);
    /// Another start of the app asked this instance to show its window.
    void activationRequested();

private:
    void acceptConnections();
    void readFrom(QLocalSocket *socket);

    QString m_appIdentifier;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
    QString m_error;
    /// While a message is delivered: its activation token, and whether a receiver took its URL.
    QByteArray m_activationToken;
    bool m_taken = false;
};
