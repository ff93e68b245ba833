/*
 * Builds the dialog as a plain QDialog under its parent.
 */
#include "download/gamedownload.h"

GameDownload::GameDownload(const GameInfo*, DownloadMode, bool, QWidget* parent) : QDialog(parent)
{
}

GameDownload::~GameDownload() = default;
