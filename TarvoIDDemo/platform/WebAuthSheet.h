// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

class QQmlEngine;
#include <functional>
#include <memory>

/// What the user sees while a sign-in page is open in the browser: where the page is, and 取消.
///
/// Over a Qt Quick window that is shown, the sheet is a modal layer in that window's own
/// scene, a child of its content item above everything else: it dims and covers the screen,
/// takes every press, wheel turn and key, holds the keyboard focus, and is a dialog for
/// assistive technology. The window draws it in its next frame; no window is made. Over any
/// other anchor (a window without Qt Quick, or one not shown) the same sheet fills a small
/// window-modal dialog window of its own, centred over the anchor.
class WebAuthSheet : public QObject
{
    Q_OBJECT

public:
    /// Gives the engine a sheet runs in when its anchor has none of its own (its caller owns
    /// it, and with it the sheet's own window).
    using EngineSource = std::function<QQmlEngine *()>;
    /// A sheet for `anchor`, not yet shown; null when the sheet's QML cannot be made. It runs
    /// in the anchor's own QML engine, else in the one `spareEngine` gives.
    static std::unique_ptr<WebAuthSheet> create(QWindow *anchor, const EngineSource &spareEngine);
    /// Readies the sheet in the QML engine of `anchor` (a Qt Quick window) ahead of its first
    /// session, which then only adds a few items to the scene: for a moment when the app is
    /// at rest. Does nothing for a window without QML.
    static void prepare(QWindow *anchor);
    /// Takes the sheet down; the keyboard focus goes back to where it was before show(): the
    /// control that had it, also one disabled meanwhile (it takes the focus when enabled again).
    ~WebAuthSheet() override;

    void show();

    /// The sheet's root item.
    QQuickItem *item() const { return m_item; }
    /// The sheet's own window, or null when it is a layer over the anchor.
    QQuickWindow *ownWindow() const { return m_window; }

Q_SIGNALS:
    /// The user asked to cancel: with the button, with Escape, or by closing the own window.
    /// Emitted from inside the sheet's event handling: whoever ends the sheet in answer
    /// should do so from the event loop (a queued connection).
    void cancelRequested();

private:
    WebAuthSheet(QQuickItem *item, QQuickWindow *window);

    QPointer<QQuickItem> m_item;
    QPointer<QQuickWindow> m_window;
    /// What had the keyboard focus in the covered window before the sheet took it (also while
    /// disabled: the sign-in button while the manager is busy).
    QPointer<QQuickItem> m_focusBefore;
};
