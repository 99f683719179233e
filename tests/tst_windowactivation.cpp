// SPDX-License-Identifier: MIT
// Under X11 (a private Xvfb, no window manager): a hand-over with the launcher's startup id ends
// the launcher's startup sequence (the "remove" message of the startup notification protocol,
// as the launcher's side reads it from the root window), and activating the window with that id
// gives the window the id's time as its user time, which a window manager's focus stealing
// prevention weighs.
#include "CallbackMessage.h"
#include "CallbackRoute.h"
#include "OIDCConfig.h"
#include "WindowActivation.h"

#include <QGuiApplication>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

/// A connection of its own to the display that reads the startup notification messages sent
/// to the root window, as a launcher does.
class StartupListener
{
public:
    StartupListener()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        m_begin = atom(m_connection, "_NET_STARTUP_INFO_BEGIN");
        m_more = atom(m_connection, "_NET_STARTUP_INFO");
        xcb_flush(m_connection);
    }
    ~StartupListener() { xcb_disconnect(m_connection); }

    /// The messages read so far, each without its NUL.
    QList<QByteArray> messages()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                if (message->format == 8 && (message->type == m_begin || message->type == m_more)) {
                    if (message->type == m_begin)
                        m_partial.clear();
                    const char *bytes = reinterpret_cast<const char *>(message->data.data8);
                    const qsizetype end = QByteArrayView(bytes, 20).indexOf('\0');
                    m_partial.append(bytes, end < 0 ? 20 : end);
                    if (end >= 0)
                        m_messages << std::exchange(m_partial, {});
                }
            }
            std::free(event);
        }
        return m_messages;
    }

private:
    xcb_connection_t *m_connection;
    xcb_window_t m_root = 0;
    xcb_atom_t m_begin = 0;
    xcb_atom_t m_more = 0;
    QByteArray m_partial;
    QList<QByteArray> m_messages;
};

/// The window's _NET_WM_USER_TIME, or 0.
quint32 userTime(QWindow &window)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11->connection();
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, xcb_window_t(window.winId()),
                                                              atom(connection, "_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    if (!reply || xcb_get_property_value_length(reply.get()) != 4)
        return 0;
    return *static_cast<const quint32 *>(xcb_get_property_value(reply.get()));
}

} // namespace

class TestWindowActivation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); }

    // The id the second start handed over ends the launcher's sequence, whether or not a
    // sign-in took the URL; one longer than a message piece arrives whole, its quote escaped.
    void handOverEndsStartup_data()
    {
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QByteArray>("startupId");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("taken") << true << QByteArray("firefox-4711-host-TarvoIDDemo-0_TIME18311")
                               << QByteArray("remove: ID=firefox-4711-host-TarvoIDDemo-0_TIME18311");
        QTest::newRow("nobody waits") << false << QByteArray("id\"with-quote_TIME5") << QByteArray("remove: ID=id\\\"with-quote_TIME5");
    }
    void handOverEndsStartup()
    {
        QFETCH(bool, taken);
        QFETCH(QByteArray, startupId);
        QFETCH(QByteArray, message);
        StartupListener launcher;
        CallbackRoute route(OIDCConfig::appIdentifier);
        QCOMPARE(route.listen(), CallbackRoute::ListenResult::listening);
        if (taken)
            connect(&route, &CallbackRoute::callbackReceived, &route, [&route] { route.markCallbackTaken(); });
        QLocalSocket client;
        client.connectToServer(CallbackRoute::socketPath(OIDCConfig::appIdentifier));
        QVERIFY(client.waitForConnected(1000));
        client.write(CallbackMessage::encodeHandOver((OIDCConfig::redirectURI + QStringLiteral("?code=a")).toUtf8(), startupId));
        QTRY_COMPARE(client.bytesAvailable(), qint64(1));
        QCOMPARE(client.read(1), QByteArray(1, taken ? CallbackMessage::acknowledgement : CallbackMessage::notTaken));
        QTRY_COMPARE(launcher.messages(), QList<QByteArray>{message});
    }

    // Without a token the activation carries the time of the app's last event; with the
    // launcher's startup id, that id's time (the person's action in the launcher, later).
    void activationCarriesTheLaunchersTime()
    {
        QWindow window;
        window.resize(200, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        WindowActivation::activate(&window, {});
        QTRY_VERIFY(userTime(window) > 0);
        const quint32 own = userTime(window);
        const quint32 launcherTime = own + 600000;
        WindowActivation::activate(&window, QByteArray("launcher-1-host-TarvoIDDemo-0_TIME") + QByteArray::number(launcherTime));
        QTRY_COMPARE(userTime(window), launcherTime);
    }

    // A minimised window is shown normally again.
    void minimisedWindowIsRestored()
    {
        QWindow window;
        window.resize(200, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.showMinimized();
        QVERIFY(window.windowStates() & Qt::WindowMinimized);
        WindowActivation::activate(&window, QByteArray("launcher-1-host-TarvoIDDemo-0_TIME1"));
        QCOMPARE(window.windowStates(), Qt::WindowStates(Qt::WindowNoState));
        QVERIFY(window.isVisible());
    }
};

QTEST_MAIN(TestWindowActivation)
#include "tst_windowactivation.moc"
