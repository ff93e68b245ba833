#pragma once

#include "base/portalsettings.h"
#include "library/mainwindow.h"

#include <memory>

// The main window as the widget tests open it: on settings of the test's
// own, shown, with its lists built from the library.db of the working
// folder.
class WindowFixture
{
public:
    // The one limit for a wait on the lists: a build of thousands of tiles
    // under the sanitizers on a busy two-core machine ends well within it,
    // and a build that hangs still ends the test.
    static constexpr int kListTimeoutMs = 30000;

    WindowFixture() = default;
    WindowFixture(const WindowFixture&) = delete;
    WindowFixture& operator=(const WindowFixture&) = delete;

    // Makes the window on settings, shows it unless told not to, and waits
    // for its lists; false when they were not shown in time.
    bool open(bool show = true);

    // Rebuilds window's lists and waits until they are shown and no build
    // is under way; false when that did not happen in time.
    static bool Rebuild(MainWindow& window);

    MainWindow& operator*() const { return *window; }
    MainWindow* operator->() const { return window.get(); }

    PortalSettings settings;
    std::unique_ptr<MainWindow> window;
};
