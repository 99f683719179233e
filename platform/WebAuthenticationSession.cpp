// SPDX-License-Identifier: MIT
#include "WebAuthenticationSession.h"

#include "CallbackRoute.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QList>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickWindow>
#include <QThread>

namespace {

QString describe(WebAuthenticationSessionError::Code code)
{
    switch (code) {
    case WebAuthenticationSessionError::canceledLogin:
        return QStringLiteral("已取消浏览器中的页面");
    case WebAuthenticationSessionError::presentationContextNotProvided:
        return QStringLiteral("没有可显示浏览器会话的应用窗口");
    case WebAuthenticationSessionError::presentationContextInvalid:
        return QStringLiteral("浏览器会话已经启动过，不能再次启动");
    case WebAuthenticationSessionError::browserUnavailable:
        return QStringLiteral("无法打开系统浏览器");
    case WebAuthenticationSessionError::callbackRouteUnavailable:
        return QStringLiteral("无法接收浏览器返回本应用的回调");
    }
    return QStringLiteral("浏览器会话出错");
}

WebAuthenticationSession::URLOpener &urlOpener()
{
    static WebAuthenticationSession::URLOpener opener;
    return opener;
}

bool openInBrowser(const QUrl &url)
{
    const auto &opener = urlOpener();
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

/// Running sessions, oldest first. Main thread only.
QList<WebAuthenticationSession *> &runningSessions()
{
    static QList<WebAuthenticationSession *> sessions;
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

// --- errors ---------------------------------------------------------------------------------

WebAuthenticationSessionError::WebAuthenticationSessionError(Code code, const QString &description)
    : m_code(code)
    , m_description(description)
    , m_utf8(description.toUtf8())
{
}

WebAuthenticationSessionError::WebAuthenticationSessionError(Code code)
    : WebAuthenticationSessionError(code, describe(code))
{
}

// --- the session ------------------------------------------------------------------------------

WebAuthenticationSession::WebAuthenticationSession(const QUrl &url, const QString &callbackURLScheme,
                                                   Completion completion, QObject *parent)
    : QObject(parent)
    , m_url(url)
    , m_callbackScheme(callbackURLScheme)
    , m_completion(std::move(completion))
{
}

WebAuthenticationSession::~WebAuthenticationSession()
{
    endPresentation();
}

WebAuthenticationSession::URLOpener WebAuthenticationSession::setURLOpener(URLOpener opener)
{
    return std::exchange(urlOpener(), std::move(opener));
}

bool WebAuthenticationSession::start()
{
    if (m_started || m_completed) {
        // The session that runs (or ended) stays as it is.
        m_startError = WebAuthenticationSessionError(WebAuthenticationSessionError::presentationContextInvalid);
        return false;
    }
    m_started = true;

    QWindow *anchor = m_contextProvider ? m_contextProvider->presentationAnchor(this) : nullptr;
    if (!anchor)
        return refuseStart(WebAuthenticationSessionError::presentationContextNotProvided);
    CallbackRoute *route = CallbackRoute::active();
    if (!route)
        return refuseStart(WebAuthenticationSessionError::callbackRouteUnavailable);
    QQmlEngine *engine = anchorEngine(anchor);
    QQuickWindow *sheet = makeSheet(engine ? engine : fallbackEngine());
    if (!sheet)
        return refuseStart(WebAuthenticationSessionError::presentationContextNotProvided);
    if (!openInBrowser(m_url)) {
        recycleSheet(sheet);
        return refuseStart(WebAuthenticationSessionError::browserUnavailable);
    }

    // One connection per route, shared by all sessions: each URL goes to one session.
    static QPointer<CallbackRoute> connectedRoute;
    if (connectedRoute != route) {
        connectedRoute = route;
        connect(route, &CallbackRoute::callbackReceived, route, &WebAuthenticationSession::deliverCallbackURL);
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

void WebAuthenticationSession::cancel()
{
    complete(std::nullopt, std::make_exception_ptr(WebAuthenticationSessionError(WebAuthenticationSessionError::canceledLogin)));
}

bool WebAuthenticationSession::refuseStart(WebAuthenticationSessionError::Code code)
{
    m_startError = WebAuthenticationSessionError(code);
    // A refused start ends the session: later reports have no effect.
    m_completed = true;
    return false;
}

void WebAuthenticationSession::deliverCallbackURL(const QUrl &url)
{
    // The newest session is the page the user saw last.
    const QList<WebAuthenticationSession *> sessions = runningSessions();
    for (auto it = sessions.crbegin(); it != sessions.crend(); ++it) {
        if ((*it)->offerCallbackURL(url))
            return;
    }
}

bool WebAuthenticationSession::offerCallbackURL(const QUrl &url)
{
    if (m_completed || !runningSessions().contains(this))
        return false;
    if (url.scheme().compare(m_callbackScheme, Qt::CaseInsensitive) != 0)
        return false;
    if (url.toEncoded().size() > CallbackRoute::maxPayloadLength)
        return false;
    CallbackRoute::bringToFront(m_anchor);
    complete(url, nullptr);
    return true;
}

void WebAuthenticationSession::endPresentation()
{
    runningSessions().removeAll(this);
    if (m_sheet) {
        m_sheet->disconnect(this);
        m_sheet->hide();
        recycleSheet(m_sheet);
        m_sheet = nullptr;
    }
}

void WebAuthenticationSession::complete(std::optional<QUrl> callbackURL, std::exception_ptr error)
{
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    if (m_completed)
        return;
    m_completed = true;
    endPresentation();
    // The completion may destroy this session; move it out first.
    Completion completion = std::move(m_completion);
    if (completion)
        completion(std::move(callbackURL), std::move(error));
}
