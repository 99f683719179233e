// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

/// The desktop entry that gives the app's URL scheme (its app identifier) to this
/// app: `<app identifier>.desktop`, `MimeType=x-scheme-handler/<app identifier>;`, and an
/// `Exec` that passes the URL as the one argument. `cmake --install` installs it with the
/// executable; a build run from its build tree registers a user-level copy that points at
/// itself, so that the browser's redirect reaches it without installing.
namespace DesktopEntry {

/// appIdentifier + ".desktop"
QString fileName(const QString &appIdentifier);

/// The entry for `executable` with the icon `icon` (an icon name or an absolute path).
QString text(const QString &appIdentifier, const QString &executable, const QString &icon);

/// Quotes one argument of an Exec line as the Desktop Entry rules ask: in double quotes
/// when it holds a reserved character, with `"`, `` ` ``, `$` and `\` escaped, `%` doubled,
/// and the backslashes escaped once more for the string value the line is. (GLib's
/// launcher does not find a program whose path holds a `%`, quoted or not.)
QString quoteExecArgument(const QString &argument);

enum class Result {
    /// The user's entry already points at this executable: nothing was done.
    unchanged,
    /// The entry was written and made the scheme's default handler.
    written,
    failed,
};

/// Writes $XDG_DATA_HOME/applications/<fileName(appIdentifier)> for `executable` unless it already has
/// exactly that text; then makes it the default handler of the scheme (`xdg-mime default`)
/// and updates the folder's cache (`update-desktop-database`), each when installed.
Result registerUserEntry(const QString &appIdentifier, const QString &executable, const QString &icon);

} // namespace DesktopEntry
