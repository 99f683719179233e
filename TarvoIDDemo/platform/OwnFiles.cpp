// SPDX-License-Identifier: MIT
#include "OwnFiles.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString modeText(mode_t mode)
{
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

/// Who besides this user may have a hand in a file or folder.
enum class Keep {
    /// Nobody: this user's own, no access at all for group or others.
    private_,
    /// Nobody may change it: this user's or root's, not writable by group or others.
    unchanged,
};

/// Why what `info` describes fails `keep`, worded to follow its name; empty when it does not.
QString ownershipProblem(const struct stat &info, Keep keep)
{
    const uid_t self = ::geteuid();
    if (info.st_uid != self && (keep == Keep::private_ || info.st_uid != 0))
        return QStringLiteral("belongs to another user");
    const mode_t others = keep == Keep::private_ ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
    if (info.st_mode & others) {
        return (keep == Keep::private_ ? QStringLiteral("is open to other users (mode %1)")
                                       : QStringLiteral("can be written by other users (mode %1)"))
            .arg(modeText(info.st_mode));
    }
    return {};
}

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("no regular file");
}

/// Why the folder `folder`, which holds the file, lets someone else change what is read.
QString folderProblem(const QString &folder)
{
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0)
        return QStringLiteral("cannot stat its folder %1: %2").arg(folder, systemText());
    const QString problem = ownershipProblem(info, Keep::unchanged);
    return problem.isEmpty() ? QString() : QStringLiteral("its folder %1 %2").arg(folder, problem);
}

/// Closes a descriptor on every way out.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

namespace OwnFiles {

QString privateFolderProblem(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("cannot stat %1: %2").arg(path, systemText());
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a folder").arg(path);
    const QString problem = ownershipProblem(info, Keep::private_);
    return problem.isEmpty() ? QString() : path + QLatin1Char(' ') + problem;
}

ReadResult readUserFile(const QString &path, qint64 maxBytes)
{
    const auto refused = [&path](const QString &reason) {
        return ReadResult{ReadResult::refused, {}, path + QStringLiteral(": ") + reason};
    };
    const QByteArray encoded = QFile::encodeName(path);

    // What the path names, through any link, judged before it is opened: opening a FIFO
    // would wait for a writer, and opening a device may do something.
    struct stat info {};
    if (::stat(encoded.constData(), &info) != 0) {
        if (errno != ENOENT)
            return refused(QStringLiteral("cannot be read: ") + systemText());
        struct stat link {};
        if (::lstat(encoded.constData(), &link) == 0)
            return refused(QStringLiteral("is a symbolic link to a file that does not exist"));
        return {};
    }
    if (!S_ISREG(info.st_mode))
        return refused(QStringLiteral("is not a regular file but %1").arg(kindOf(info.st_mode)));

    // Without blocking, so that what was put there since is found out by fstat(), not waited for.
    const Descriptor fd(::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return refused(QStringLiteral("cannot be read: ") + systemText());
    if (::fstat(fd.get(), &info) != 0)
        return refused(QStringLiteral("cannot be read: ") + systemText());
    if (!S_ISREG(info.st_mode))
        return refused(QStringLiteral("is not a regular file but %1").arg(kindOf(info.st_mode)));
    if (const QString problem = ownershipProblem(info, Keep::unchanged); !problem.isEmpty())
        return refused(problem);

    // Whoever can write the folder can put another file in its place: the folder of the path
    // as given, and the folder of the file a link leads to.
    const QString given = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    const QString target = QFileInfo(QFileInfo(path).canonicalFilePath()).absolutePath();
    for (const QString &folder : {given, target}) {
        if (folder.isEmpty())
            return refused(QStringLiteral("its folder cannot be found"));
        if (const QString problem = folderProblem(folder); !problem.isEmpty())
            return refused(problem);
    }

    ReadResult result{ReadResult::read, {}, {}};
    result.text.resize(maxBytes + 1);
    qint64 filled = 0;
    while (filled < result.text.size()) {
        const ssize_t got = ::read(fd.get(), result.text.data() + filled, size_t(result.text.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return refused(QStringLiteral("cannot be read: ") + systemText());
        if (got == 0)
            break;
        filled += got;
    }
    result.text.truncate(filled);
    return result;
}

} // namespace OwnFiles
