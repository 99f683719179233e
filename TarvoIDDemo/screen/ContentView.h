// SPDX-License-Identifier: MIT
#pragma once

#include "ScreenTexts.h"

#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class AppearancePreference;
class AuthScreenModel;
class QQmlEngine;
class QQuickView;
class QScreen;

/// The one screen: its set-up and loading, and the objects the QML reads (ScreenTexts.h has
/// the texts).
namespace ContentView {

/// Once per process, before the first screen: the icon font, the text font and the QML types
/// of the screen. The screens' colours follow `appearance`,
/// the desktop's light or dark preference, which its owner keeps at least as long as the
/// screens (the app's start does); without one they are light unless the Style singleton's
/// `dark` is set.
void setUpPresentation(AppearancePreference *appearance = nullptr);

/// The family name of the icon font; empty until setUpPresentation() loaded it.
QString symbolFontFamily();

/// Fills `window` with the screen, driven by `auth` (the manager, or in tests a stand-in).
/// The window's default size is phone-like. False when the QML did not load (the errors are
/// logged by Qt).
bool load(QQuickView &window, AuthScreenModel *auth);

/// Starts loading the screen's QML types in `engine` on Qt's QML loader thread, for a window
/// made afterwards on that engine: the loader reads the screen's compiled QML and resolves its
/// imports while the window is made, and load() finds them loaded, or waits for the rest.
void startLoading(QQmlEngine &engine);

} // namespace ContentView

/// The root item of the screen (ContentView.qml): what the window tells the screen.
class ContentViewRoot : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    /// True once the window has put its first frame on the screen (ContentView::load).
    Q_PROPERTY(bool framePresented READ framePresented NOTIFY framePresentedChanged)

public:
    using QQuickItem::QQuickItem;

    bool framePresented() const { return m_framePresented; }
    void setFramePresented();

    /// Makes the screen the owner of `object`, an item the QML made without a parent item (a
    /// card built ahead of time, kept off the window while it is not shown), so that it lives
    /// as long as the screen and goes with it.
    Q_INVOKABLE void adopt(QObject *object) { object->setParent(this); }
    /// Whether the window's keyboard focus rests inside `item`: the item its focus scopes lead
    /// to is `item` or below it. Also while the window is not active (the focus comes back
    /// there when it is), and when that item is disabled for the moment (a button while the
    /// manager is busy), which keeps the focus it is given.
    Q_INVOKABLE bool holdsFocus(QQuickItem *item) const;

Q_SIGNALS:
    void framePresentedChanged();

private:
    bool m_framePresented = false;
};

/// The computed texts, exposed to the QML screen as the singleton `ScreenText`.
class ContentViewText : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(ScreenText)
    QML_SINGLETON
    /// Issuer host and protocol, under the header's title.
    Q_PROPERTY(QString headerSubtitle READ headerSubtitle CONSTANT)
    /// The sign-in card's paragraph.
    Q_PROPERTY(QString signInDescription READ signInDescription CONSTANT)
    /// The web portal button's text.
    Q_PROPERTY(QString portalButtonText READ portalButtonText CONSTANT)
    /// The URL the web portal button opens.
    Q_PROPERTY(QUrl portalURL READ portalURL CONSTANT)
    /// The configuration card's four-line body.
    Q_PROPERTY(QString configurationText READ configurationText CONSTANT)
    /// Up to how many UTF-16 units a JSON document is shown as one selectable text; a longer
    /// one is shown row by row (DocumentLines).
    Q_PROPERTY(int maxWholeDocumentLength READ maxWholeDocumentLength CONSTANT)

public:
    /// Which colours the probe badge takes.
    enum class BadgeTone { Online, Offline, Checking };
    Q_ENUM(BadgeTone)

    using QObject::QObject;

    QString headerSubtitle() const { return ContentView::headerSubtitle(); }
    QString signInDescription() const { return ContentView::signInDescription(); }
    QString portalButtonText() const { return ContentView::portalButtonText(); }
    QUrl portalURL() const;
    QString configurationText() const { return ContentView::configurationText(); }
    int maxWholeDocumentLength() const;

    /// The probe badge's text.
    Q_INVOKABLE QString badgeText(const ServerProbeState &state) const { return ContentView::probeBadgeText(state); }
    /// Which colours the probe badge takes.
    Q_INVOKABLE BadgeTone badgeTone(const ServerProbeState &state) const;
    /// The expiry line in the system locale.
    Q_INVOKABLE QString expiryLine(const QDateTime &expiresAt) const { return ContentView::expiryLine(expiresAt); }
    /// The icon font's character for a symbol name.
    Q_INVOKABLE QString symbol(const QString &name) const { return ContentView::symbol(name); }
};

/// Colours, font families and the text scale of the screen, exposed to the QML screen as the
/// singleton `Style`. The colours follow the desktop's light or dark preference (the one
/// setUpPresentation() was given); `dark` can be set to force one appearance (screenshots,
/// tests).
class ContentViewStyle : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Style)
    QML_SINGLETON
    /// True in the dark appearance.
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
    Q_PROPERTY(QColor red READ red NOTIFY darkChanged)
    Q_PROPERTY(QColor green READ green NOTIFY darkChanged)
    /// Fills of prominent buttons, tint of bordered ones and of the toolbar button.
    Q_PROPERTY(QColor accent READ accent NOTIFY darkChanged)
    Q_PROPERTY(QColor label READ label NOTIFY darkChanged)
    Q_PROPERTY(QColor secondaryLabel READ secondaryLabel NOTIFY darkChanged)
    /// Behind the whole screen, the navigation bar included.
    Q_PROPERTY(QColor groupedBackground READ groupedBackground NOTIFY darkChanged)
    /// Behind every card.
    Q_PROPERTY(QColor card READ card NOTIFY darkChanged)
    /// The segmented control's track and selected-segment thumb.
    Q_PROPERTY(QColor segmentTrack READ segmentTrack NOTIFY darkChanged)
    Q_PROPERTY(QColor segmentThumb READ segmentThumb NOTIFY darkChanged)
    /// The line under the navigation bar once the page is scrolled.
    Q_PROPERTY(QColor separator READ separator NOTIFY darkChanged)
    /// The JSON box's fixed colours, the same in both appearances.
    Q_PROPERTY(QColor codeBackground READ codeBackground CONSTANT)
    Q_PROPERTY(QColor codeText READ codeText CONSTANT)
    /// The icon font.
    Q_PROPERTY(QString symbolFamily READ symbolFamily CONSTANT)
    /// The system's monospaced family (CJK falls back to the system's CJK font).
    Q_PROPERTY(QString monospaceFamily READ monospaceFamily CONSTANT)
    /// How much larger than its nominal size the screen draws text, and the paddings and
    /// symbols that sit beside text: the desktop's text scale (its font DPI over 96) as far
    /// as Qt has not already applied it as the window's device pixel ratio. 1 at 100 %.
    /// Sizes in the QML are written as `17 * Style.textScale`, so that they follow changes.
    Q_PROPERTY(qreal textScale READ textScale NOTIFY textScaleChanged)

public:
    explicit ContentViewStyle(QObject *parent = nullptr);

    bool dark() const { return m_dark; }
    void setDark(bool dark);

    QColor red() const;
    QColor green() const;
    QColor accent() const;
    QColor label() const;
    QColor secondaryLabel() const;
    QColor groupedBackground() const;
    QColor card() const;
    QColor segmentTrack() const;
    QColor segmentThumb() const;
    QColor separator() const;
    QColor codeBackground() const;
    QColor codeText() const;
    QString symbolFamily() const { return ContentView::symbolFontFamily(); }
    QString monospaceFamily() const;
    qreal textScale() const { return m_textScale; }

Q_SIGNALS:
    void darkChanged();
    void textScaleChanged();

private:
    void followScreen(QScreen *screen);

    bool m_dark = false;
    bool m_forced = false;
    qreal m_textScale = 1.0;
    QMetaObject::Connection m_screenConnection;
};
