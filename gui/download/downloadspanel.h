#pragma once

#include <QWidget>

class GameActions;
class QLabel;
class QListWidget;
class QPushButton;
struct RunStatus;

// The queue of download, patch and repair runs, beside the game lists:
// one row per run with its state, the buttons that pause, resume, cancel
// and move the selected run, and below them the selected run's lines as
// the download dialog shows them, kept on the file in progress. In the
// queue, Space pauses the selected run or resumes it, Delete cancels it.
class DownloadsPanel : public QWidget
{
    Q_OBJECT

public:
    DownloadsPanel(GameActions* actions, QWidget* parent = nullptr);

    // Selects the run of the game, when it is in the queue.
    void select(const QString& uuid);
    QString selected() const;

    // A run's state in words, as its row shows it.
    static QString StatusWords(const RunStatus& status);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void statusChanged(const QString& uuid, const RunStatus& status);
    void showDetails();
    void detailAdded(const QString& uuid, int row);
    void detailChanged(const QString& uuid, int row);
    void followCurrentFile();
    void updateButtons();
    QString rowText(const QString& uuid, const RunStatus& status) const;

    GameActions* actions;
    QListWidget* queueList;
    QPushButton* pauseButton;
    QPushButton* resumeButton;
    QPushButton* cancelButton;
    QPushButton* upButton;
    QPushButton* downButton;
    QPushButton* frontButton;
    QLabel* progressLabel;
    QListWidget* detailsList;
    QString shownDetails; // uuid whose lines detailsList holds
};
