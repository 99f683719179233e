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
/// browser sign-in session (WebAuthenticationSession) picks it up.
///
/// The socket lives in $XDG_RUNTIME_DIR when that is a folder of this user with mode 0700,
/// else in a 0700 folder of our own under the temporary folder, and the socket itself has
/// mode 0700: only this user can reach it. One instance per user: the instance holds a lock
/// file next to the socket for its whole life.
///
/// One message per connection:
///
///     "TVC1"  4 bytes, the magic and version
///     length  4 bytes, unsigned big-endian, at most maxPayloadLength
///     payload `length` bytes: an absolute URL in UTF-8, or nothing to ask the instance to
///             show its window
///
/// The instance answers a well-formed message with the one byte `acknowledgement` and closes
/// the connection; anything else it drops without answering.
class CallbackRoute : public QObject
{
    Q_OBJECT

public:
    /// The longest callback URL the route carries, in bytes of its UTF-8 form.
    static constexpr qsizetype maxPayloadLength = 8192;
    static constexpr qsizetype headerLength = 8;
    static constexpr char acknowledgement = '\x06';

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

    /// The listening route of this process, or null.
    static CallbackRoute *active();

    /// The folder of the socket and the lock file, made if needed and checked: a folder
    /// (not a link) owned by this user with no access for group or others. Empty when no
    /// such folder can be had; `error` then says why.
    static QString socketDirectory(const QString &appIdentifier, QString *error = nullptr);
    /// socketDirectory() + "/" + appIdentifier + ".socket", or empty.
    static QString socketPath(const QString &appIdentifier);

    /// One message on the wire. Empty `payload`: show the window.
    static QByteArray encodeMessage(QByteArrayView payload);

    struct ReadResult {
        enum Status {
            /// The bytes are a correct beginning of a message; more are needed.
            incomplete,
            /// A whole message: `url` is empty for the window request.
            complete,
            /// Not a message of this route.
            invalid,
        };
        Status status = incomplete;
        QUrl url;
    };
    /// Reads one message from the start of `bytes` (bytes after it are not looked at).
    /// Total on any input: this is where bytes from outside enter the app.
    static ReadResult readMessage(QByteArrayView bytes);

    enum class SendResult { delivered, noInstance, failed };
    /// Sends one message to the running instance and waits up to `timeoutMs` for its
    /// acknowledgement. Blocking; works before the application object exists.
    static SendResult send(const QString &appIdentifier, QByteArrayView payload, int timeoutMs);

    /// Shows `window` (restoring it when minimised), raises it and asks for the focus.
    static void bringToFront(QWindow *window);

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
};
