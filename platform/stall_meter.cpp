#include "platform/stall_meter.h"

#include <algorithm>

namespace kestrio::platform {

StallMeter::StallMeter(QObject *parent) : QObject(parent)
{
    _clock.start();
    _timer.setTimerType(Qt::PreciseTimer);
    _timer.setInterval(TICK_MS);
    connect(&_timer, &QTimer::timeout, this, &StallMeter::_tick);
    _timer.start();
}

void StallMeter::reset()
{
    _longest = 0;
    _last = -1;
}

void StallMeter::_tick()
{
    const qint64 now = _clock.elapsed();
    // The first tick after a start or reset only sets the mark: the loop may not have run before.
    if (_last >= 0)
        _longest = std::max(_longest, now - _last - TICK_MS);
    _last = now;
}

} // namespace kestrio::platform
