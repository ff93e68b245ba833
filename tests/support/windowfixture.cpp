/*
 * Opens a MainWindow and rebuilds its lists, blocking until they are ready.
 */
#include "support/windowfixture.h"

#include <QSignalSpy>
#include <QTest>

bool WindowFixture::open(bool show)
{
    window = std::make_unique<MainWindow>(&settings);
    if (show)
        window->show();
    return Rebuild(*window);
}

bool WindowFixture::Rebuild(MainWindow& window)
{
    QSignalSpy built(&window, &MainWindow::gameListBuilt);
    window.populateGameList();
    // The signal alone is not enough: isBuilding() must also turn false, each wait having its own
    // limit.
    return built.wait(kListTimeoutMs) &&
           QTest::qWaitFor([&window] { return !window.isBuilding(); }, kListTimeoutMs);
}
