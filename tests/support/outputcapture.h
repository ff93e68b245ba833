#pragma once

#include <QByteArray>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Redirects one of the standard C streams (stdout or stderr) into a
// temporary file for the lifetime of the object, so that a test can check
// what the code under test printed, byte for byte.
class OutputCapture
{
public:
    explicit OutputCapture(std::FILE* captured = stdout) : stream(captured), fd(fileno(captured))
    {
        if (!file.open())
            qFatal("could not create a capture file");
        std::fflush(stream);
        saved = ::dup(fd);
        ::dup2(file.handle(), fd);
    }
    ~OutputCapture() { restore(); }

    // Everything printed so far; ends the capture.
    QByteArray text()
    {
        restore();
        file.seek(0);
        return file.readAll();
    }

private:
    void restore()
    {
        if (saved < 0)
            return;
        std::fflush(stream);
        ::dup2(saved, fd);
        ::close(saved);
        saved = -1;
    }

    std::FILE* stream;
    int fd;
    int saved = -1;
    QTemporaryFile file;
};
