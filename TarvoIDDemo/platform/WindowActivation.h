// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayView>

class QWindow;

/// Bringing the app's window to the front for a launcher that started a second instance, on
/// the desktop's own terms. A window system lets an app take the focus only on the strength of
/// what the launcher (the browser that opened the app's URL) was given for it: under Wayland an
/// xdg-activation token, under X11 a startup notification id whose "_TIME<n>" suffix is the
/// time of the person's action. The second start finds it in its environment and hands it over
/// with the URL (CallbackMessage version 2); the running instance acts on it here.
namespace WindowActivation {

/// The launcher's token in this process's environment: XDG_ACTIVATION_TOKEN, else
/// DESKTOP_STARTUP_ID (GLib before 2.75.1 passes a Wayland token in the latter too). Empty
/// when neither is set or the value cannot be carried (CallbackMessage::isActivationToken).
QByteArray launcherToken();

/// The X11 timestamp of a startup notification id ("..._TIME<n>"), or 0 when it has none.
unsigned long startupTimestamp(QByteArrayView startupId);

/// Shows `window` (restoring it when minimised), raises it and asks for the focus with
/// `token`: under Wayland as XDG_ACTIVATION_TOKEN, set in this process's environment right
/// before QWindow::requestActivate() (which Qt reads there) and taken out again after; under
/// X11 as the time of the request, so that the window manager's focus stealing prevention
/// weighs it as the person's action in the launcher. Without a token it asks all the same.
void activate(QWindow *window, QByteArrayView token);

/// Under X11, ends the launcher's startup sequence `startupId` (the freedesktop.org
/// startup notification "remove" message), so that its busy cursor goes. Nothing elsewhere.
void completeStartup(QByteArrayView startupId);

} // namespace WindowActivation
