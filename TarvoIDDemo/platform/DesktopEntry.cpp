// SPDX-License-Identifier: MIT
#include "DesktopEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

/// The template that CMake also installs from (platform/desktop/app.desktop.in).
QString entryTemplate()
{
    QFile file(QStringLiteral(":/tarvoid/platform/desktop/app.desktop.in"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

/// The escapes of a desktop entry's string values: backslash, newline, tab, carriage return.
QString escapeValue(QString value)
{
    // Backslashes go first: the later replacements add backslashes of their own, which this one
    // would double. A newline has to end as one backslash and an n, not two.
    value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    value.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    value.replace(QLatin1Char('\t'), QStringLiteral("\\t"));
    value.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    return value;
}

/// Runs a desktop tool when it is installed, briefly and without output.
void runTool(const QString &name, const QStringList &arguments)
{
    const QString program = QStandardPaths::findExecutable(name);
    if (program.isEmpty())
        return;
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    // Blocks the calling thread for at most five seconds, then kills the tool. The second wait
    // gives a killed tool a moment to exit and returns at once after a normal finish. The exit
    // code is not looked at.
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(1000);
}

} // namespace

namespace DesktopEntry {

QString fileName(const QString &appIdentifier)
{
    return appIdentifier + QStringLiteral(".desktop");
}

QString quoteExecArgument(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument is quoted too, since without quotes nothing would stand for it in the
    // line.
    bool needsQuotes = argument.isEmpty();
    for (QChar c : argument)
        needsQuotes = needsQuotes || reserved.contains(c);

    QString quoted;
    for (QChar c : argument) {
        // These four characters are all in the reserved list, so an argument that holds one is
        // quoted, and the backslash falls inside the quotes.
        if (needsQuotes && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')))
            quoted += QLatin1Char('\\');
        // A single percent sign would start a field code such as %u. It is doubled with or without
        // quotes.
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    if (needsQuotes)
        quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // The quoting rule applies to the value after its string escapes are undone.
    return escapeValue(quoted);
}

QString text(const QString &appIdentifier, const QString &executable, const QString &icon)
{
    QString entry = entryTemplate();
    entry.replace(QStringLiteral("@TARVOID_DESKTOP_EXEC@"), quoteExecArgument(executable));
    entry.replace(QStringLiteral("@TARVOID_DESKTOP_ICON@"), escapeValue(icon));
    entry.replace(QStringLiteral("@TARVOID_APP_IDENTIFIER@"), appIdentifier);
    return entry;
}

Result registerUserEntry(const QString &appIdentifier, const QString &executable, const QString &icon)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return Result::failed;
    const QString path = folder + QLatin1Char('/') + fileName(appIdentifier);
    const QByteArray wanted = text(appIdentifier, executable, icon).toUtf8();

    QFile current(path);
    // A missing or unreadable entry counts as different and is written anew. On a match the tools
    // below are not run either.
    if (current.open(QIODevice::ReadOnly) && current.readAll() == wanted)
        return Result::unchanged;
    current.close();

    QSaveFile file(path);
    // QSaveFile writes to a temporary file that replaces the entry only on commit, so a failed
    // write leaves the old entry whole.
    if (!file.open(QIODevice::WriteOnly) || file.write(wanted) != wanted.size() || !file.commit())
        return Result::failed;

    // Both tools need the entry in place, so they run after the commit. Their failure or absence
    // does not change the result.
    runTool(QStringLiteral("update-desktop-database"), {folder});
    runTool(QStringLiteral("xdg-mime"), {QStringLiteral("default"), fileName(appIdentifier),
                                         QStringLiteral("x-scheme-handler/") + appIdentifier});
    return Result::written;
}

} // namespace DesktopEntry
