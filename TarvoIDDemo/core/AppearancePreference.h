// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

/// Whether the desktop prefers a dark appearance, and when that changes: what the screen's
/// colours follow. The desktop's reader implements it (platform's DesktopAppearance); the
/// app hands it to the screen. Main thread only.
class AppearancePreference : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool prefersDark() const = 0;

Q_SIGNALS:
    void prefersDarkChanged();
};
