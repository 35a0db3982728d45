#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/files.h"
#include "platform/threads.h"

namespace kestrio::test {

// Every test starts from an empty configuration directory in the temporary HOME.
class TempHomeTest : public ::testing::Test
{
protected:
    void SetUp() override { wipe(); }
    void TearDown() override { wipe(); }

    static std::filesystem::path config_dir() { return platform::config_dir(); }

    static void wipe()
    {
        std::error_code ec;
        std::filesystem::remove_all(platform::config_dir(), ec);
    }
};

// Runs the event loop until `done` holds or `limit` passes; true when it held.
inline bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(120))
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Waits until every background thread has finished, then delivers what they posted to this thread.
inline bool drain_background(std::chrono::milliseconds limit = std::chrono::seconds(120))
{
    const bool done = wait_until([] { return platform::running_background_threads() == 0; }, limit);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return done;
}

} // namespace kestrio::test
