// What a tile's button and context menu do.
#include "tiles/gameentry.h"

// Each of these bodies is empty, so a call returns at once, ignores its arguments and leaves the
// tile as it was.
void GameEntry::RunDownload(DownloadMode, bool) {}
void GameEntry::LaunchClient() {}
void GameEntry::actionDownload_triggered() {}
void GameEntry::actionExplore_triggered() {}
void GameEntry::actionLaunch_triggered() {}
void GameEntry::actionRepair_triggered() {}
void GameEntry::actionUninstall_triggered() {}
void GameEntry::HandleButton() {}
void GameEntry::ShowContextMenu(QPoint) {}
