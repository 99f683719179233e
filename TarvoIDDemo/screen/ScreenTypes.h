// SPDX-License-Identifier: MIT
#pragma once

#include "AuthScreenModel.h"
#include "OIDCTypes.h"

#include <QtQml/qqmlregistration.h>

// The core's types that the screen binds to, declared to QML here: the core links no Qt Qml.

/// The screen's manager, as the type of ContentView.qml's `auth`; made by the app, never by QML.
struct AuthScreenModelForeign {
    Q_GADGET
    QML_FOREIGN(AuthScreenModel)
    QML_NAMED_ELEMENT(AuthScreenModel)
    QML_UNCREATABLE("The screen's manager is handed to the screen when it is loaded.")
};

/// The session as the session card reads it.
struct AuthScreenSessionForeign {
    Q_GADGET
    QML_FOREIGN(AuthScreenSession)
    QML_VALUE_TYPE(authScreenSession)
};

/// The probe's outcome as the header card reads it.
struct ServerProbeStateForeign {
    Q_GADGET
    QML_FOREIGN(ServerProbeState)
    QML_VALUE_TYPE(serverProbeState)
};
