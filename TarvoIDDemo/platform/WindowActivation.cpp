// SPDX-License-Identifier: MIT
#include "WindowActivation.h"

#include "CallbackMessage.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QScreen>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace WindowActivation {

namespace {

bool onPlatform(const char *name)
{
    return QGuiApplication::platformName() == QLatin1String(name);
}

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply
        = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

/// Qt's xcb connection takes its time for the next requests from here ("setapptime" of the
/// platform's native interface); it only ever moves it forward.
void setX11Time(QWindow *window, unsigned long timestamp)
{
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!native || !screen || !timestamp)
        return;
    using SetAppTime = void (*)(QScreen *, xcb_timestamp_t);
    // The native interface hands out every function under one pointer type; this one is
    // void(QScreen *, xcb_timestamp_t).
    const auto resource = native->nativeResourceFunctionForScreen("setapptime");
    if (!resource)
        return;
    SetAppTime function = nullptr;
    static_assert(sizeof(function) == sizeof(resource));
    std::memcpy(&function, &resource, sizeof(function));
    function(screen, xcb_timestamp_t(timestamp));
}

} // namespace

QByteArray launcherToken()
{
    for (const char *name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty())
            return CallbackMessage::isActivationToken(value) ? value : QByteArray();
    }
    return {};
}

unsigned long startupTimestamp(QByteArrayView startupId)
{
    const qsizetype at = startupId.lastIndexOf(QByteArrayView("_TIME"));
    if (at < 0)
        return 0;
    bool ok = false;
    const qulonglong timestamp = startupId.sliced(at + 5).toULongLong(&ok);
    return ok && timestamp <= 0xffffffffu ? (unsigned long)timestamp : 0;
}

void activate(QWindow *window, QByteArrayView token)
{
    if (!window)
        return;
    if (window->windowStates() & Qt::WindowMinimized)
        window->showNormal();
    else
        window->show();
    window->raise();
    const bool wayland = onPlatform("wayland");
    if (!token.isEmpty()) {
        if (wayland)
            qputenv("XDG_ACTIVATION_TOKEN", token.toByteArray());
        else if (onPlatform("xcb"))
            setX11Time(window, startupTimestamp(token));
    }
    window->requestActivate();
    // A token is good for one activation: it does not stay in the environment, where the
    // next activation, or a program the app starts, would find it.
    if (wayland && !token.isEmpty())
        qunsetenv("XDG_ACTIVATION_TOKEN");
}

void completeStartup(QByteArrayView startupId)
{
    if (startupId.isEmpty() || !onPlatform("xcb"))
        return;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
    if (!screen)
        return;

    // The message, its NUL included, in pieces of 20 bytes: the first of type
    // _NET_STARTUP_INFO_BEGIN, the others _NET_STARTUP_INFO, sent to the root window from a
    // window of the sender's own. The id needs no quotes: it has no spaces.
    QByteArray message = QByteArrayLiteral("remove: ID=");
    for (const char c : startupId) {
        if (c == '"' || c == '\\')
            message.append('\\');
        message.append(c);
    }
    message.append('\0');
    const xcb_atom_t begin = internAtom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = internAtom(connection, "_NET_STARTUP_INFO");
    const xcb_window_t sender = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, sender, screen->root, -100, -100, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    for (qsizetype offset = 0; offset < message.size(); offset += 20) {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = sender;
        event.type = offset == 0 ? begin : more;
        std::memcpy(event.data.data8, message.constData() + offset, size_t(qMin<qsizetype>(20, message.size() - offset)));
        xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char *>(&event));
    }
    xcb_destroy_window(connection, sender);
    xcb_flush(connection);
}

} // namespace WindowActivation
