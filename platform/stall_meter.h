#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace kestrio::platform {

// Measures how long the event loop of the thread it lives on was held: a 16 ms timer (one frame at
// 60 Hz) that notes how late each of its ticks comes. Lives on the GUI thread.
class StallMeter : public QObject
{
    Q_OBJECT

public:
    static constexpr int TICK_MS = 16;

    explicit StallMeter(QObject *parent = nullptr);

    // The longest lateness of a tick since the start or the last reset, in milliseconds.
    qint64 longest_ms() const { return _longest; }
    void reset();

private:
    void _tick();

    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = -1;
    qint64 _longest = 0;
};

} // namespace kestrio::platform
