#pragma once

// The steps every kind's changes share: the installation lock, the kind of a failure, a program
// holding the item open, and putting a kept version back.
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "module/engine/item_kind.h"
#include "module/engine/vst_manager_kept.h"
#include "module/engine/vst_manager_writer.h"

namespace kestrio::kind_steps {

// The installation lock for one change; none, with the failure in `result` and logged after
// `failed` ("[vst] … 失败"), when it cannot be taken.
std::optional<writer::Lease> lease_or_failure(const std::string &failed, ChangeResult &result);

// The kind of an exception that ended an install or a removal.
FailureKind failure_kind_of(const std::exception &e, FailureKind otherwise);

// Logs "<failed>: <text>" and gives the failed result.
ChangeResult failed(const std::string &failed_line, FailureKind kind, const std::string &text);

// Under the lock: the kept version of an item put back by `put_back` (an install that keeps
// nothing of what it replaces, on the context's disk budget), then its version recorded and the
// kept copy gone.
ChangeResult roll_back_kept(const ItemKind &kind, const std::string &name, const ChangeContext &context,
                            const std::function<ChangeResult(const kept_versions::Kept &, const ChangeContext &)> &put_back);

} // namespace kestrio::kind_steps
