#pragma once

#include <string>

namespace kestrio {

// Why an install, update or removal failed, known where it failed: the window and the command line
// choose their words by it, never by the text.
enum class FailureKind {
    None,
    NotFound,      // the server has no such file (404, 410)
    Server,        // any other answer that is not a success
    Offline,       // no connection could be made
    Stalled,       // the connection broke or no bytes came for too long
    NoSpace,       // not enough free space for the download or the install
    Damaged,       // the archive is not what the catalogue says (checksum, length), or does not unpack
    Unsupported,   // the archive uses a compression method or an encryption the program cannot read
    Refused,       // the target holds something the program did not install, or is unsafe
    Permission,    // the system did not allow the change
    InstallFailed, // the archive arrived but could not be installed
    WrongSystem,   // the bundle holds no binary a host of this system can load
    InUse,         // another program (an audio host) holds a file of the installed item open
    Other,
};

// "not_found", "server", …, "install_failed", "other" ("" for None): the words of the window's table.
inline const char *failure_kind_name(FailureKind kind)
{
    switch (kind) {
    case FailureKind::None: return "";
    case FailureKind::NotFound: return "not_found";
    case FailureKind::Server: return "server";
    case FailureKind::Offline: return "offline";
    case FailureKind::Stalled: return "stalled";
    case FailureKind::NoSpace: return "no_space";
    case FailureKind::Damaged: return "damaged";
    case FailureKind::Unsupported: return "unsupported";
    case FailureKind::Refused: return "refused";
    case FailureKind::Permission: return "permission";
    case FailureKind::InstallFailed: return "install_failed";
    case FailureKind::WrongSystem: return "wrong_system";
    case FailureKind::InUse: return "in_use";
    case FailureKind::Other: return "other";
    }
    return "other";
}

struct Failure
{
    FailureKind kind = FailureKind::None;
    std::string text;
    explicit operator bool() const { return kind != FailureKind::None; }
};

} // namespace kestrio
