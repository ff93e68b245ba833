#pragma once

#include <QString>

// The lock that keeps a second kel_publish out of OUTPUT. It is taken
// before anything in OUTPUT is read, so two runs never plan from the same
// served tree: the second one refuses at once and changes nothing. It is
// held for as long as the object lives and ends with the process, even
// when killed.
class PublishLock
{
public:
    enum class Result
    {
        Taken,
        Busy,  // another kel_publish holds it
        Failed // OUTPUT cannot be created or opened
    };

    PublishLock() = default;
    ~PublishLock();
    PublishLock(const PublishLock&) = delete;
    PublishLock& operator=(const PublishLock&) = delete;

    // Locks the folder output, creating it when missing (then created()
    // is true). error says why when the result is not Taken.
    Result take(const QString& output, QString* error);
    bool created() const { return made; }

private:
    int fd = -1;
    bool made = false;
};
