// SPDX-License-Identifier: MIT
// Helpers of the secret store tests: the test keyring's tools, and looks at what the store left
// in files and on stderr. For tests run by `isolated` (TARVOID_TEST_HOME is its folder).
#pragma once

#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace SecretStoreTesting {

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

/// Runs a program to its end (10 s at most) with the test's environment minus `unset`.
inline ProcessResult run(const QString &program, const QStringList &arguments, const QByteArray &input = {},
                         const QStringList &unset = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : unset)
        environment.remove(name);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

/// secret-tool, as a user would run it (libsecret's own choice of backend left alone).
inline ProcessResult secretTool(const QStringList &arguments, const QByteArray &input = {})
{
    return run(QStringLiteral("secret-tool"), arguments, input, {QStringLiteral("SECRET_BACKEND")});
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

/// tests/support/keyring-control: lock, unlock or pid.
inline ProcessResult keyringControl(const QString &command)
{
    return run(QStringLiteral(TARVOID_TEST_SUPPORT_DIR "/keyring-control"), {command});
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
