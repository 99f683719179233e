// SPDX-License-Identifier: MIT
#include "BuildTree.h"
#include "CallbackMessage.h"
#include "CallbackRoute.h"
#include "WindowActivation.h"
#include "OIDCConfig.h"
#include "OwnFiles.h"
#include "ProviderSettings.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path is fixed at compile time by a macro, and startApp sets it as the program of each
// process it creates, so no test looks the app up by name.
const QString appExecutable = QStringLiteral(TARVOID_BUILD_TREE_EXECUTABLE);

// The first eight bytes of a version 1 message: four magic bytes, then the body length in
// big-endian order, so header(4) ends in 00 00 00 04. The length is an argument and is not taken
// from a body, which lets a row claim a length that its bytes do not match.
QByteArray header(quint32 length)
{
    char bytes[4];
    qToBigEndian(length, bytes);
    // The size 4 has to be given: small lengths begin with zero bytes, and a QByteArray built from
    // the pointer alone would stop at the first of them.
    return QByteArrayLiteral("TVC1") + QByteArray(bytes, 4);
}

// Uses lstat, so a symbolic link is reported as a link and not as its target. The result holds the
// file type bits as well as the permissions, so callers mask it before comparing modes. A path
// that cannot be examined gives 0, which passes neither S_ISSOCK nor a comparison with 0700.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode;
}

// A version 2 message whose length field always matches `payload`. For the four bytes NUL, t, o, k
// it gives TVC2, then 00 00 00 04, then the payload. Rows that need a wrong or unfinished message
// cut this result short or build the header by hand.
QByteArray handOver(const QByteArray &payload)
{
    char bytes[4];
    qToBigEndian(quint32(payload.size()), bytes);
    return QByteArrayLiteral("TVC2") + QByteArray(bytes, 4) + payload;
}

/// Starts the app with `arguments` and the variables `environment` adds to the test's; the
/// caller waits for it (the test's own event loop must keep running while the app talks to
/// the test's route).
std::unique_ptr<QProcess> startApp(const QStringList &arguments, const QStringList &environment = {})
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(appExecutable);
    process->setArguments(arguments);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The desktop session the tests run in may have set these two variables. They are removed
    // before the row's own are added, or a row that expects no token would receive the session's.
    env.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
    env.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
    // Splits at the first '=' only: section 0 is the name and everything from section 1 on is the
    // value, so a value may itself contain '='. "XDG_ACTIVATION_TOKEN=a b" gives the value "a b".
    for (const QString &variable : environment)
        env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    process->setProcessEnvironment(env);
    process->start();
    return process;
}

/// What stands at a client.conf path in a test.
enum class FileKind {
    /// A regular file of this user, mode 0644, holding the row's text.
    text,
    /// A symbolic link to such a file elsewhere.
    linkToText,
    /// A symbolic link to nothing.
    danglingLink,
    // A named pipe, mode 0600, that nobody writes to; a reader that opened it in blocking mode
    // would wait without end.
    fifo,
    /// A symbolic link to /dev/null.
    device,
    // A folder standing at the path itself, where the file is expected.
    folder,
    /// The file, mode 0664.
    groupWritable,
    /// The file, mode 0646.
    othersWritable,
    /// The file, in a folder of mode 0777.
    inWritableFolder,
    /// A link in a good folder to a file in a folder of mode 0777.
    linkIntoWritableFolder,
    /// The file, owned by user 65534 (needs root).
    anotherUsersFile,
    /// The file, in a folder owned by user 65534 (needs root).
    inAnotherUsersFolder,
    /// A symbolic link to a file of root's (/etc/os-release).
    linkToRootsFile,
};

/// Puts `kind` at `path` (its folder exists, mode 0755), with `text` where there is a file;
/// false when this process cannot.
bool makeFileKind(const QString &path, FileKind kind, const QByteArray &text)
{
    const QString folder = QFileInfo(path).absolutePath();
    const QString elsewhere = folder + QStringLiteral("/elsewhere");
    // Writes the row's text and then sets the mode with chmod, because the mode a file is created
    // with is cut by the umask: under 022 a wanted 0664 would come out as 0644 and the row would
    // test something else. A short write counts as failure.
    const auto writeFile = [&text](const QString &at, mode_t mode) {
        QFile file(at);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size()
            && (file.close(), ::chmod(QFile::encodeName(at).constData(), mode) == 0);
    };
    // Makes `path` the link and `to` its target. The target is not checked, which is what
    // danglingLink relies on.
    const auto link = [&path](const QString &to) { return QFile::link(to, path); };
    const QByteArray encoded = QFile::encodeName(path);
    switch (kind) {
    case FileKind::text:
        return writeFile(path, 0644);
    case FileKind::linkToText:
        return QDir().mkpath(elsewhere) && writeFile(elsewhere + QStringLiteral("/real.conf"), 0644)
            && link(elsewhere + QStringLiteral("/real.conf"));
    case FileKind::danglingLink:
        return link(folder + QStringLiteral("/nothing-here.conf"));
    case FileKind::fifo:
        return ::mkfifo(encoded.constData(), 0600) == 0;
    case FileKind::device:
        return link(QStringLiteral("/dev/null"));
    case FileKind::folder:
        return QDir().mkpath(path);
    case FileKind::groupWritable:
        return writeFile(path, 0664);
    case FileKind::othersWritable:
        return writeFile(path, 0646);
    case FileKind::inWritableFolder:
        return writeFile(path, 0644) && ::chmod(QFile::encodeName(folder).constData(), 0777) == 0;
    case FileKind::linkIntoWritableFolder:
        // Only the folder of the target is opened to others; the folder that holds the link keeps
        // its mode. A refusal must therefore come from following the link and judging the place it
        // leads to.
        return QDir().mkpath(elsewhere) && ::chmod(QFile::encodeName(elsewhere).constData(), 0777) == 0
            && writeFile(elsewhere + QStringLiteral("/real.conf"), 0644) && link(elsewhere + QStringLiteral("/real.conf"));
    case FileKind::anotherUsersFile:
        // The user check comes first, so a process that is not root creates nothing and returns
        // false. The owner changes last, after the content and the mode are in place.
        return ::geteuid() == 0 && writeFile(path, 0644) && ::chown(encoded.constData(), 65534, 65534) == 0;
    case FileKind::inAnotherUsersFolder:
        // Only the folder changes owner here; the file in it still belongs to root, so the folder
        // alone can be the reason for a refusal.
        return ::geteuid() == 0 && writeFile(path, 0644)
            && ::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0;
    case FileKind::linkToRootsFile:
        return link(QStringLiteral("/etc/os-release"));
    }
    // Reached only with a value that is no enumerator. The switch has no default branch, which
    // lets the compiler warn when a new kind is added without a case.
    return false;
}

// Waits by running the test's event loop, so a route in this process can accept and answer while
// the app is still running. The state is checked as well as the signal, because a process that
// ended earlier will not emit finished again and the wait would run into its timeout.
bool finished(QProcess &process, int timeoutMs = 15000)
{
    QSignalSpy spy(&process, &QProcess::finished);
    return process.state() == QProcess::NotRunning || spy.wait(timeoutMs);
}

/// True once something answers on the route's socket (from another process).
bool instanceAnswers(int timeoutMs = 10000)
{
    // Polls until a send is delivered. Each try has its own limit of one second, so the last one
    // can run past the deadline by about that much. The pause between tries runs the event loop,
    // which keeps the state of started processes up to date.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (CallbackRoute::send(OIDCConfig::appIdentifier, {}, 1000) == CallbackRoute::SendResult::delivered)
            return true;
        QTest::qWait(50);
    }
    return false;
}

// The default query holds percent-escaped delimiters inside `iss`. Tests compare a received URL's
// text with this string, so they also check that those escapes survive encoding and parsing.
QString callbackURL(const QString &query = QStringLiteral("code=abc&state=xyz&iss=https%3A%2F%2Flocalhost%3A18443"))
{
    return OIDCConfig::redirectURI + QLatin1Char('?') + query;
}

/// The test's own route under the app identifier, listening, and what reaches it. Unless
/// `waiting` is false it takes every URL, as a running sign-in would.
struct ListeningRoute {
    // The body runs after all members are initialised, so the spies are connected before this
    // lambda and record a URL before it is marked as taken. With `waiting` false nothing marks it,
    // and the route sees a URL that no sign-in wanted.
    explicit ListeningRoute(bool waiting = true)
    {
        if (waiting)
            QObject::connect(&route, &CallbackRoute::callbackReceived, &route, [this] { route.markCallbackTaken(); });
    }
    // Must stay the first member: members are initialised in the order they are declared, and the
    // three below are built from this one.
    CallbackRoute route{OIDCConfig::appIdentifier};
    // Kept as a value because QVERIFY only works by returning from a test function. Each test that
    // creates this struct checks it before going on.
    bool listening = route.listen() == CallbackRoute::ListenResult::listening;
    QSignalSpy callbacks{&route, &CallbackRoute::callbackReceived};
    QSignalSpy activations{&route, &CallbackRoute::activationRequested};
};

} // namespace

// Lets a FileKind travel through a test table, whose cells are stored as QVariant. The macro
// specialises a Qt template, so it has to stand outside the unnamed namespace and before the first
// addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(FileKind)

// The route from a second start of the app to the running instance.
class TestCallbackRoute : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rows for the message parser, mostly in version 1. `incomplete` means that the bytes so far
    // could still grow into a message, `invalid` that no further bytes can help. The expected URL
    // is empty for everything but a complete message that carries one.
    void readMessage_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("url");
        // The statuses are copied into ints so that the table needs no metatype for the parser's
        // own enum.
        const int incomplete = CallbackMessage::ReadResult::incomplete;
        const int complete = CallbackMessage::ReadResult::complete;
        const int invalid = CallbackMessage::ReadResult::invalid;
        const QByteArray url = callbackURL().toUtf8();
        QTest::newRow("nothing yet") << QByteArray() << incomplete << QString();
        QTest::newRow("part of the magic") << QByteArray("TV") << incomplete << QString();
        QTest::newRow("wrong magic") << QByteArray("GET / HTTP/1.1\r\n") << invalid << QString();
        // A single byte that cannot begin the magic is enough to reject; the parser must not wait
        // for four bytes before it decides.
        QTest::newRow("wrong first byte") << QByteArray("X") << invalid << QString();
        // The magic and two of the four length bytes. The explicit size 6 keeps the zero bytes,
        // where a plain string constructor would stop after TVC1.
        QTest::newRow("part of the length") << QByteArray("TVC1\0\0", 6) << incomplete << QString();
        QTest::newRow("window request") << header(0) << complete << QString();
        QTest::newRow("callback URL") << header(url.size()) + url << complete << callbackURL();
        // A complete message is accepted by its own length, and whatever follows it is ignored
        // rather than treated as an error.
        QTest::newRow("bytes after the message") << header(url.size()) + url + "junk" << complete << callbackURL();
        QTest::newRow("part of the URL") << header(url.size()) + url.left(10) << incomplete << QString();
        // 8193 is one more than the longest URL allowed, 8192 bytes. Only the header is given, so
        // the length must be rejected as soon as it is known and not after a body has been
        // collected.
        QTest::newRow("length over 8 KiB") << header(8193) << invalid << QString();
        // As a signed 32-bit number this length would be -1 and would pass a simple upper limit,
        // so the parser has to compare it unsigned or in a wider type.
        QTest::newRow("length 2^32-1") << header(0xffffffffu) << invalid << QString();
        // Padded with 'a' to exactly 8192 bytes, the longest URL that must still be read; together
        // with the 8193 row it pins the limit from both sides.
        const QByteArray longest = (OIDCConfig::redirectURI + QStringLiteral("?code=")).toUtf8().leftJustified(8192, 'a');
        QTest::newRow("8 KiB URL") << header(8192) + longest << complete << QString::fromUtf8(longest);
        QTest::newRow("not UTF-8") << header(4) + QByteArray("a:\xff\xfe") << invalid << QString();
        QTest::newRow("NUL inside") << header(5) + QByteArray("a:b\0c", 5) << invalid << QString();
        QTest::newRow("relative URL") << header(3) + QByteArray("abc") << invalid << QString();
        QTest::newRow("not a URL") << header(9) + QByteArray("a:b c%zz ") << invalid << QString();
    }
    // The URL is compared for every status, so a parser that gave up or is still waiting must not
    // leave a partly read URL in its result.
    void readMessage()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        QFETCH(QString, url);
        const auto result = CallbackMessage::read(bytes);
        QCOMPARE(int(result.status), status);
        QCOMPARE(result.url.toString(), url);
    }

    // Version 2: the URL (or nothing), a NUL, and the launcher's activation token (or nothing).
    void readHandOver_data()
    {
        // Rows for version 2, where one length covers URL, NUL and token together. The limits on
        // the parts therefore have to be checked after the NUL has been found, apart from the
        // limit on the whole.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("token");
        const int incomplete = CallbackMessage::ReadResult::incomplete;
        const int complete = CallbackMessage::ReadResult::complete;
        const int invalid = CallbackMessage::ReadResult::invalid;
        const QByteArray url = callbackURL().toUtf8();
        const QByteArray startupId = "gnome-shell-2041-host-TarvoIDDemo-3_TIME18311";
        QTest::newRow("URL and token") << handOver(url + '\0' + startupId) << complete << callbackURL() << startupId;
        QTest::newRow("URL, no token") << handOver(url + '\0') << complete << callbackURL() << QByteArray();
        // Nothing stands before the NUL, so this is a request for the window that still carries a
        // token. The size 4 is explicit because the payload begins with a zero byte.
        QTest::newRow("window request with token") << handOver(QByteArray("\0tok", 4)) << complete << QString() << QByteArray("tok");
        QTest::newRow("bytes after the message") << handOver(url + '\0' + "t") + "junk" << complete << callbackURL() << QByteArray("t");
        // The length field still counts the three bytes cut from the end, so the parser has to
        // report that more is to come and must not hand out the shortened token.
        QTest::newRow("part of the token") << handOver(url + '\0' + startupId).chopped(3) << incomplete << QString() << QByteArray();
        // The NUL is required even when there is no token; a payload that is only a URL is not a
        // version 2 message.
        QTest::newRow("no NUL") << handOver(url) << invalid << QString() << QByteArray();
        QTest::newRow("token with a space") << handOver(url + '\0' + "a b") << invalid << QString() << QByteArray();
        QTest::newRow("token with a control byte") << handOver(url + '\0' + "a\nb") << invalid << QString() << QByteArray();
        QTest::newRow("token with a second NUL") << handOver(url + '\0' + QByteArray("a\0b", 3)) << invalid << QString() << QByteArray();
        const QByteArray longestToken(CallbackMessage::maxTokenLength, 'k');
        QTest::newRow("512-byte token") << handOver(url + '\0' + longestToken) << complete << callbackURL() << longestToken;
        QTest::newRow("513-byte token") << handOver(url + '\0' + longestToken + 'k') << invalid << QString() << QByteArray();
        const QByteArray longest = (OIDCConfig::redirectURI + QStringLiteral("?code=")).toUtf8().leftJustified(8192, 'a');
        // The largest payload made of valid parts: 8192 bytes of URL, one NUL and 512 bytes of
        // token, 8705 in all. The limit on the whole message must let it through.
        QTest::newRow("8 KiB URL and token") << handOver(longest + '\0' + longestToken) << complete << QString::fromUtf8(longest) << longestToken;
        // 8193 bytes of URL and a NUL make 8194, well below the 8705 accepted in the row before.
        // The limit on the whole does not catch this one, so the URL needs a check of its own.
        QTest::newRow("URL over 8 KiB") << handOver(longest + "a" + '\0') << invalid << QString() << QByteArray();
        QTest::newRow("relative URL") << handOver("abc" + QByteArray(1, '\0')) << invalid << QString() << QByteArray();
        char over[4];
        qToBigEndian(quint32(CallbackMessage::maxHandOverLength + 1), over);
        // Only the eight header bytes, with a length one past the limit: the rejection has to rest
        // on the length field alone, before any payload arrives.
        QTest::newRow("length over the largest") << QByteArrayLiteral("TVC2") + QByteArray(over, 4) << invalid << QString() << QByteArray();
        QTest::newRow("unknown version") << QByteArray("TVC3\0\0\0\0", 8) << invalid << QString() << QByteArray();
    }
    void readHandOver()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        QFETCH(QString, url);
        QFETCH(QByteArray, token);
        const auto result = CallbackMessage::read(bytes);
        QCOMPARE(int(result.status), status);
        QCOMPARE(result.url.toString(), url);
        QCOMPARE(result.activationToken, token);
        // Complete rows are also encoded again from the expected URL and token and read back,
        // which ties the encoder to the parser. The other rows have no valid parts to encode.
        if (status == CallbackMessage::ReadResult::complete)
            QCOMPARE(CallbackMessage::read(CallbackMessage::encodeHandOver(url.toUtf8(), token)).activationToken, token);
    }

    // The X11 time a startup id carries, which the window manager weighs an activation by.
    void startupTimestamp_data()
    {
        // The expected value is the decimal number after the _TIME marker. 0 stands for no usable
        // time, whether the marker is absent, the rest is not a number or the number does not fit
        // in 32 bits.
        QTest::addColumn<QByteArray>("startupId");
        QTest::addColumn<qulonglong>("timestamp");
        QTest::newRow("launcher's id") << QByteArray("gnome-shell-2041-host-TarvoIDDemo-3_TIME18311") << 18311ull;
        QTest::newRow("token with a time") << QByteArray("0b5c1d3e-8f7a-4e1b-9c2d-3a4b5c6d7e8f_TIME0") << 0ull;
        QTest::newRow("Wayland token") << QByteArray("0b5c1d3e-8f7a-4e1b-9c2d-3a4b5c6d7e8f") << 0ull;
        QTest::newRow("not a number") << QByteArray("x_TIMEsoon") << 0ull;
        // 4294967296 is 2^32, one past the largest value of 32 bits, and counts as no time at all.
        QTest::newRow("over 32 bits") << QByteArray("x_TIME4294967296") << 0ull;
        // The last marker decides. Read from the first one, the rest would be "_TIME4294967295",
        // which is no number and would give 0; read from the last, it is 2^32-1, the largest time
        // accepted.
        QTest::newRow("largest") << QByteArray("x_TIME_TIME4294967295") << 4294967295ull;
    }
    void startupTimestamp()
    {
        QFETCH(QByteArray, startupId);
        QFETCH(qulonglong, timestamp);
        QCOMPARE(qulonglong(WindowActivation::startupTimestamp(startupId)), timestamp);
    }

    // Compares the encoded form, because toString() would turn %E4%BD%A0 into the one character it
    // stands for. The bytes that went in must come out unchanged, escapes included.
    void encodeReadsBack()
    {
        const QByteArray url = callbackURL(QStringLiteral("code=%E4%BD%A0&state=s")).toUtf8();
        const auto result = CallbackMessage::read(CallbackMessage::encode(url));
        QCOMPARE(int(result.status), int(CallbackMessage::ReadResult::complete));
        QCOMPARE(result.url.toEncoded(), url);
    }

    // Only this user may reach the socket: a private folder and a 0700 socket.
    void socketIsPrivate()
    {
        CallbackRoute route(OIDCConfig::appIdentifier);
        QCOMPARE(route.listen(), CallbackRoute::ListenResult::listening);
        const QString path = CallbackRoute::socketPath(OIDCConfig::appIdentifier);
        // The socket must lie directly in the runtime folder. cleanPath drops a trailing slash or
        // doubled separators that the variable may hold and that absolutePath() does not return.
        QCOMPARE(QFileInfo(path).absolutePath(), QDir::cleanPath(qEnvironmentVariable("XDG_RUNTIME_DIR")));
        QVERIFY(S_ISSOCK(modeOf(path)));
        // The mask removes the file type bits that modeOf leaves in. Equality is wanted here, not
        // just the absence of bits for others.
        QCOMPARE(modeOf(path) & 0777, mode_t(0700));
        QCOMPARE(modeOf(QFileInfo(path).absolutePath()) & 0777, mode_t(0700));
    }

    // Without a usable $XDG_RUNTIME_DIR the socket goes into a 0700 folder of our own; a
    // folder in its place that others may enter is refused.
    void socketFolderFallback_data()
    {
        // An empty `runtimeMode` means that the variable is unset; otherwise it is the octal mode
        // of a runtime folder made for the row. An `existingMode` of 0 means that nothing stands
        // at the fallback path beforehand.
        QTest::addColumn<QString>("runtimeMode");
        QTest::addColumn<int>("existingMode");
        QTest::addColumn<bool>("usable");
        QTest::newRow("unset, made") << QString() << 0 << true;
        QTest::newRow("runtime open to others, made") << QStringLiteral("0755") << 0 << true;
        QTest::newRow("own folder there already") << QString() << 0700 << true;
        QTest::newRow("open folder in its place") << QString() << 0755 << false;
    }
    void socketFolderFallback()
    {
        QFETCH(QString, runtimeMode);
        QFETCH(int, existingMode);
        QFETCH(bool, usable);
        QTemporaryDir temp;
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray savedTmp = qgetenv("TMPDIR");
        // QDir::tempPath() follows TMPDIR, so the fallback folder ends up inside this row's
        // temporary folder and each row starts without one from earlier runs.
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        if (runtimeMode.isEmpty()) {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            const QString runtime = temp.path() + QStringLiteral("/runtime");
            // The mode is read as octal, so "0755" becomes rwxr-xr-x. mkdir cuts its mode by the
            // umask, and the chmod that follows sets exactly the bits the row asks for.
            QVERIFY(::mkdir(QFile::encodeName(runtime).constData(), runtimeMode.toUInt(nullptr, 8)) == 0);
            ::chmod(QFile::encodeName(runtime).constData(), runtimeMode.toUInt(nullptr, 8));
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        }
        // The name expected for the fallback: the app identifier, a dash and the effective user
        // id, so for user 1000 it ends in -1000. Users who share one temporary folder get
        // different names.
        const QString own = temp.path() + QLatin1Char('/') + OIDCConfig::appIdentifier + QLatin1Char('-') + QString::number(::geteuid());
        if (existingMode) {
            QVERIFY(::mkdir(QFile::encodeName(own).constData(), existingMode) == 0);
            ::chmod(QFile::encodeName(own).constData(), existingMode);
        }

        QString error;
        const QString folder = CallbackRoute::socketDirectory(OIDCConfig::appIdentifier, &error);
        CallbackRoute route(OIDCConfig::appIdentifier);
        const auto listened = route.listen();
        // The variables are put back before the results are checked: a failing QCOMPARE or QVERIFY
        // leaves the function at once, and later tests would then run with this row's settings.
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        qputenv("TMPDIR", savedTmp);

        if (usable) {
            QCOMPARE(folder, own);
            // 07777 also covers the setuid, setgid and sticky bits, so the folder must have
            // exactly 0700 and nothing on top.
            QCOMPARE(modeOf(own) & 07777, mode_t(0700));
            QCOMPARE(listened, CallbackRoute::ListenResult::listening);
        } else {
            QVERIFY(folder.isEmpty());
            QVERIFY2(error.contains(QStringLiteral("open to other users")), qPrintable(error));
            QCOMPARE(listened, CallbackRoute::ListenResult::unavailable);
            QCOMPARE(modeOf(own) & 07777, mode_t(0755)); // left as it was
        }
    }

    // `TarvoIDDemo <callback URL>` hands the URL to the running instance and exits 0; a
    // plain second start asks it to show its window.
    void forwardFromSecondStart_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("received");
        QTest::newRow("callback URL") << QStringList{callbackURL()} << callbackURL();
        QTest::newRow("post-logout URL") << QStringList{OIDCConfig::postLogoutRedirectURI} << OIDCConfig::postLogoutRedirectURI;
        // Schemes are case-insensitive and QUrl stores them in lower case. The app must therefore
        // recognise the capitals as its own scheme, and the route receives the lower-case form.
        QTest::newRow("scheme in capitals") << QStringList{OIDCConfig::appIdentifier.toUpper() + QStringLiteral("://oauth/callback?code=1")}
                                            << OIDCConfig::appIdentifier + QStringLiteral("://oauth/callback?code=1");
        QTest::newRow("non-ASCII query") << QStringList{callbackURL(QStringLiteral("error_description=%E7%94%A8%E6%88%B7"))}
                                         << callbackURL(QStringLiteral("error_description=%E7%94%A8%E6%88%B7"));
        QTest::newRow("no argument") << QStringList{} << QString();
    }
    void forwardFromSecondStart()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, received);
        // The route has to listen before the app starts, or the app would find no instance and
        // become one itself instead of exiting.
        ListeningRoute route;
        QVERIFY(route.listening);

        auto app = startApp(arguments);
        QVERIFY(finished(*app));
        QCOMPARE(app->exitStatus(), QProcess::NormalExit);
        QCOMPARE(app->exitCode(), 0);
        QCOMPARE(app->readAllStandardError(), QByteArray());

        if (received.isEmpty()) {
            QTRY_COMPARE(route.activations.size(), 1);
            QCOMPARE(route.callbacks.size(), 0);
        } else {
            QTRY_COMPARE(route.callbacks.size(), 1);
            // Compared in fully encoded form, since the default form would show the escaped
            // non-ASCII text as characters and no longer match the argument.
            QCOMPARE(route.callbacks.at(0).at(0).toUrl().toString(QUrl::FullyEncoded), received);
            QCOMPARE(route.activations.size(), 0);
        }
    }

    // The second start hands over the launcher's token with the URL (XDG_ACTIVATION_TOKEN
    // before DESKTOP_STARTUP_ID; one that cannot be carried is left out, the URL still goes),
    // and says whether a running sign-in took the URL: 0, or 3 with a line on stderr.
    void handOverAnswers_data()
    {
        QTest::addColumn<bool>("waiting");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<int>("exitCode");
        const QStringList url{callbackURL()};
        const QString startupId = QStringLiteral("DESKTOP_STARTUP_ID=gnome-shell-2041-host-TarvoIDDemo-3_TIME18311");
        // Both variables are set and the first one's token must win; the row after it has only the
        // startup id, which is then used.
        QTest::newRow("taken, Wayland token") << true << url << QStringList{QStringLiteral("XDG_ACTIVATION_TOKEN=wl-7f3a"), startupId}
                                              << QByteArray("wl-7f3a") << 0;
        QTest::newRow("taken, startup id") << true << url << QStringList{startupId}
                                           << QByteArray("gnome-shell-2041-host-TarvoIDDemo-3_TIME18311") << 0;
        QTest::newRow("taken, no token") << true << url << QStringList{} << QByteArray() << 0;
        // The token cannot be carried because of its space. It is dropped without failing the
        // start, so the URL arrives with an empty token and the exit code is still 0.
        QTest::newRow("token with a space left out") << true << url << QStringList{QStringLiteral("XDG_ACTIVATION_TOKEN=a b")}
                                                     << QByteArray() << 0;
        // The token arrives although nobody takes the URL: the route delivers first, and only the
        // answer to the second start differs.
        QTest::newRow("nobody waits") << false << url << QStringList{startupId}
                                      << QByteArray("gnome-shell-2041-host-TarvoIDDemo-3_TIME18311") << 3;
        // No sign-in waits here either, but a window request has no URL that could go unused, so
        // it ends with 0.
        QTest::newRow("window request") << false << QStringList{} << QStringList{QStringLiteral("XDG_ACTIVATION_TOKEN=wl-7f3a")}
                                        << QByteArray("wl-7f3a") << 0;
    }
    void handOverAnswers()
    {
        QFETCH(bool, waiting);
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(QByteArray, token);
        QFETCH(int, exitCode);
        ListeningRoute route(waiting);
        QVERIFY(route.listening);
        QList<QByteArray> tokens;
        // Reads the token inside the slot, because the route holds it only during the signal;
        // after the app has exited it would be empty.
        const auto noteToken = [&] { tokens << route.route.activationToken(); };
        connect(&route.route, &CallbackRoute::callbackReceived, this, noteToken);
        connect(&route.route, &CallbackRoute::activationRequested, this, noteToken);

        auto app = startApp(arguments, environment);
        QVERIFY(finished(*app));
        QCOMPARE(app->exitCode(), exitCode);
        const QByteArray stderrText = app->readAllStandardError();
        if (exitCode == 0)
            QCOMPARE(stderrText, QByteArray());
        else
            QVERIFY2(stderrText.endsWith(": the running app is not waiting for a sign-in or sign-out; the URL was not used\n"),
                     stderrText.constData());
        // A list with one entry, also where the expected token is empty: it checks that exactly
        // one signal came, besides what the token was.
        QCOMPARE(tokens, QList<QByteArray>{token});
        QCOMPARE(route.route.activationToken(), QByteArray()); // only while it is delivered
    }

    // A start of an earlier version (version 1) is still read, and answered at once.
    void firstVersionAccepted()
    {
        // No sign-in waits, and the client still gets the plain acknowledgement: the answer to
        // version 1 does not say whether the URL was used.
        ListeningRoute route(false);
        QVERIFY(route.listening);
        QLocalSocket client;
        client.connectToServer(CallbackRoute::socketPath(OIDCConfig::appIdentifier));
        QVERIFY(client.waitForConnected(1000));
        client.write(CallbackMessage::encode(callbackURL().toUtf8()));
        // Client and route share this thread, so the wait has to run the event loop for the route
        // to read the message and reply.
        QTRY_COMPARE(client.bytesAvailable(), qint64(1));
        QCOMPARE(client.read(1), QByteArray(1, CallbackMessage::acknowledgement));
        QTRY_COMPARE(route.callbacks.size(), 1);
        QCOMPARE(route.callbacks.at(0).at(0).toUrl().toString(), callbackURL());
    }

    // Anything but one callback URL: one usage line on stderr, status 2, nothing sent.
    void wrongArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")};
        // One empty argument is not the same as no argument, which would be a request for the
        // window.
        QTest::newRow("empty") << QStringList{QString()};
        QTest::newRow("https URL") << QStringList{QStringLiteral("https://localhost:18443/oauth/callback?code=1")};
        QTest::newRow("scheme only as text") << QStringList{OIDCConfig::appIdentifier};
        QTest::newRow("two callback URLs") << QStringList{callbackURL(), callbackURL()};
        QTest::newRow("Qt option") << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")};
        // Padded to 8193 characters, all ASCII and so 8193 bytes, one over the limit. The start of
        // the URL is valid, so only its length can be the reason for refusing it.
        QTest::newRow("longer than 8 KiB") << QStringList{(callbackURL() + QLatin1Char('&')).leftJustified(8193, QLatin1Char('a'))};
    }
    void wrongArguments()
    {
        QFETCH(QStringList, arguments);
        // The route listens here so that anything the app sent in spite of the bad arguments would
        // be seen.
        ListeningRoute route;
        QVERIFY(route.listening);

        auto app = startApp(arguments);
        QVERIFY(finished(*app));
        QCOMPARE(app->exitCode(), 2);
        const QByteArray stderrText = app->readAllStandardError();
        QVERIFY2(stderrText.endsWith('\n') && stderrText.count('\n') == 1, stderrText.constData());
        QCOMPARE(app->readAllStandardOutput(), QByteArray());
        // That nothing arrives cannot be waited for as a signal can, so the event loop runs a
        // little longer to let a late message show itself before the count is taken.
        QTest::qWait(50);
        QCOMPARE(route.callbacks.size() + route.activations.size(), 0);
    }

    // With no instance running, `TarvoIDDemo <callback URL>` starts the app (which drops the
    // URL) instead of exiting.
    void noInstanceStartsApp()
    {
        auto app = startApp({callbackURL()});
        // No route of the test is listening now, so the answer can only come from the app just
        // started, and it shows that the app has got as far as serving its socket.
        QVERIFY(instanceAnswers());
        QCOMPARE(app->state(), QProcess::Running);
        app->terminate();
        QVERIFY(finished(*app));
    }

    // The settings file is read only when it is a regular file (a link to one is that file)
    // that nobody but this user or root can change, in folders of the same kind; a missing one
    // is no file, and nothing there is ever waited on.
    void userFileKinds_data()
    {
        // `status` is what the second read in userFileKinds must report. Refusals are matched by
        // the end of the message because the folder paths in it are temporary and differ from run
        // to run.
        QTest::addColumn<FileKind>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason"); // how the error ends, after the path

        const int read = OwnFiles::ReadResult::read;
        const int refused = OwnFiles::ReadResult::refused;
        QTest::newRow("regular file") << FileKind::text << read << QString();
        QTest::newRow("link to a regular file") << FileKind::linkToText << read << QString();
        QTest::newRow("link to a file of root's") << FileKind::linkToRootsFile << read << QString();
        QTest::newRow("link to nothing")
            << FileKind::danglingLink << refused << QStringLiteral(": is a symbolic link to a file that does not exist");
        QTest::newRow("FIFO") << FileKind::fifo << refused << QStringLiteral(": is not a regular file but a FIFO");
        QTest::newRow("device") << FileKind::device << refused << QStringLiteral(": is not a regular file but a device");
        QTest::newRow("folder") << FileKind::folder << refused << QStringLiteral(": is not a regular file but a folder");
        QTest::newRow("writable by the group")
            << FileKind::groupWritable << refused << QStringLiteral(": can be written by other users (mode 0664)");
        QTest::newRow("writable by others")
            << FileKind::othersWritable << refused << QStringLiteral(": can be written by other users (mode 0646)");
        QTest::newRow("in a folder anyone can write")
            << FileKind::inWritableFolder << refused << QStringLiteral(" can be written by other users (mode 0777)");
        // The expected text names the folder "elsewhere", where the target lies, and not the
        // folder that holds the link.
        QTest::newRow("link into a folder anyone can write")
            << FileKind::linkIntoWritableFolder << refused
            << QStringLiteral("/elsewhere can be written by other users (mode 0777)");
        QTest::newRow("another user's file") << FileKind::anotherUsersFile << refused << QStringLiteral(": belongs to another user");
        QTest::newRow("in another user's folder")
            << FileKind::inAnotherUsersFolder << refused << QStringLiteral("/config belongs to another user");
    }

    void userFileKinds()
    {
        QFETCH(FileKind, kind);
        QFETCH(int, status);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral("config"));
        QVERIFY(QDir().mkpath(folder));
        // Sets the mode whatever the umask is, so that the folder gives no reason for a refusal
        // except in the rows that change it.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        const QString path = folder + QStringLiteral("/client.conf");

        // Read before anything stands at the path: a missing file has a status of its own and no
        // error text, unlike a link to nothing, which is refused.
        const OwnFiles::ReadResult missing = OwnFiles::readUserFile(path, 100);
        QCOMPARE(missing.status, OwnFiles::ReadResult::missing);
        QCOMPARE(missing.error, QString());

        // Failure is accepted only for the two kinds that need root, and only when the test does
        // not run as root; for any other kind it fails the test. QSKIP then skips just this row.
        if (!makeFileKind(path, kind, QByteArrayLiteral("issuer = https://id.example\n"))) {
            QVERIFY((kind == FileKind::anotherUsersFile || kind == FileKind::inAnotherUsersFolder) && ::geteuid() != 0);
            QSKIP("Only root can give a file to another user");
        }
        // Declared after `dir`, so it runs first when the function ends: the folder has its usual
        // mode again before the temporary tree is removed.
        const auto restore = qScopeGuard([&folder] { ::chmod(QFile::encodeName(folder).constData(), 0755); });
        // In the FIFO row this call must return although the pipe has no writer; a read that
        // waited would hang the test here.
        const OwnFiles::ReadResult result = OwnFiles::readUserFile(path, 100);
        QCOMPARE(int(result.status), status);
        if (status == OwnFiles::ReadResult::read) {
            QCOMPARE(result.error, QString());
            // The content of root's file belongs to the system and is not known to the test, so
            // only the status and the empty error are checked for it.
            if (kind != FileKind::linkToRootsFile)
                QCOMPARE(result.text, QByteArrayLiteral("issuer = https://id.example\n"));
        } else {
            // The message starts with the path that was asked for, also when the cause lies with a
            // link's target or a folder. A refused file must not hand over any of its text.
            QVERIFY2(result.error.startsWith(path + QStringLiteral(": ")) && result.error.endsWith(reason), qPrintable(result.error));
            QCOMPARE(result.text, QByteArray());
        }
    }

    // At most the bytes asked for and one more are read: a longer file is told apart.
    void userFileIsReadUpToItsBound()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("client.conf"));
        QVERIFY(makeFileKind(path, FileKind::text, QByteArray(300, 'x')));
        QCOMPARE(OwnFiles::readUserFile(path, 1000).text, QByteArray(300, 'x'));
        // The file has 300 bytes and the bound is 100, so 101 come back. That one extra byte tells
        // the caller that the file is too long; a file of exactly 100 bytes would return 100.
        QCOMPARE(OwnFiles::readUserFile(path, 100).text, QByteArray(101, 'x'));
    }

    // A client.conf the app cannot use stops a start that would become the app: one line on
    // stderr naming the file, the key and the rule, status 2, before any socket is touched.
    // The hand-over of a callback URL does not read it.
    void badClientConf_data()
    {
        QTest::addColumn<FileKind>("kind");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::newRow("issuer with a query")
            << FileKind::text << QByteArray("# a typo\nissuer = https://localhost:24593/api/oidc?realm=demo\n")
            << QStringLiteral(":2: issuer must be an https URL")
            << QStringLiteral("(got \"https://localhost:24593/api/oidc?realm=demo\")\n");
        QTest::newRow("scopes without openid")
            << FileKind::text << QByteArray("client_id = 8f3c2a71-client\nscopes = profile email\n")
            << QStringLiteral(":2: scopes must include openid") << QStringLiteral("(got \"profile email\")\n");
        QTest::newRow("a fixed port without the loopback route")
            << FileKind::text << QByteArray("loopback_port = 8765\n")
            << QStringLiteral(":1: loopback_port is only allowed with redirect = loopback")
            << QStringLiteral("redirect = loopback\n");
        // A file of the wrong kind, or one that others can change, is refused as a bad setting:
        // a FIFO is not waited on, and a link to nothing is no missing file.
        const QByteArray good = "issuer = https://localhost:24593/api/oidc\n";
        // From here on the text would be a valid setting, so only what stands at the path can stop
        // the app. For the FIFO and the dangling link makeFileKind does not write the text at all.
        QTest::newRow("a FIFO") << FileKind::fifo << good << QStringLiteral(": is not a regular file but a FIFO")
                                << QStringLiteral("FIFO\n");
        QTest::newRow("a link to nothing")
            << FileKind::danglingLink << good << QStringLiteral(": is a symbolic link to a file that does not exist")
            << QStringLiteral("exist\n");
        QTest::newRow("writable by the group")
            << FileKind::groupWritable << good << QStringLiteral(": can be written by other users (mode 0664)")
            << QStringLiteral("0664)\n");
        // The folder's path follows `start` and is not known when the table is built, so the two
        // columns match the text on either side of it.
        QTest::newRow("in a folder anyone can write")
            << FileKind::inWritableFolder << good << QStringLiteral(": its folder ")
            << QStringLiteral(" can be written by other users (mode 0777)\n");
    }

    void badClientConf()
    {
        QFETCH(FileKind, kind);
        QFETCH(QByteArray, text);
        QFETCH(QString, start);
        QFETCH(QString, end);
        const QString path = ProviderSettings::userFilePath(OIDCConfig::appIdentifier);
        // The test writes and later deletes the file at this path, so it first checks that the
        // path begins with the test's own home folder.
        QVERIFY(path.startsWith(qEnvironmentVariable("TARVOID_TEST_HOME")));
        const QString folder = QFileInfo(path).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        // Set up before the file is made, so it also cleans up when a later check fails. A bad
        // file left behind would stop the app with status 2 in every later test that starts it.
        const auto removeFile = qScopeGuard([&path, &folder] {
            QFile::remove(path);
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        });
        QVERIFY(makeFileKind(path, kind, text));

        // No instance runs (an earlier test may have left its socket): the app would start, so
        // it stops here.
        QFile::remove(CallbackRoute::socketPath(OIDCConfig::appIdentifier));
        // With no instance to take the URL, a start with a callback URL would become the app too,
        // so both starts have to read the file and stop.
        for (const QStringList &arguments : {QStringList{}, QStringList{callbackURL()}}) {
            auto app = startApp(arguments);
            QVERIFY(finished(*app));
            QCOMPARE(app->exitCode(), 2);
            const QString stderrText = QString::fromUtf8(app->readAllStandardError());
            QVERIFY2(stderrText.startsWith(path + start) && stderrText.endsWith(end)
                         && stderrText.count(QLatin1Char('\n')) == 1,
                     qPrintable(stderrText));
            QCOMPARE(app->readAllStandardOutput(), QByteArray());
            // The socket file was removed before the loop, so its absence now shows that neither
            // start created one before it stopped.
            QVERIFY(!QFileInfo::exists(CallbackRoute::socketPath(OIDCConfig::appIdentifier)));
        }

        // An instance runs: a plain start still stops without asking it for its window, and
        // the browser's callback still reaches it.
        ListeningRoute route;
        QVERIFY(route.listening);
        auto plain = startApp({});
        QVERIFY(finished(*plain));
        QCOMPARE(plain->exitCode(), 2);
        auto handOver = startApp({callbackURL()});
        QVERIFY(finished(*handOver));
        QCOMPARE(handOver->exitCode(), 0);
        QCOMPARE(handOver->readAllStandardError(), QByteArray());
        // One URL and, below, no window request: the counts cover both starts, so they also show
        // that the plain one sent nothing before it stopped.
        QTRY_COMPARE(route.callbacks.size(), 1);
        QCOMPARE(route.activations.size(), 0);
    }

    // An instance killed without a chance to clean up leaves its socket and lock file; the
    // next start takes over.
    void staleSocketRecovers()
    {
        auto app = startApp({});
        QVERIFY(instanceAnswers());
        // On Unix this is SIGKILL, which the app cannot handle, so none of its own cleanup runs;
        // terminate() would give it the chance.
        app->kill();
        QVERIFY(finished(*app));
        const QString path = CallbackRoute::socketPath(OIDCConfig::appIdentifier);
        // Checks the premise of the test: the socket file really is left over. The send after it
        // must then report that no instance is there, instead of taking the file as a sign of one.
        QVERIFY(S_ISSOCK(modeOf(path)));
        QCOMPARE(CallbackRoute::send(OIDCConfig::appIdentifier, {}, 1000), CallbackRoute::SendResult::noInstance);

        ListeningRoute route;
        QVERIFY(route.listening);
        auto second = startApp({callbackURL()});
        QVERIFY(finished(*second));
        QCOMPARE(second->exitCode(), 0);
        QTRY_COMPARE(route.callbacks.size(), 1);
    }

    // Several starts at once: one instance stays, the others hand over and exit 0.
    void simultaneousStarts()
    {
        std::vector<std::unique_ptr<QProcess>> apps;
        // The starts are not waited for, so the four processes overlap and compete to become the
        // instance.
        for (int i = 0; i < 4; ++i)
            apps.push_back(startApp({}));
        QVERIFY(instanceAnswers());
        QDeadlineTimer deadline(15000);
        int running = 0;
        // Counts afresh in each round until at most one process is left or the time is up. The
        // wait runs the event loop, without which the QProcess states would not change. Should all
        // of them have exited, the comparison after the loop fails.
        do {
            QTest::qWait(100);
            running = 0;
            for (auto &app : apps)
                running += app->state() != QProcess::NotRunning;
        } while (running > 1 && !deadline.hasExpired());
        QCOMPARE(running, 1);
        for (auto &app : apps) {
            if (app->state() != QProcess::NotRunning) {
                app->terminate();
                QVERIFY(finished(*app));
            } else {
                // A crash would also have lowered the count, so each process that ended is checked
                // for a normal exit with code 0.
                QCOMPARE(app->exitStatus(), QProcess::NormalExit);
                QCOMPARE(app->exitCode(), 0);
            }
        }
        // A second route in the same process, while the first listens, is another instance.
        CallbackRoute first(OIDCConfig::appIdentifier), second(OIDCConfig::appIdentifier);
        // The surviving app has been ended by now, so the first route can take the socket. The
        // second is refused although it lives in the same process, so instances cannot be told
        // apart by process alone.
        QCOMPARE(first.listen(), CallbackRoute::ListenResult::listening);
        QCOMPARE(second.listen(), CallbackRoute::ListenResult::anotherInstance);
    }

    // Bytes that are not a message close their connection without an answer; a stalled
    // client is dropped; the route goes on serving.
    void garbageIsIgnored()
    {
        ListeningRoute route;
        QVERIFY(route.listening);

        // Four ways to be wrong: other magic, a length far over the limit with part of a body, a
        // correct length whose bytes are not UTF-8, and a long run of zero bytes that fails at the
        // first one.
        const QList<QByteArray> garbage = {
            QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
            header(100000) + QByteArray(20000, 'a'),
            header(5) + QByteArray("\xff\xff\xff\xff\xff"),
            QByteArray(40000, '\0'),
        };
        // All connections are held open together, so the route has to deal with them side by side.
        // Sockets cannot be copied, hence the pointers.
        std::vector<std::unique_ptr<QLocalSocket>> clients;
        for (const QByteArray &bytes : garbage) {
            auto client = std::make_unique<QLocalSocket>();
            client->connectToServer(CallbackRoute::socketPath(OIDCConfig::appIdentifier));
            QVERIFY(client->waitForConnected(1000));
            client->write(bytes);
            clients.push_back(std::move(client));
        }
        auto stalled = std::make_unique<QLocalSocket>();
        stalled->connectToServer(CallbackRoute::socketPath(OIDCConfig::appIdentifier));
        QVERIFY(stalled->waitForConnected(1000));
        // The magic and two of the four length bytes are a valid beginning, so the parser keeps
        // asking for more and nothing in the bytes gives a reason to close the connection.
        stalled->write(header(50).left(6));

        for (auto &client : clients) {
            // The route has to close the connection, since the client never does. The empty read
            // after it shows that no acknowledgement was sent first.
            QTRY_COMPARE(client->state(), QLocalSocket::UnconnectedState);
            QCOMPARE(client->readAll(), QByteArray());
        }
        // This drop depends on the route's own time limit and not on the bytes sent, so the wait
        // is longer than the five seconds QTRY_COMPARE allows by default.
        QTRY_COMPARE_WITH_TIMEOUT(stalled->state(), QLocalSocket::UnconnectedState, 8000);
        QCOMPARE(route.callbacks.size() + route.activations.size(), 0);

        // Still serving.
        QLocalSocket client;
        // A new connection after all the bad ones, with a valid version 1 message: both the answer
        // and the signal must come as usual.
        client.connectToServer(CallbackRoute::socketPath(OIDCConfig::appIdentifier));
        QVERIFY(client.waitForConnected(1000));
        client.write(CallbackMessage::encode(callbackURL().toUtf8()));
        QTRY_COMPARE(client.bytesAvailable(), qint64(1));
        QCOMPARE(client.read(1), QByteArray(1, CallbackMessage::acknowledgement));
        QTRY_COMPARE(route.callbacks.size(), 1);
    }
};

// Creates the application object whose event loop the sockets, processes and spies depend on, then
// runs the slots. The moc include after it is needed because the class with Q_OBJECT is defined in
// a source file and not in a header.
QTEST_MAIN(TestCallbackRoute)
#include "tst_callbackroute.moc"
