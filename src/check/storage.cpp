// The storage check: free space and inodes where the programs and the engine's data live.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "check/checks.hpp"
#include "check/common.hpp"
#include "check/verdicts.hpp"

namespace velkari::check {

namespace {

// The path itself, or its nearest ancestor that exists (the programs' folder appears with the
// first deployment).
std::filesystem::path existing(std::filesystem::path path) {
    // With `ec`, `exists` does not throw; a path that cannot be queried counts as absent and the
    // walk goes on up. If only /srv exists, /srv/a/b gives /srv. A relative path with no existing
    // part ends up empty.
    std::error_code ec;
    while (!path.empty() && !std::filesystem::exists(path, ec) && path != path.root_path()) path = path.parent_path();
    return path;
}

}  // namespace

Outcome check_storage(const Settings& s, const EngineFindings& engine) {
    const std::string name = "storage";
    struct Place {
        std::string label;
        std::filesystem::path path;
    };
    std::vector<Place> places;
    const auto programs = existing(s.programs_dir);
    places.push_back({programs == s.programs_dir ? "programs' folder " + programs.string()
                                                 : fmt::format("programs' folder {} (not there yet; measured {})",
                                                               s.programs_dir.string(), programs.string()),
                      programs});
    // Appended to the detail only: an engine data root that is unknown or not visible does not
    // change the status.
    std::string notes;
    if (!engine.data_root.empty()) {
        std::error_code ec;
        if (std::filesystem::exists(engine.data_root, ec))
            places.push_back({"engine's data root " + engine.data_root, engine.data_root});
        else notes = "; the engine's data root " + engine.data_root + " is not visible here";
    } else {
        notes = "; the engine's data root is not known (no engine answers)";
    }

    // One file system with every place found on it, or one place that could not be measured.
    // `path` is that of the first place; `room` counts only while `error` is empty.
    struct Measured {
        std::vector<std::string> labels;
        std::string path;
        Room room;
        std::string error;
    };
    std::vector<Measured> systems;
    // Maps a device number to its index in `systems`, so two folders on one file system are
    // reported once, with joined labels. Indexes stay right because `systems` only grows.
    std::map<dev_t, std::size_t> by_device;
    for (const auto& place : places) {
        struct stat st {};
        struct statvfs vfs {};
        if (::stat(place.path.c_str(), &st) != 0 || ::statvfs(place.path.c_str(), &vfs) != 0) {
            // Not entered in `by_device`, so each place that fails keeps its own line and error.
            systems.push_back({{place.label}, place.path.string(), {}, std::strerror(errno)});
            continue;
        }
        if (auto known = by_device.find(st.st_dev); known != by_device.end()) {
            systems[known->second].labels.push_back(place.label);
            continue;
        }
        // Must come before the push: the current size is the index the new entry will get.
        by_device.emplace(st.st_dev, systems.size());
        // `statvfs` counts blocks in units of `f_frsize`; `f_bsize` stands in when that is zero.
        const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
        // `f_bavail` and `f_favail` are what unprivileged processes may use, without the share
        // reserved for root. With a unit of 4096, 1000 available blocks make 4096000 bytes.
        Room room{vfs.f_bavail * unit, vfs.f_blocks * unit, vfs.f_favail, vfs.f_files};
        systems.push_back({{place.label}, place.path.string(), room, {}});
    }

    Status status = Status::ok;
    std::vector<std::string> texts;
    std::vector<std::string> short_of;
    for (const auto& m : systems) {
        const std::string label = join(m.labels, " and ");
        if (!m.error.empty()) {
            texts.push_back(fmt::format("{}: cannot be measured: {}", label, m.error));
            status = worst(status, Status::warn);
            continue;
        }
        // Multiplying before dividing keeps the integer percentage: 30 of 200 gives 15, where
        // dividing first would give 0. It rounds down, and a total of zero prints 0.
        std::string text =
            fmt::format("{}: {} free of {} ({} %)", label, size_text(m.room.free_bytes), size_text(m.room.total_bytes),
                        m.room.total_bytes ? m.room.free_bytes * 100 / m.room.total_bytes : 0);
        // Some file systems, such as btrfs, report no inode total; the inode part is then left
        // out, which also avoids dividing by zero.
        if (m.room.total_inodes)
            text += fmt::format(", {} of {} inodes free ({} %)", m.room.free_inodes, m.room.total_inodes,
                                m.room.free_inodes * 100 / m.room.total_inodes);
        texts.push_back(std::move(text));
        // Either shortage is enough: new files cannot be created once inodes run out, however many
        // bytes are free.
        const Status here = worst(space_status(m.room), inode_status(m.room));
        if (here != Status::ok) short_of.push_back(m.path);
        status = worst(status, here);
    }
    const std::string detail = join(texts, "; ") + notes;
    if (status == Status::ok) return ok(name, detail);
    const std::string hint = fmt::format(
        "make room on {}: remove unused images and containers (docker system prune), old files, or grow the file "
        "system; deployments and logs fail when it is full",
        short_of.empty() ? std::string("it") : join(short_of, " and "));
    // Built directly because the status may be warn or fail, while the helpers each fix one.
    return Outcome{name, status, detail, hint};
}

}  // namespace velkari::check
