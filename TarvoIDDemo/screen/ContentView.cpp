// SPDX-License-Identifier: MIT
#include "ContentView.h"

#include "DesktopAppearance.h"
#include "DocumentLines.h"
#include "OIDCConfig.h"
#include "WebAuthSheet.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickItem>
#include <QQuickView>
#include <QResource>
#include <QScreen>
#include <QTimer>

#include <array>
#include <chrono>
#include <utility>

namespace ContentView {

namespace {

// The screen's symbols, named as the system's symbol set names them, and their characters
// in the Material Design Icons font (Debian's fonts-materialdesignicons-webfont).
constexpr std::array<std::pair<const char *, char16_t>, 7> symbolTable{{
    {"key.fill", 0xF306},                           // key
    {"faceid", 0xF643},                             // face
    {"safari", 0xF18C},                             // compass-outline
    {"arrow.clockwise", 0xF450},                    // refresh
    {"checkmark.shield.fill", 0xF565},              // verified
    {"arrow.triangle.2.circlepath", 0xF4E6},        // sync
    {"rectangle.portrait.and.arrow.right", 0xF343}, // logout
}};

const QString symbolFontResource = QStringLiteral(":/TarvoIDDemo/fonts/materialdesignicons-webfont.ttf");
const QString textFontFamily = QStringLiteral("Noto Sans CJK SC");
const QUrl screenSource(QStringLiteral("qrc:/TarvoIDDemo/ContentView.qml"));
constexpr std::chrono::milliseconds browserSheetDelay{1000};

QString loadedSymbolFamily;

/// The issuer as configured, without "https://".
QString issuerWithoutScheme()
{
    const QString &issuer = OIDCConfig::issuer;
    const qsizetype separator = issuer.indexOf(QLatin1String("://"));
    return separator < 0 ? issuer : issuer.mid(separator + 3);
}

/// One piece of a QLocale time format: a run of one unquoted letter, or literal text
/// (kept as written, quotes included).
struct FormatPiece {
    QChar letter; // null for literal text
    QString raw;
};

QList<FormatPiece> splitTimeFormat(const QString &format)
{
    QList<FormatPiece> pieces;
    auto appendLiteral = [&pieces](const QString &raw) {
        if (!pieces.isEmpty() && pieces.last().letter.isNull())
            pieces.last().raw += raw;
        else
            pieces.append({QChar(), raw});
    };
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format.at(i);
        if (c == QLatin1Char('\'')) {
            // A quoted literal runs to the next lone quote; '' inside it is a quote.
            qsizetype end = i + 1;
            while (end < format.size()) {
                if (format.at(end) == QLatin1Char('\'')) {
                    if (end + 1 < format.size() && format.at(end + 1) == QLatin1Char('\'')) {
                        end += 2;
                        continue;
                    }
                    break;
                }
                ++end;
            }
            end = qMin(end + 1, format.size());
            appendLiteral(format.mid(i, end - i));
            i = end;
        } else if (c.isLetter()) {
            qsizetype end = i;
            while (end < format.size() && format.at(end) == c)
                ++end;
            pieces.append({c, format.mid(i, end - i)});
            i = end;
        } else {
            appendLiteral(QString(c));
            ++i;
        }
    }
    return pieces;
}

} // namespace

Summary parseSummary(const QString &userInfoJSON)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(userInfoJSON.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {QStringLiteral("已登录用户"), QStringLiteral("-")};

    const QJsonObject info = document.object();
    // Members that are not strings count as absent.
    auto string = [&info](const char *key) -> std::optional<QString> {
        const QJsonValue value = info.value(QLatin1String(key));
        return value.isString() ? std::optional(value.toString()) : std::nullopt;
    };
    const std::optional<QString> name = string("name");
    const std::optional<QString> preferredUsername = string("preferred_username");
    const std::optional<QString> sub = string("sub");
    const std::optional<QString> email = string("email");

    QString title;
    if (name && !name->isEmpty())
        title = *name;
    else if (preferredUsername)
        title = *preferredUsername; // even when empty
    else if (sub)
        title = *sub;
    else
        title = QStringLiteral("Tarvo ID 用户");

    const QString subtitle = QStringLiteral("用户名: ") + preferredUsername.value_or(QStringLiteral("-"))
        + QStringLiteral(" · 邮箱: ") + email.value_or(QStringLiteral("未设置邮箱"));
    return {title, subtitle};
}

QString probeBadgeText(const ServerProbeState &state)
{
    switch (state.kind()) {
    case ServerProbeState::Case::online:
        return QStringLiteral("在线 · ") + QString::number(state.latencyMs()) + QStringLiteral("ms");
    case ServerProbeState::Case::offline:
        return QStringLiteral("离线");
    case ServerProbeState::Case::checking:
        break;
    }
    return QStringLiteral("探测中...");
}

QString timeOfDayFormat(const QLocale &locale)
{
    QList<FormatPiece> pieces = splitTimeFormat(locale.timeFormat(QLocale::ShortFormat));

    // Qt 6.4 copies the day period "B" of some locales (zh_TW: "Bh:mm") without knowing it;
    // the AM/PM marker is the nearest it can show.
    for (FormatPiece &piece : pieces) {
        if (piece.letter == QLatin1Char('B'))
            piece = {QLatin1Char('A'), QStringLiteral("AP")};
    }

    auto joined = [&pieces] {
        QString format;
        for (const FormatPiece &piece : pieces)
            format += piece.raw;
        return format;
    };
    auto indexOf = [&pieces](auto matches, qsizetype from = 0) -> qsizetype {
        for (qsizetype i = from; i < pieces.size(); ++i) {
            if (matches(pieces.at(i).letter))
                return i;
        }
        return -1;
    };

    if (indexOf([](QChar c) { return c == QLatin1Char('s'); }) >= 0)
        return joined();
    const qsizetype hour = indexOf([](QChar c) { return c == QLatin1Char('h') || c == QLatin1Char('H'); });
    const qsizetype minute = indexOf([](QChar c) { return c == QLatin1Char('m'); }, hour < 0 ? 0 : hour);
    if (minute < 0)
        return QStringLiteral("HH:mm:ss");

    // The seconds follow the minutes as the minutes follow the hours: "H.mm" gives
    // "H.mm.ss". A separator with letters or quotes in it ("HH 'h' mm") gives ":".
    QString separator = QStringLiteral(":");
    if (hour >= 0 && minute == hour + 2) {
        const QString between = pieces.at(hour + 1).raw;
        if (between.size() == 1 && !between.at(0).isLetterOrNumber() && between != QLatin1String("'"))
            separator = between;
    }
    pieces.insert(minute + 1, {QChar(), separator});
    pieces.insert(minute + 2, {QLatin1Char('s'), QStringLiteral("ss")});
    return joined();
}

QString expiryLine(const QDateTime &expiresAt, const QLocale &locale)
{
    const QTime time = expiresAt.toLocalTime().time();
    return QStringLiteral("Token 有效期至: ") + locale.toString(time, timeOfDayFormat(locale));
}

QString headerSubtitle()
{
    return issuerWithoutScheme() + QStringLiteral(" · OIDC + PKCE (S256)");
}

QString signInDescription()
{
    return QStringLiteral("使用苹果官方 ASWebAuthenticationSession 调起 ") + OIDCConfig::issuer
        + QStringLiteral(" 登录页，支持 Face ID / 锁屏密码验证 Passkey 并安全回调回到 App。");
}

QString portalButtonText()
{
    return QStringLiteral("打开 Web 体验站 (") + OIDCConfig::portalURL().host() + QStringLiteral(")");
}

QString configurationText()
{
    return QStringLiteral("Issuer:       ") + OIDCConfig::issuer
        + QStringLiteral("\nClient ID:    ") + OIDCConfig::clientID
        + QStringLiteral(" (Public + PKCE S256)\nRedirect URI: ") + OIDCConfig::redirectURI
        + QStringLiteral("\nWeb Portal:   ") + OIDCConfig::portalURL().toString();
}

QString symbol(const QString &name)
{
    for (const auto &[symbolName, character] : symbolTable) {
        if (name == QLatin1String(symbolName))
            return QString(QChar(character));
    }
    return {};
}

QStringList symbolNames()
{
    QStringList names;
    for (const auto &entry : symbolTable)
        names.append(QLatin1String(entry.first));
    return names;
}

QString symbolFontFamily()
{
    return loadedSymbolFamily;
}

void setUpPresentation()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    QQuickStyle::setStyle(QStringLiteral("Basic"));

    // Asks the desktop for its light or dark preference now; the answer comes while the
    // window and the screen are being made.
    DesktopAppearance::instance();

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

    qmlRegisterSingletonType<ContentViewText>("TarvoID", 1, 0, "ScreenText", [](QQmlEngine *, QJSEngine *) -> QObject * {
        return new ContentViewText;
    });
    qmlRegisterType<DocumentLines>("TarvoID", 1, 0, "DocumentLines");
    qmlRegisterSingletonType<ContentViewStyle>("TarvoID", 1, 0, "Style", [](QQmlEngine *, QJSEngine *) -> QObject * {
        return new ContentViewStyle;
    });
}

bool load(QQuickView &window, QObject *auth)
{
    window.setTitle(QStringLiteral("Tarvo ID 演示"));
    window.setResizeMode(QQuickView::SizeRootObjectToView);
    window.resize(430, 900);
    window.setMinimumSize(QSize(320, 480));
    window.setInitialProperties({{QStringLiteral("auth"), QVariant::fromValue(auth)}});
    window.setSource(screenSource);
    if (window.status() != QQuickView::Ready)
        return false;
    // frameSwapped comes from the thread that renders; the screen hears of it on its own thread.
    QQuickItem *screen = window.rootObject();
    QQuickView *view = &window;
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, screen,
        [screen, view] {
            screen->setProperty("framePresented", true);
            // The browser sheet is readied in the screen's engine once the start's own work
            // (the first probe) is done, so that the first sign-in only adds it to the scene.
            QTimer::singleShot(browserSheetDelay, screen, [view] { WebAuthSheet::prepare(view); });
        },
        Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    return true;
}

} // namespace ContentView

// --- ContentViewText ------------------------------------------------------------------

QUrl ContentViewText::portalURL() const
{
    return OIDCConfig::portalURL();
}

int ContentViewText::maxWholeDocumentLength() const
{
    return int(DocumentLines::maxWholeLength);
}

QVariantMap ContentViewText::summary(const QString &userInfoJSON) const
{
    const ContentView::Summary summary = ContentView::parseSummary(userInfoJSON);
    return {{QStringLiteral("title"), summary.title}, {QStringLiteral("subtitle"), summary.subtitle}};
}

QString ContentViewText::badgeTone(const ServerProbeState &state) const
{
    switch (state.kind()) {
    case ServerProbeState::Case::online:
        return QStringLiteral("online");
    case ServerProbeState::Case::offline:
        return QStringLiteral("offline");
    case ServerProbeState::Case::checking:
        break;
    }
    return QStringLiteral("checking");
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
    DesktopAppearance *appearance = DesktopAppearance::instance();
    m_dark = appearance->prefersDark();
    connect(appearance, &DesktopAppearance::prefersDarkChanged, this, [this, appearance] {
        if (m_forced || m_dark == appearance->prefersDark())
            return;
        m_dark = appearance->prefersDark();
        Q_EMIT darkChanged();
    });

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
