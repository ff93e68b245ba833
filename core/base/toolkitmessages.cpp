#include "base/toolkitmessages.h"

#include <QString>
#include <QtGlobal>

namespace {

QtMessageHandler previous = nullptr;

bool isNoise(QtMsgType type, const QString& message)
{
    // A platform without a window manager (offscreen, the one unattended
    // runs and tests use) has nowhere to pass a window's size limits and
    // says so each time they change: some two hundred times in one run.
    return type == QtWarningMsg &&
           message == QLatin1String("This plugin does not support propagateSizeHints()");
}

void filtered(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!isNoise(type, message) && previous)
        previous(type, context, message);
}

} // namespace

void DropToolkitNoise()
{
    if (!previous)
        previous = qInstallMessageHandler(filtered);
}
