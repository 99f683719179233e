// SPDX-License-Identifier: MIT
#include "ContentView.h"

#include "AppearancePreference.h"
#include "AuthScreenModel.h"
#include "DocumentLines.h"
#include "OIDCConfig.h"
#include "SessionSummary.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QResource>
#include <QScreen>

#include <utility>

// The QML types of the screen (qt_add_qml_module's registration, TarvoIDDemo/screen/CMakeLists.txt).
void qml_register_types_TarvoID();

namespace ContentView {

namespace {

const QString symbolFontResource = QStringLiteral(":/TarvoID/fonts/materialdesignicons-webfont.ttf");
const QString textFontFamily = QStringLiteral("Noto Sans CJK SC");
const QUrl screenSource(QStringLiteral("qrc:/TarvoID/ContentView.qml"));

QString loadedSymbolFamily;
QPointer<AppearancePreference> desktopAppearance;

} // namespace

QString symbolFontFamily()
{
    return loadedSymbolFamily;
}

void setUpPresentation(AppearancePreference *appearance)
{
    static bool done = false;
    if (done)
        return;
    done = true;

    desktopAppearance = appearance;

    // One family for Chinese and Latin text alike, so the two scripts share their metrics.
    // Asking for it reads the system's fonts first, so that the icon font added next is
    // the one the screen gets, even where the system has the same family in other files
    // (Debian's package also installs it as WOFF, which would be decompressed per thread).
    if (QFontDatabase::hasFamily(textFontFamily)) {
        QFont font(textFontFamily);
        font.setPixelSize(17);
        QGuiApplication::setFont(font);
        // Chinese in the monospaced texts takes the same family, in its Simplified Chinese
        // forms; the system's fallback would be another face of the same file (Japanese),
        // opened and mapped once more by each thread that draws it.
        QFont::insertSubstitution(QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family(), textFontFamily);
    }

    // The font's bytes are used where they lie in the binary, not copied to the heap.
    const QResource fontResource(symbolFontResource);
    const QByteArray fontData = fontResource.compressionAlgorithm() == QResource::NoCompression
        ? QByteArray::fromRawData(reinterpret_cast<const char *>(fontResource.data()), fontResource.size())
        : fontResource.uncompressedData();
    const int fontId = QFontDatabase::addApplicationFontFromData(fontData);
    const QStringList families = QFontDatabase::applicationFontFamilies(fontId);
    if (!families.isEmpty())
        loadedSymbolFamily = families.constFirst();

    // The module's types register themselves when the QML first imports them; naming the
    // registration here keeps it in the link, which would drop it from a static library.
    volatile auto registration = &qml_register_types_TarvoID;
    Q_UNUSED(registration);
}

void startLoading(QQmlEngine &engine)
{
    // The component only keeps the load going; the engine owns it and load() does not use it.
    new QQmlComponent(&engine, screenSource, QQmlComponent::Asynchronous, &engine);
}

bool load(QQuickView &window, AuthScreenModel *auth)
{
    window.setTitle(QStringLiteral("Tarvo ID 演示"));
    window.setResizeMode(QQuickView::SizeRootObjectToView);
    window.resize(430, 900);
    window.setMinimumSize(QSize(320, 480));
    window.setInitialProperties({{QStringLiteral("auth"), QVariant::fromValue(auth)}});
    window.setSource(screenSource);
    auto *screen = qobject_cast<ContentViewRoot *>(window.rootObject());
    if (window.status() != QQuickView::Ready || !screen)
        return false;
    // frameSwapped comes from the thread that renders; the screen hears of it on its own thread.
    QObject::connect(&window, &QQuickWindow::frameSwapped, screen, &ContentViewRoot::setFramePresented,
                     Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    return true;
}

} // namespace ContentView

// --- ContentViewRoot ------------------------------------------------------------------

bool ContentViewRoot::holdsFocus(QQuickItem *item) const
{
    QQuickWindow *shownIn = window();
    if (!item || !shownIn)
        return false;
    QQuickItem *focused = shownIn->contentItem();
    while (focused->isFocusScope() && focused->scopedFocusItem())
        focused = focused->scopedFocusItem();
    for (; focused; focused = focused->parentItem()) {
        if (focused == item)
            return true;
    }
    return false;
}

void ContentViewRoot::setFramePresented()
{
    if (std::exchange(m_framePresented, true))
        return;
    Q_EMIT framePresentedChanged();
}

// --- ContentViewText ------------------------------------------------------------------

QUrl ContentViewText::portalURL() const
{
    return OIDCConfig::portalURL();
}

int ContentViewText::maxWholeDocumentLength() const
{
    return int(DocumentLines::maxWholeLength);
}

ContentViewText::BadgeTone ContentViewText::badgeTone(const ServerProbeState &state) const
{
    switch (state.kind()) {
    case ServerProbeState::Case::online:
        return BadgeTone::Online;
    case ServerProbeState::Case::offline:
        return BadgeTone::Offline;
    case ServerProbeState::Case::checking:
        break;
    }
    return BadgeTone::Checking;
}

// --- ContentViewStyle -----------------------------------------------------------------

namespace {

QColor rgba(int r, int g, int b, qreal alpha = 1.0)
{
    QColor color(r, g, b);
    color.setAlphaF(float(alpha));
    return color;
}

/// The text scale on a screen of `logicalDotsPerInch`: its ratio to 96, within 0.5 and 4.
qreal textScaleFor(qreal logicalDotsPerInch)
{
    if (!(logicalDotsPerInch > 0))
        return 1.0;
    return qBound(0.5, logicalDotsPerInch / 96.0, 4.0);
}

} // namespace

ContentViewStyle::ContentViewStyle(QObject *parent)
    : QObject(parent)
{
    if (AppearancePreference *appearance = ContentView::desktopAppearance) {
        m_dark = appearance->prefersDark();
        connect(appearance, &AppearancePreference::prefersDarkChanged, this, [this, appearance] {
            if (m_forced || m_dark == appearance->prefersDark())
                return;
            m_dark = appearance->prefersDark();
            Q_EMIT darkChanged();
        });
    }

    // The desktop's text scale reaches Qt as the font DPI (X11: the Xft.dpi resource, which
    // GNOME sets from its text scaling factor; or QT_FONT_DPI). Qt 6 turns the ratio of that
    // DPI to 96 into the window's device pixel ratio, so that logical pixels grow with it, and
    // leaves in the screen's logical DPI only what it did not apply that way: all of it when
    // high-DPI scaling is off, the rest when a rounding policy rounds the ratio. Scaling the
    // screen's sizes by that logical DPI over 96 makes text follow the desktop in every case
    // without scaling it twice.
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (app) {
        connect(app, &QGuiApplication::primaryScreenChanged, this, &ContentViewStyle::followScreen);
        followScreen(QGuiApplication::primaryScreen());
    }
}

void ContentViewStyle::followScreen(QScreen *screen)
{
    disconnect(m_screenConnection);
    auto update = [this, screen] {
        const qreal scale = screen ? textScaleFor(screen->logicalDotsPerInch()) : 1.0;
        if (qFuzzyCompare(scale, m_textScale))
            return;
        m_textScale = scale;
        Q_EMIT textScaleChanged();
    };
    if (screen)
        m_screenConnection = connect(screen, &QScreen::logicalDotsPerInchChanged, this, update);
    update();
}

void ContentViewStyle::setDark(bool dark)
{
    m_forced = true;
    if (m_dark == dark)
        return;
    m_dark = dark;
    Q_EMIT darkChanged();
}

QColor ContentViewStyle::red() const { return m_dark ? rgba(0xFF, 0x45, 0x3A) : rgba(0xFF, 0x3B, 0x30); }
QColor ContentViewStyle::green() const { return m_dark ? rgba(0x30, 0xD1, 0x58) : rgba(0x34, 0xC7, 0x59); }
QColor ContentViewStyle::accent() const { return m_dark ? rgba(0x0A, 0x84, 0xFF) : rgba(0x00, 0x7A, 0xFF); }
QColor ContentViewStyle::label() const { return m_dark ? rgba(0xFF, 0xFF, 0xFF) : rgba(0x00, 0x00, 0x00); }
QColor ContentViewStyle::secondaryLabel() const { return m_dark ? rgba(0xEB, 0xEB, 0xF5, 0.6) : rgba(0x3C, 0x3C, 0x43, 0.6); }
QColor ContentViewStyle::groupedBackground() const { return m_dark ? rgba(0x00, 0x00, 0x00) : rgba(0xF2, 0xF2, 0xF7); }
QColor ContentViewStyle::card() const { return m_dark ? rgba(0x1C, 0x1C, 0x1E) : rgba(0xFF, 0xFF, 0xFF); }
QColor ContentViewStyle::segmentTrack() const { return m_dark ? rgba(0x76, 0x76, 0x80, 0.24) : rgba(0x76, 0x76, 0x80, 0.12); }
QColor ContentViewStyle::segmentThumb() const { return m_dark ? rgba(0x63, 0x63, 0x66) : rgba(0xFF, 0xFF, 0xFF); }
QColor ContentViewStyle::separator() const { return m_dark ? rgba(0x54, 0x54, 0x58, 0.6) : rgba(0x3C, 0x3C, 0x43, 0.29); }
QColor ContentViewStyle::codeBackground() const { return QColor::fromRgbF(0.06f, 0.09f, 0.16f); }
QColor ContentViewStyle::codeText() const { return QColor::fromRgbF(0.89f, 0.91f, 0.94f); }

QString ContentViewStyle::monospaceFamily() const
{
    // The family the system's fixed font resolves to ("DejaVu Sans Mono", not the alias
    // "Monospace"): setUpPresentation gave that family its CJK substitute.
    return QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family();
}
