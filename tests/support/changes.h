#pragma once

// The changes of each kind as tests call them, each giving its result; `succeeded` prints the
// failure's words when a change that should succeed does not.
#include <gtest/gtest.h>

#include <string>

#include "module/engine/failure.h"
#include "module/engine/item_kind.h"

namespace kestrio::changes {

inline const ItemKind &plugins() { return kind_of(ownership::Kind::Plugin); }
inline const ItemKind &packs() { return kind_of(ownership::Kind::Data); }

inline ChangeResult install_plugin(const std::string &source, const std::string &name) { return plugins().install(source, name, {}); }
inline ChangeResult install_data(const std::string &source, const std::string &name, const std::string &path)
{
    return packs().install(source, name, path);
}
inline ChangeResult uninstall_plugin(const std::string &name) { return plugins().remove(name, {}); }
inline ChangeResult uninstall_data(const std::string &name, const std::string &path) { return packs().remove(name, path); }
inline ChangeResult rollback_plugin(const std::string &name) { return plugins().roll_back(name); }
inline ChangeResult rollback_data(const std::string &name) { return packs().roll_back(name); }

inline ::testing::AssertionResult succeeded(const ChangeResult &result)
{
    if (result)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << failure_kind_name(result.failure.kind) << ": " << result.failure.text;
}

} // namespace kestrio::changes
