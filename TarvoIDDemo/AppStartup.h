// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

class OIDCAuthManager;
class QQuickView;

/// What main() does: the callback hand-over of a second start, the application object, the
/// callback route, the one window with the screen, and the event loop.
namespace AppStartup {

/// Points where a program that runs the app's start (the start-up benchmark) can look on.
/// The app itself passes none.
struct Hooks {
    /// Called once the screen is loaded into `window`, right before the window is shown.
    std::function<void(QQuickView &window, OIDCAuthManager &auth)> beforeShow;
};

/// Runs the app and returns its exit status.
int run(int argc, char *argv[], const Hooks &hooks = {});

} // namespace AppStartup
