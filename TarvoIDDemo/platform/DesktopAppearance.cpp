// SPDX-License-Identifier: MIT
#include "DesktopAppearance.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal answers at once when it runs and the bus says so at once when it does not;
// the bound only matters for a portal that hangs while starting (the palette's guess stays).
constexpr int portalTimeoutMs = 1000;

} // namespace

DesktopAppearance::DesktopAppearance(QObject *parent)
    : AppearancePreference(parent)
{
    m_dark = darkFromPalette(QGuiApplication::palette());

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The answer is applied when it comes, so that the start never waits for the portal
    // (one that is started on demand takes a while). Created early, the reader usually has
    // it before the first frame is drawn.
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceNamespace << colorSchemeKey;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, portalTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            if (const std::optional<bool> dark = darkFromPortalValue(reply.arguments().constFirst()))
                setDark(*dark);
        }
        // Subscribed once the bus has answered: a subscription made on a session connection
        // that has just been opened can fail without a word. Qt 6.4's QDBusConnection::connect
        // has no overload for a member function pointer: the slot is named by its signature.
        QDBusConnection::sessionBus().connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                                              SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    });
}

std::optional<bool> DesktopAppearance::darkFromPortalValue(const QVariant &value)
{
    QVariant inner = value;
    // Read wraps the value in a variant of a variant; ReadOne and SettingChanged in one.
    for (int depth = 0; depth < 3; ++depth) {
        if (inner.metaType() == QMetaType::fromType<QDBusVariant>())
            inner = qvariant_cast<QDBusVariant>(inner).variant();
        else if (inner.metaType() == QMetaType::fromType<QDBusArgument>())
            inner = qvariant_cast<QDBusArgument>(inner).asVariant();
        else
            break;
    }
    if (inner.metaType() != QMetaType::fromType<uint>())
        return std::nullopt;
    switch (inner.toUInt()) {
    case 1:
        return true;
    case 2:
        return false;
    default:
        return std::nullopt;
    }
}

bool DesktopAppearance::darkFromPalette(const QPalette &palette)
{
    return palette.color(QPalette::WindowText).lightness() > palette.color(QPalette::Window).lightness();
}

void DesktopAppearance::onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value)
{
    if (nameSpace != appearanceNamespace || key != colorSchemeKey)
        return;
    const std::optional<bool> dark = darkFromPortalValue(QVariant::fromValue(value));
    setDark(dark.value_or(darkFromPalette(QGuiApplication::palette())));
}

void DesktopAppearance::setDark(bool dark)
{
    if (m_dark == dark)
        return;
    m_dark = dark;
    Q_EMIT prefersDarkChanged();
}
