// SPDX-License-Identifier: MIT
#pragma once

#include "OIDCAuthManager.h"
#include "SystemBrowserSession.h"

#include <functional>
#include <optional>

class AppearancePreference;
class CallbackRoute;
class OIDCAuthManager;
class QQuickView;

/// What main() does: the callback hand-over of a second start, the application object, the
/// callback route, the desktop registration, the one window with the screen wired to the
/// desktop's services, and the event loop.
namespace AppStartup {

/// The exit status of a start whose callback URL the running instance read but no sign-in or
/// sign-out waited for (one cancelled in the app, say): a launcher can tell the person.
inline constexpr int notTakenStatus = 3;

/// The first statement of main(), before the application object exists. With no argument
/// it asks a running instance to show its window (then the result is 0: this process is
/// done) and returns nothing when none runs. With one callback URL it hands the URL to the
/// running instance: 0 when a running sign-in or sign-out took it, notTakenStatus (and a line
/// on stderr) when none waited for it; or returns nothing when no instance runs: the app then
/// starts and the URL is dropped. Either hand-over carries the launcher's activation token
/// (WindowActivation::launcherToken()). Anything else prints a usage line on stderr and
/// returns 2.
std::optional<int> handleCommandLine(int argc, char *argv[]);

/// When this process is the executable of its build tree, registers it as the handler of
/// the app's scheme (DesktopEntry::registerUserEntry); an installed app relies on its
/// installed entry and does nothing.
void registerBuildTreeExecutable();

/// The app's session store: the record in the desktop's Secret Service under the app
/// identifier. Each store has its own thread and its own connection to the service; its
/// copies share them.
KeychainStore sessionStore();

/// The manager's environment of the app: the session kept in the desktop's Secret Service (a
/// store of its own), sign-in pages in the system browser over the active window, their
/// callbacks taken from `route` (the app's scheme) or from a loopback listener for each
/// sign-in and sign-out (OIDCConfig::redirect()). A non-empty `openURL` stands in for the system browser.
OIDCAuthManager::Environment desktopEnvironment(CallbackRoute *route, SystemBrowser::URLOpener openURL = {});

/// Once per process, before the first screen: ContentView::setUpPresentation() with the
/// desktop's light or dark preference `appearance`, which the screen's colours follow. The
/// caller owns it and keeps it at least as long as the screen.
void setUpScreen(AppearancePreference &appearance);

/// The screen in `window`, driven by `auth` (ContentView::load), and the browser sheet
/// readied in the window's engine a moment after its first frame. False when the screen's
/// QML did not load.
bool loadScreen(QQuickView &window, OIDCAuthManager &auth);

/// Points where a program that runs the app's start (the start-up benchmark) can look on.
/// The app itself passes none.
struct Hooks {
    /// Called once the screen is loaded into `window`, right before the window is shown.
    std::function<void(QQuickView &window, OIDCAuthManager &auth)> beforeShow;
};

/// Runs the app and returns its exit status.
int run(int argc, char *argv[], const Hooks &hooks = {});

} // namespace AppStartup
