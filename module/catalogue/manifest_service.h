#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module/catalogue/manifest_loader.h"

namespace kestrio {

// Carries the service's announcement; lives on the GUI thread.
class SignalEmitter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void manifestUpdated();
};

// The process-wide holder of the last known manifest record. Every member is used on the GUI
// thread; only the refresh worker runs elsewhere, and it never touches the held record.
class ManifestService
{
public:
    static ManifestService &get_instance();

    // A service of its own, for tests; the program uses get_instance.
    ManifestService();
    ManifestService(const ManifestService &) = delete;
    ManifestService &operator=(const ManifestService &) = delete;

    SignalEmitter *manifestUpdated() const { return _emitter.get(); }

    void fetch();
    const std::optional<Json> &get_cached() const { return _cached_data; }
    Json get_app_info() const;
    std::string get_app_version() const;
    std::vector<std::string> get_videos() const;
    std::vector<Json> get_plugins_raw() const;
    bool clear_cache();

    bool _load_cache();
    void _save_cache(Json &record);
    void _dispatch_to_main_thread(std::function<void()> callback);
    void _apply_manifest_data(const ManifestData &manifest);
    // Holds a rebuilt record whose cache write is done, and says so (GUI thread).
    void _hold_record(Json record);
    void _handle_manifest_error();

    // The rebuilt record of a parsed manifest (without time members).
    static Json build_record(const ManifestData &manifest);

private:
    // The held record when it is a non-empty object, else nothing.
    const Json *_record() const;

    std::unique_ptr<SignalEmitter> _emitter;
    std::optional<Json> _cached_data;
};

} // namespace kestrio
