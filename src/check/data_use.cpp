// The data-use check: what the kernel configuration in every authentication costs a day.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "check/checks.hpp"
#include "check/verdicts.hpp"
#include "parts/constants/constants.hpp"

namespace velkari::check {

namespace {

// Beyond this a day, the file is worth sending once per start and change instead.
constexpr std::uint64_t costly_per_day = 100'000'000;

std::uint64_t per_day(std::uint64_t bytes_per_authentication) {
    constexpr auto authentications =
        std::chrono::seconds(std::chrono::hours(24)) / parts::constants::c2c_reconnect_time;
    return bytes_per_authentication * static_cast<std::uint64_t>(authentications);
}

}  // namespace

Outcome check_data_use(const Settings& s, const ConfigFindings& config) {
    const std::string name = "data-use";
    struct utsname kernel {};
    if (::uname(&kernel) != 0)
        return ok(name, fmt::format("the kernel's release is not known ({}): authentication sends no kernel "
                                    "configuration",
                                    std::strerror(errno)));
    const std::string path = (s.boot_dir / (std::string("config-") + kernel.release)).string();
    struct stat st {};
    const int error = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
    if (error != 0 && error != ENOENT)
        return ok(name, fmt::format("kernel configuration {} cannot be looked at ({}): authentication sends none", path,
                                    std::strerror(error)));
    if (error != 0 || !S_ISREG(st.st_mode))
        return ok(name, fmt::format("no kernel configuration at {}: authentication sends none", path));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t daily_bytes = per_day(size);
    const std::string daily = size_text(daily_bytes);
    if (config.kernel_config && *config.kernel_config == parts::config::KernelConfigSending::on_change)
        return ok(name, fmt::format("kernel configuration {} sent once per start of the agent and per change "
                                    "(kernel_config: on_change); with every authentication it would be about {} a day",
                                    size_text(size), daily));
    std::string found =
        fmt::format("kernel configuration {} sent with every authentication: about {} a day", size_text(size), daily);
    if (!config.kernel_config)
        found = fmt::format("kernel_config {} is not a known value, so the agent uses always; {}",
                            config.kernel_config.error(), found);
    if (daily_bytes <= costly_per_day) return ok(name, found);
    return warn(name, found,
                "set kernel_config: on_change in " + s.config_path.string() +
                    ": the cloud then gets the file once per start of the agent and per change, not every " +
                    std::to_string(parts::constants::c2c_reconnect_time.count()) + " seconds");
}

}  // namespace velkari::check
