#include "sqlitefile.h"

SqliteFile::SqliteFile(const QString& path, Mode mode)
    : handle(path, QStringLiteral("kel_publish"),
             mode == ReadOnly ? SqliteHandle::Mode::ReadOnly : SqliteHandle::Mode::Create,
             SqliteHandle::kNoStepLimit)
{
}
