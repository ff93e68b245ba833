#pragma once

#include <QDir>
#include <QTemporaryDir>

// Gives each test a fresh temporary working directory and returns to the
// previous one afterwards. Use one per test function (or per case) so no
// test sees another's files.
class ScopedWorkDir
{
public:
    ScopedWorkDir() : previous(QDir::currentPath())
    {
        if (!dir.isValid())
            qFatal("could not create a temporary working directory");
        QDir::setCurrent(dir.path());
    }
    ~ScopedWorkDir() { QDir::setCurrent(previous); }

    QString path() const { return dir.path(); }
    QString filePath(const QString& name) const { return dir.filePath(name); }

private:
    QString previous;
    QTemporaryDir dir;
};
