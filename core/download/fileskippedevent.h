#pragma once

#include <QEvent>

// Posted by the download dialog to itself after a file verified, so the run
// returns to the event loop before it looks at the next file.
class FileSkippedEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(1000); // QEvent::User

    FileSkippedEvent() : QEvent(EventType) {}
    ~FileSkippedEvent() override = default;
};
