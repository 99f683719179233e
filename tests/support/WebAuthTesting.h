// SPDX-License-Identifier: MIT
#pragma once

#include "CallbackRoute.h"
#include "OIDCConfig.h"
#include "SystemBrowserSession.h"

#include <QGuiApplication>
#include <QList>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <exception>
#include <memory>
#include <optional>

/// What the browser session's tests share: a scripted browser, a fixed anchor, the
/// completion's record, and the sheets on the screen.
namespace WebAuthTesting {

inline const QString sheetTitle = QStringLiteral("正在浏览器中继续");

/// Plays the browser: records the pages it is asked to open and answers as told.
struct ScriptedBrowser {
    QList<QUrl> opened;
    bool starts = true;

    /// How a SystemBrowser opens its pages in this one (which must outlive it).
    SystemBrowser::URLOpener opener()
    {
        return [this](const QUrl &url) {
            opened.append(url);
            return starts;
        };
    }
};

struct FixedAnchor : WebAuthPresentationContextProviding {
    QWindow *window = nullptr;
    QWindow *presentationAnchor(WebAuthenticationSession *) override { return window; }
};

/// What the completion was called with.
struct Outcome {
    int calls = 0;
    std::optional<QUrl> url;
    std::exception_ptr error;

    WebAuthenticationSession::Completion completion()
    {
        return [this](std::optional<QUrl> callbackURL, std::exception_ptr e) {
            ++calls;
            url = std::move(callbackURL);
            error = std::move(e);
        };
    }
    int errorCode() const
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const WebAuthenticationSessionError &e) {
            return e.code();
        } catch (...) {
            return -1;
        }
        return 0;
    }
};

/// The shown sheets: layers over a Qt Quick window, or filling a window of their own.
inline QList<QQuickItem *> visibleSheets()
{
    QList<QQuickItem *> sheets;
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (!quick || !quick->isVisible())
            continue;
        for (QQuickItem *item : quick->contentItem()->childItems()) {
            if (item->objectName() == QLatin1String("webAuthSheet") && item->isVisible())
                sheets.append(item);
        }
    }
    return sheets;
}

inline QQuickItem *visibleSheet()
{
    return visibleSheets().value(0);
}

inline qsizetype visibleSheetCount()
{
    return visibleSheets().size();
}

inline void clickCentre(QQuickItem *item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, {}, centre.toPoint());
}

inline QUrl callbackURL(const QString &query = QStringLiteral("code=abc&state=xyz"))
{
    return QUrl(OIDCConfig::redirectURI + QLatin1Char('?') + query);
}

/// The app's real callback route, a SystemBrowser on it that opens its pages in a scripted
/// browser, and the app's kind of window, shown, as the anchor of the sessions a test makes;
/// the sheet is a layer in that window.
class SessionFixture
{
protected:
    std::unique_ptr<CallbackRoute> m_route;
    ScriptedBrowser m_browser;
    std::unique_ptr<SystemBrowser> m_systemBrowser;
    std::unique_ptr<QQuickView> m_window;
    FixedAnchor m_anchor;

    /// For the test's init(); fails the test when the route or the window does not come up.
    void setUpFixture()
    {
        m_route = std::make_unique<CallbackRoute>(OIDCConfig::appIdentifier);
        QCOMPARE(m_route->listen(), CallbackRoute::ListenResult::listening);
        m_browser = ScriptedBrowser();
        m_systemBrowser = std::make_unique<SystemBrowser>(m_route.get(), m_browser.opener());
        m_window = std::make_unique<QQuickView>();
        m_window->resize(400, 600);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_anchor.window = m_window.get();
    }

    /// For the test's cleanup(): every sheet must have gone.
    void tearDownFixture()
    {
        QTRY_COMPARE(visibleSheetCount(), 0);
        m_systemBrowser.reset();
        m_route.reset();
        m_window.reset();
    }

    std::unique_ptr<WebAuthenticationSession> makeSession(Outcome &outcome, const QString &scheme = OIDCConfig::appIdentifier)
    {
        std::unique_ptr<WebAuthenticationSession> session =
            m_systemBrowser->makeSession(QUrl(QStringLiteral("https://localhost:18443/auth?x=1")), scheme);
        session->setCompletion(outcome.completion());
        session->setPresentationContextProvider(&m_anchor);
        return session;
    }

    /// A session as makeSession() makes it, started, and the sheet it shows: null when the
    /// session did not start or shows none.
    struct StartedSession {
        std::unique_ptr<WebAuthenticationSession> session;
        QQuickItem *sheet = nullptr;
    };
    StartedSession startSession(Outcome &outcome)
    {
        StartedSession started{makeSession(outcome)};
        if (started.session->start())
            started.sheet = visibleSheet();
        return started;
    }

    void deliver(const QUrl &url) { Q_EMIT m_route->callbackReceived(url); }
};

} // namespace WebAuthTesting
