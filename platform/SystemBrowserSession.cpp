// SPDX-License-Identifier: MIT
#include "SystemBrowserSession.h"

#include "CallbackRoute.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QList>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickWindow>
#include <QThread>

namespace {

SystemBrowserSession::URLOpener &urlOpener()
{
    static SystemBrowserSession::URLOpener opener;
    return opener;
}

bool openInBrowser(const QUrl &url)
{
    const auto &opener = urlOpener();
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

/// Running sessions, oldest first. Main thread only.
QList<SystemBrowserSession *> &runningSessions()
{
    static QList<SystemBrowserSession *> sessions;
    return sessions;
}

/// The engine the anchor's own QML runs in: a QQuickView's, or the engine that made a
/// window declared in QML. Null for a window made in C++ without QML.
QQmlEngine *anchorEngine(QWindow *anchor)
{
    if (auto *view = qobject_cast<QQuickView *>(anchor))
        return view->engine();
    return qmlEngine(anchor);
}

/// An engine of the sheets' own, for anchors without one, so that the layer does not
/// depend on how the app loads its screen. It goes, with the sheets it made, while the
/// application object still exists: a window cannot be destroyed after it.
QQmlEngine *fallbackEngine()
{
    static QPointer<QQmlEngine> engine;
    if (!engine) {
        engine = new QQmlEngine(QCoreApplication::instance());
        qAddPostRoutine([] { delete engine.data(); });
    }
    return engine;
}

const QString sheetComponentName = QStringLiteral("tarvoid.webAuthSheet");

/// The sheet's component in `engine`, compiled the first time and kept as the engine's
/// child. An engine that already runs the app's screen has the Qt Quick modules loaded, so
/// the sheet costs it only its own file; a new engine would load them all again.
QQmlComponent *sheetComponent(QQmlEngine *engine)
{
    auto *component = engine->findChild<QQmlComponent *>(sheetComponentName, Qt::FindDirectChildrenOnly);
    if (!component) {
        component = new QQmlComponent(engine, QUrl(QStringLiteral("qrc:/tarvoid/platform/WebAuthSheet.qml")),
                                      QQmlComponent::PreferSynchronous, engine);
        component->setObjectName(sheetComponentName);
        if (component->isError())
            qWarning("%s", qPrintable(component->errorString()));
    }
    return component;
}

/// One sheet kept hidden after its session ended, for the next session: a new window costs
/// the main thread its native window, graphics context and first frames (tens of ms with a
/// software renderer), while showing a hidden one again only draws a frame.
QPointer<QQuickWindow> &spareSheet()
{
    static QPointer<QQuickWindow> sheet;
    return sheet;
}

QQuickWindow *makeSheet(QQmlEngine *engine)
{
    if (QQuickWindow *spare = spareSheet(); spare && qmlEngine(spare) == engine) {
        spareSheet() = nullptr;
        return spare;
    }
    QQmlComponent *component = sheetComponent(engine);
    if (!component->isReady())
        return nullptr;
    QObject *object = component->create();
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        delete object;
        return nullptr;
    }
    // The sheet goes with the engine it runs in (the QObject parent only: it stays a
    // top-level window).
    static_cast<QObject *>(window)->setParent(engine);
    return window;
}

/// Takes a hidden sheet back as the spare, in place of an older one: the newest sheet is
/// the likeliest to be asked for again (the same anchor, the same engine).
void recycleSheet(QQuickWindow *sheet)
{
    if (QQuickWindow *older = spareSheet(); older && older != sheet)
        older->deleteLater();
    spareSheet() = sheet;
}

} // namespace

// --- the session ------------------------------------------------------------------------------

SystemBrowserSession::~SystemBrowserSession()
{
    endPresentation();
}

SystemBrowserSession::URLOpener SystemBrowserSession::setURLOpener(URLOpener opener)
{
    return std::exchange(urlOpener(), std::move(opener));
}

bool SystemBrowserSession::start()
{
    if (m_started || isCompleted()) {
        // The session that runs (or ended) stays as it is.
        setStartError(WebAuthenticationSessionError(WebAuthenticationSessionError::presentationContextInvalid));
        return false;
    }
    m_started = true;

    QWindow *anchor = presentationContextProvider() ? presentationContextProvider()->presentationAnchor(this) : nullptr;
    if (!anchor)
        return refuseStart(WebAuthenticationSessionError::presentationContextNotProvided);
    CallbackRoute *route = CallbackRoute::active();
    if (!route)
        return refuseStart(WebAuthenticationSessionError::callbackRouteUnavailable);
    QQmlEngine *engine = anchorEngine(anchor);
    QQuickWindow *sheet = makeSheet(engine ? engine : fallbackEngine());
    if (!sheet)
        return refuseStart(WebAuthenticationSessionError::presentationContextNotProvided);
    if (!openInBrowser(url())) {
        recycleSheet(sheet);
        return refuseStart(WebAuthenticationSessionError::browserUnavailable);
    }

    // One connection per route, shared by all sessions: each URL goes to one session.
    static QPointer<CallbackRoute> connectedRoute;
    if (connectedRoute != route) {
        connectedRoute = route;
        connect(route, &CallbackRoute::callbackReceived, route, &SystemBrowserSession::deliverCallbackURL);
    }
    runningSessions().append(this);

    // Cancelling runs from the event loop: the completion may destroy this session and
    // with it the sheet, which must not happen inside the sheet's own click handler.
    connect(sheet, SIGNAL(cancelRequested()), this, SLOT(cancel()), Qt::QueuedConnection);
    sheet->setTransientParent(anchor);
    const QRect area = anchor->geometry();
    sheet->setPosition(area.center() - QPoint(sheet->width() / 2, sheet->height() / 2));
    m_anchor = anchor;
    m_sheet = sheet;
    sheet->show();
    sheet->requestActivate();
    return true;
}

void SystemBrowserSession::deliverCallbackURL(const QUrl &url)
{
    // The newest session is the page the user saw last.
    const QList<SystemBrowserSession *> sessions = runningSessions();
    for (auto it = sessions.crbegin(); it != sessions.crend(); ++it) {
        if ((*it)->offerCallbackURL(url))
            return;
    }
}

bool SystemBrowserSession::offerCallbackURL(const QUrl &url)
{
    if (isCompleted() || !runningSessions().contains(this))
        return false;
    if (url.scheme().compare(callbackURLScheme(), Qt::CaseInsensitive) != 0)
        return false;
    if (url.toEncoded().size() > CallbackRoute::maxPayloadLength)
        return false;
    CallbackRoute::bringToFront(m_anchor);
    complete(url, nullptr);
    return true;
}

void SystemBrowserSession::endPresentation()
{
    runningSessions().removeAll(this);
    if (m_sheet) {
        m_sheet->disconnect(this);
        m_sheet->hide();
        recycleSheet(m_sheet);
        m_sheet = nullptr;
    }
}

WebAuthenticationSessionFactory SystemBrowserSession::factory()
{
    return [](const QUrl &url, const QString &scheme, Completion done) {
        return std::make_unique<SystemBrowserSession>(url, scheme, std::move(done));
    };
}

// --- the window -------------------------------------------------------------------------------

WebAuthContextProvider::~WebAuthContextProvider() = default;

QWindow *WebAuthContextProvider::presentationAnchor(WebAuthenticationSession *)
{
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        if (window->isActive())
            return window;
    }
    if (!windows.isEmpty())
        return windows.first();
    if (!m_fallback)
        m_fallback = std::make_unique<QWindow>();
    return m_fallback.get();
}
