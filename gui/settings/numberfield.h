#pragma once

#include <QLineEdit>

// A whole number typed as text. What the player types stays as typed: a
// spin box turns "99999" into its maximum, or drops a digit it refuses,
// and saves a number nobody wrote. A value out of range is named instead.
class NumberField : public QLineEdit
{
    Q_OBJECT

public:
    NumberField(int minimum, int maximum, QWidget* parent = nullptr);

    void setValue(int value);
    // The number typed, or minimum() - 1 when the text is none in range.
    int value() const;
    bool isValid() const;
    int minimum() const { return low; }
    int maximum() const { return high; }

private:
    int low;
    int high;
};
