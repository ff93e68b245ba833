#pragma once

#include <QHash>
#include <QList>
#include <QWidget>

class GameActions;
class QLabel;
class QListWidget;
class QPushButton;
struct RunStatus;

// The queue of download, patch and repair runs, beside the game lists:
// one row per run with its state, the buttons that pause, resume, cancel
// and move the selected run, and below them the selected run's game and
// its lines, kept on the file in progress. Runs that ended well stay
// listed with what they fetched until the player clears them. In the
// queue, Space pauses the selected run or resumes it, Delete cancels it;
// the keyboard focus stays in the queue whatever the buttons do.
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

    // Its stops of Tab, in order.
    QList<QWidget*> tabStops() const;

    // As wide whatever its rows say: the tiles beside it keep their columns.
    QSize sizeHint() const override;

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
    void runEnded(const QString& uuid, bool succeeded);
    bool isFinishedRow(int row) const;
    // After a button: the queue keeps the focus (a button that disabled
    // itself would hand it to the next one, Cancel after Pause).
    void backToQueue();

    GameActions* actions;
    QListWidget* queueList;
    QPushButton* pauseButton;
    QPushButton* resumeButton;
    QPushButton* cancelButton;
    QPushButton* upButton;
    QPushButton* downButton;
    QPushButton* frontButton;
    QPushButton* clearButton;
    QLabel* titleLabel;
    QLabel* progressLabel;
    QListWidget* detailsList;
    QString shownDetails; // uuid whose lines detailsList holds
    struct Finished
    {
        QString uuid;
        QString title;
        QString line; // how it ended
    };
    QList<Finished> finished;          // newest first, until cleared
    QHash<QString, QString> titles;    // of the runs listed, by uuid
    QHash<QString, QString> lastLines; // each run's newest line, by uuid
};
