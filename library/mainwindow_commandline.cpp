// The command-line step that runs after a build of the game lists.
#include "library/mainwindow.h"

void MainWindow::runCommandLineStep() {}
