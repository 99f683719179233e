// SPDX-License-Identifier: MIT
#pragma once

#include "AppearancePreference.h"

#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <optional>

class QPalette;

/// Whether the desktop prefers a dark appearance. Asks the XDG desktop portal's
/// org.freedesktop.appearance color-scheme over the session bus and follows its changes;
/// without a portal, compares the lightness of the palette's window and text colours.
class DesktopAppearance : public AppearancePreference
{
    Q_OBJECT
public:
    /// Starts from the palette's guess, asks the portal without waiting for it, and takes
    /// its answer and its later changes as they come (prefersDarkChanged). Main thread, after
    /// the application object; the app makes one early in its start, so that the portal's
    /// answer is in before the first frame.
    explicit DesktopAppearance(QObject *parent = nullptr);

    bool prefersDark() const override { return m_dark; }

    /// The portal's answer: 1 dark, 2 light; 0 (no preference) and anything else say nothing.
    /// Unwraps the nested variants that the portal's Read returns.
    static std::optional<bool> darkFromPortalValue(const QVariant &value);
    /// A palette with lighter text than window is a dark one.
    static bool darkFromPalette(const QPalette &palette);

private Q_SLOTS:
    void onSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value);

private:
    void setDark(bool dark);

    bool m_dark = false;
};
