#pragma once

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace kestrio::platform {

// How worker threads hand results to an object of the GUI thread: a post reaches the object, on
// its thread, only while it exists. The owner closes its inbox first thing in its destructor; a
// post after that is dropped, and one still queued when the object goes is dropped by Qt.
template <class Owner>
class GuiInbox
{
    struct State
    {
        std::mutex mutex;
        Owner *owner = nullptr;
    };

public:
    explicit GuiInbox(Owner *owner) : _state(std::make_shared<State>()) { _state->owner = owner; }
    ~GuiInbox() { close(); }
    GuiInbox(const GuiInbox &) = delete;
    GuiInbox &operator=(const GuiInbox &) = delete;

    void close()
    {
        std::lock_guard lock(_state->mutex);
        _state->owner = nullptr;
    }

    // What a worker keeps: copyable, and safe to use after the owner is gone.
    class Sender
    {
    public:
        // Runs `effect(owner)` on the owner's thread, later; nothing once the owner is gone.
        void post(std::function<void(Owner *)> effect) const
        {
            // Held while posting, so the owner cannot be destroyed in between.
            std::lock_guard lock(_state->mutex);
            if (Owner *owner = _state->owner)
                QMetaObject::invokeMethod(owner, [owner, effect = std::move(effect)] { effect(owner); }, Qt::QueuedConnection);
        }

    private:
        friend class GuiInbox;
        explicit Sender(std::shared_ptr<State> state) : _state(std::move(state)) {}
        std::shared_ptr<State> _state;
    };

    Sender sender() const { return Sender(_state); }

private:
    std::shared_ptr<State> _state;
};

} // namespace kestrio::platform
