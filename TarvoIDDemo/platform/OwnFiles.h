// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

/// The file system checks for what only this user may control: the callback route's socket
/// folder, and the settings file read at start. POSIX (owner and mode as lstat() and fstat()
/// give them); a port to another system replaces this file.
namespace OwnFiles {

/// Why `path` is no private folder of this user: not a folder (a link is none either), another
/// user's, or open to group or others in any way. Empty when it is one.
QString privateFolderProblem(const QString &path);

struct ReadResult {
    enum Status {
        /// Nothing is there (and no link either).
        missing,
        /// `text` holds the file's first bytes.
        read,
        /// `error` says why the file is not used.
        refused,
    };
    Status status = missing;
    QByteArray text;
    /// "<path>: <reason>", one line.
    QString error;
};

/// Reads at most `maxBytes` + 1 bytes of a file that only this user controls: a regular file
/// (a symbolic link to one counts as that file), owned by this user or root and not writable
/// by group or others, in a folder (the link's, and the file's own) that is the same. Anything
/// else is refused, a dangling link, a FIFO, a device and a folder included; nothing is ever
/// waited for, since the file is opened without blocking and judged by what it turned out to
/// be (fstat) before a byte is read.
ReadResult readUserFile(const QString &path, qint64 maxBytes);

} // namespace OwnFiles
