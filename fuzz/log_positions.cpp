// A program's log-position file as the agent finds it on disk. Whatever loads must save and load
// again to the same record.
#include "parts/program_logs/log_positions.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz_util.hpp"

namespace fs = std::filesystem;
using velkari::fuzz::check;
using velkari::parts::program_logs::LogPositions;

namespace {

fs::path dir;
constexpr std::string_view program = "fuzz-program";

// With equal sizes, finding each key of a in b is enough: b has no room for an extra one. An entry
// is compared by its timestamp alone.
bool same(const LogPositions& a, const LogPositions& b) {
    if (a.refresh_tailing != b.refresh_tailing || a.last_position.size() != b.last_position.size()) return false;
    for (const auto& [key, data] : a.last_position) {
        auto it = b.last_position.find(key);
        if (it == b.last_position.end() || it->second.timestamp != data.timestamp) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkari::fuzz::quiet_agent_log();
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable string.
    std::string made = (base / "qrv-fuzz-positions.XXXXXX").string();
    check(::mkdtemp(made.data()) != nullptr, "a temporary directory");
    dir = made;
    // atexit takes a plain function pointer, so the lambda captures nothing and reads the
    // namespace-scope dir.
    std::atexit([] { fs::remove_all(dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const fs::path file = dir / (std::string(program) + ".json");
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before load runs; trunc keeps the tail of a longer earlier input from staying behind.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes), std::streamsize(size));

    auto loaded = LogPositions::load(program, dir);
    if (!loaded) return 0;
    check(loaded->save(program, dir).has_value(), "a loaded record saves");
    auto again = LogPositions::load(program, dir);
    check(again.has_value() && same(*loaded, *again), "a saved record loads back the same");
    check(again->to_json() == loaded->to_json(), "and writes the same text");
    return 0;
}
