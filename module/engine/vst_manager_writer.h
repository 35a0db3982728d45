#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// One writer at a time: a per-user lock in the configuration directory, held by a process while it
// changes anything installed (downloads, installs, updates, removals, recovery). Reading what is
// installed never takes it. Within a process the lock is shared by leases: it is taken by the first
// and given back by the last, and the first lease of a process runs the recovery of what a writer
// that is gone left half done, so recovery never meets a writer that is still at work.
namespace kestrio::writer {

// Told on standard error while the command line waits.
inline constexpr const char *WAITING_TEXT = "another Kestrio Studio is changing the installation; waiting…";

class Lease
{
public:
    Lease() = default;
    ~Lease();
    Lease(Lease &&other) noexcept;
    Lease &operator=(Lease &&other) noexcept;
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    explicit operator bool() const { return _held; }

private:
    friend std::optional<Lease> try_take(std::string *error);
    bool _held = false;
};

std::filesystem::path lock_file();

// A lease without waiting: none when another process holds the lock (then `error` stays empty) or
// the lock cannot be taken at all (then `error` says why).
std::optional<Lease> try_take(std::string *error = nullptr);

// A lease, waiting while another process holds the lock: `on_wait` is called once when the wait
// begins, `keep_waiting` before every try (false ends the wait without a lease). A lock that cannot
// be taken at all ends at once with `error`.
std::optional<Lease> take(const std::function<void()> &on_wait, const std::function<bool()> &keep_waiting,
                          std::string *error = nullptr);

// This process holds the lock now.
bool held_here();

// Process-wide: every wait (for this lock, or for an item another process downloads) is told to
// `notice` with the words to say once as it begins; with `never_wait` no wait begins: the change
// fails at once instead, with the words to say (the command line's --no-wait).
void set_wait_policy(std::function<void(const std::string &)> notice, bool never_wait);
void notice_wait(const std::string &text);
bool never_waits();

// Told while an item's download waits for another process that downloads or installs it.
std::string item_waiting_text(const std::string &name);
// Told when a change would have to wait and may not.
std::string busy_text(const std::string &name = {});

} // namespace kestrio::writer
