// SPDX-License-Identifier: MIT
// Helpers of the secret store tests: the test keyring's tools, and looks at what the store left
// in files and on stderr. For tests run by `isolated` (TARVOID_TEST_HOME is its folder).
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDirIterator>
#include <QMap>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryFile>
#include <QThread>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/types.h>
#include <unistd.h>

namespace SecretStoreTesting {

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

/// Runs a program to its end (`limit` at most) with the test's environment minus `unset`. One
/// that does not start or end in time has exit code -1 and says so on its standard error.
inline ProcessResult run(const QString &program, const QStringList &arguments, const QByteArray &input = {},
                         const QStringList &unset = {}, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : unset)
        environment.remove(name);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(int(limit.count())))
        return {-1, {}, (program + QStringLiteral(" did not start: ") + process.errorString()).toUtf8()};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(int(limit.count()))) {
        process.kill();
        process.waitForFinished();
        return {-1, process.readAllStandardOutput(),
                process.readAllStandardError()
                    + QStringLiteral("%1 %2 did not end within %3 s")
                          .arg(program, arguments.join(u' '))
                          .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count())
                          .toUtf8()};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

/// secret-tool, as a user would run it (libsecret's own choice of backend left alone).
/// KWallet now and then refuses a key exchange ("Client public key size is invalid") or drops a
/// session ("Can't find session"), which secret-tool does not try again: the test does, once.
inline ProcessResult secretTool(const QStringList &arguments, const QByteArray &input = {})
{
    ProcessResult result = run(QStringLiteral("secret-tool"), arguments, input, {QStringLiteral("SECRET_BACKEND")});
    if (result.exitCode != 0 && (result.err.contains("public key") || result.err.contains("session")))
        result = run(QStringLiteral("secret-tool"), arguments, input, {QStringLiteral("SECRET_BACKEND")});
    return result;
}

/// The items secret-tool finds with these attributes, locked ones included, by object path.
inline QList<QByteArray> itemPaths(const QStringList &attributes)
{
    const ProcessResult result = secretTool(QStringList{QStringLiteral("search"), QStringLiteral("--all")} + attributes);
    QList<QByteArray> paths;
    for (const QByteArray &line : result.out.split('\n')) {
        if (line.startsWith('['))
            paths << line;
    }
    return paths;
}

inline qsizetype itemCount(const QStringList &attributes)
{
    return itemPaths(attributes).size();
}

/// An item as the Secret Service holds it, read over the session bus.
struct StoredItem {
    QString label;
    QMap<QString, QString> attributes;
    QByteArray secret;
    QString contentType;

    friend bool operator==(const StoredItem &, const StoredItem &) = default;
};

/// The one unlocked item with these attributes, its secret read through a plain session;
/// nothing when there is not exactly one or the service does not answer.
inline std::optional<StoredItem> storedItem(const QStringList &attributes)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.secrets");
    const QString root = QStringLiteral("/org/freedesktop/secrets");
    auto call = [&](const QString &object, const QString &interface, const QString &method, const QVariantList &args) {
        QDBusMessage message = QDBusMessage::createMethodCall(service, object, interface, method);
        message.setArguments(args);
        return bus.call(message, QDBus::Block, 5000);
    };
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> wanted;
    for (qsizetype i = 0; i + 1 < attributes.size(); i += 2)
        wanted.insert(attributes.at(i), attributes.at(i + 1));
    const QDBusMessage found =
        call(root, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"), {QVariant::fromValue(wanted)});
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
    found.arguments().value(0).value<QDBusArgument>() >> unlocked;
    found.arguments().value(1).value<QDBusArgument>() >> locked;
    if (unlocked.isEmpty() && locked.size() == 1) {
        // A service that locks other connections' items (KeePassXC with its confirmations
        // on) lets this one at it through its prompt, which the test answers.
        const QDBusMessage unlocking = call(root, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Unlock"),
                                            {QVariant::fromValue(locked)});
        const QString prompt = unlocking.arguments().value(1).value<QDBusObjectPath>().path();
        if (!prompt.isEmpty() && prompt != u"/")
            call(prompt, QStringLiteral("org.freedesktop.Secret.Prompt"), QStringLiteral("Prompt"), {QString()});
        for (int wait = 0; wait < 200; ++wait) {
            const QDBusMessage state = call(locked.constFirst().path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                            QStringLiteral("Get"),
                                            {QStringLiteral("org.freedesktop.Secret.Item"), QStringLiteral("Locked")});
            if (!state.arguments().value(0).value<QDBusVariant>().variant().toBool()) {
                unlocked = locked;
                break;
            }
            QThread::msleep(100);
        }
    }
    if (unlocked.size() != 1)
        return std::nullopt;
    const QString path = unlocked.constFirst().path();
    auto property = [&](const char *name) {
        const QDBusMessage reply = call(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                        QStringLiteral("Get"),
                                        {QStringLiteral("org.freedesktop.Secret.Item"), QString::fromLatin1(name)});
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    };

    StoredItem item;
    item.label = property("Label").toString();
    property("Attributes").value<QDBusArgument>() >> item.attributes;

    const QDBusMessage opened = call(root, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"),
                                     {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    if (opened.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    const QDBusObjectPath session = opened.arguments().value(1).value<QDBusObjectPath>();
    const QDBusMessage secrets = call(root, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("GetSecrets"),
                                      {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(path)}),
                                       QVariant::fromValue(session)});
    if (secrets.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    // a{o(oayays)}: one entry, the secret's session, parameters, value and content type.
    const QDBusArgument map = secrets.arguments().value(0).value<QDBusArgument>();
    map.beginMap();
    while (!map.atEnd()) {
        QDBusObjectPath itemPath, secretSession;
        QByteArray parameters;
        map.beginMapEntry();
        map >> itemPath;
        map.beginStructure();
        map >> secretSession >> parameters >> item.secret >> item.contentType;
        map.endStructure();
        map.endMapEntry();
    }
    map.endMap();
    call(session.path(), QStringLiteral("org.freedesktop.Secret.Session"), QStringLiteral("Close"), {});
    return item;
}

/// tests/support/keyring-control: lock, unlock, pid, restart or answer (with `argument`). Given
/// as long as its own bounds: a restart of KeePassXC under load takes well over 10 s, and
/// `answer` waits 20 s for a dialog.
inline ProcessResult keyringControl(const QString &command, const QString &argument = {})
{
    QStringList arguments{command};
    if (!argument.isEmpty())
        arguments << argument;
    return run(QStringLiteral(TARVOID_TEST_SUPPORT_DIR "/keyring-control"), arguments, {}, {}, std::chrono::seconds(90));
}

/// The secret service of the test's session (`isolated --keyring=KIND`): gnome, kwallet,
/// keepassxc or keepassxc-defaults.
inline QString keyringKind()
{
    return qEnvironmentVariable("TARVOID_TEST_KEYRING", QStringLiteral("gnome"));
}

/// Whether the service asks the person before it lets a connection at another connection's
/// items (KeePassXC with its default confirmations).
inline bool keyringAsks()
{
    return keyringKind() == u"keepassxc-defaults";
}

/// The person at the screen while it lives, for a service that asks (keyringAsks()):
/// `keyring-control answer always` allows each of its dialogs as it comes. Nothing otherwise.
class KeyringAnswerer
{
public:
    KeyringAnswerer()
    {
        if (!keyringAsks())
            return;
        m_process.start(QStringLiteral(TARVOID_TEST_SUPPORT_DIR "/keyring-control"),
                        {QStringLiteral("answer"), QStringLiteral("always")});
        m_process.waitForStarted();
    }
    ~KeyringAnswerer()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }
    KeyringAnswerer(const KeyringAnswerer &) = delete;
    KeyringAnswerer &operator=(const KeyringAnswerer &) = delete;

private:
    QProcess m_process;
};

/// The process id of the test keyring's daemon; 0 when keyring-control cannot tell it.
inline pid_t keyringDaemonPid()
{
    const ProcessResult pid = keyringControl(QStringLiteral("pid"));
    return pid.exitCode == 0 ? pid_t(pid.out.trimmed().toInt()) : 0;
}

/// Stops the keyring's daemon (SIGSTOP): every call to it waits until it is continued
/// (SIGCONT). Its process id, or 0 when it could not be stopped.
inline pid_t stopKeyringDaemon()
{
    const pid_t daemon = keyringDaemonPid();
    return daemon > 0 && ::kill(daemon, SIGSTOP) == 0 ? daemon : 0;
}

/// Whether the process is stopped (SIGSTOP) at this moment, as /proc/<pid>/stat says; false
/// once anything has continued or ended it. A test that measures the store against a stopped
/// daemon checks this first: a daemon that answered meanwhile makes the timings meaningless.
inline bool processStopped(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (comm) state ...": the name may itself hold spaces and parentheses.
    const QByteArray line = stat.readAll();
    const qsizetype nameEnd = line.lastIndexOf(')');
    return nameEnd >= 0 && line.size() > nameEnd + 2 && line.at(nameEnd + 2) == 'T';
}

/// The files under the test's throwaway folder (its HOME, runtime and XDG folders) that hold
/// `needle` in the clear.
inline QStringList filesContaining(const QByteArray &needle)
{
    QStringList found;
    QDirIterator it(qEnvironmentVariable("TARVOID_TEST_HOME"), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            found << file.fileName();
    }
    return found;
}

/// Collects what is written to a file descriptor (stderr unless told) while it lives.
class OutputCapture
{
public:
    explicit OutputCapture(int fd = STDERR_FILENO)
        : m_fd(fd)
    {
        m_file.open();
        std::fflush(nullptr);
        m_saved = ::dup(fd);
        ::dup2(m_file.handle(), fd);
    }
    ~OutputCapture() { finish(); }

    /// Restores the descriptor and returns what was written meanwhile.
    QByteArray finish()
    {
        if (m_saved >= 0) {
            std::fflush(nullptr);
            ::dup2(m_saved, m_fd);
            ::close(m_saved);
            m_saved = -1;
            m_file.seek(0);
            m_text = m_file.readAll();
        }
        return m_text;
    }

private:
    int m_fd;
    QTemporaryFile m_file;
    int m_saved = -1;
    QByteArray m_text;
};

using StderrCapture = OutputCapture;

} // namespace SecretStoreTesting
