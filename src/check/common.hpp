// What several checks share: the deadline of their network steps and a few texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "check/findings.hpp"
#include "check/probe.hpp"

namespace velkari::check {

// The network steps of a check started now end by then.
Deadline deadline_of(const Settings& settings);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

// An answer's body as a finding quotes it: on one line, at most 200 characters.
std::string body_excerpt(std::string_view body);

// Where to look when the cloud cannot be reached at all.
extern const std::string network_hint;
// How to set the device's clock.
extern const std::string clock_hint;

}  // namespace velkari::check
