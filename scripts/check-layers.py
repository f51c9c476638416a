#!/usr/bin/env python3
"""Fails when a source file includes a header of a library above its own, or when a library's
CMake sources lie outside its folders. The layers, from the bottom up, follow docs/architecture.md."""
import os
import re
import sys

# (folder prefix under src/, library); the first matching prefix wins.
FOLDERS = [
    ("support/http/", "velkari_http"),
    ("support/ws/", "velkari_ws"),
    ("support/docker/", "velkari_docker"),
    ("support/", "velkari_core"),
    ("parts/config/", "velkari_core"),
    ("parts/constants/", "velkari_core"),
    ("parts/errors/", "velkari_core"),
    ("parts/state/", "velkari_core"),
    ("parts/system_info/", "velkari_system_info"),
    ("parts/api/", "velkari_api"),
    ("parts/manifest/", "velkari_manifest"),
    ("parts/program_logs/", "velkari_program_logs"),
    ("channel_manager/", "velkari_channel_manager"),
    ("parts/deploy/", "velkari_deploy"),
    ("parts/cc/", "velkari_cc"),
    ("web_server/", "velkari_web_server"),
    ("check/", "velkari_check"),
    ("", "executable"),
]
# Each library with the libraries it may include from (besides itself).
BELOW = {
    "velkari_core": set(),
    "velkari_http": {"velkari_core"},
    "velkari_ws": {"velkari_core"},
    "velkari_docker": {"velkari_core"},
    "velkari_system_info": {"velkari_core"},
    "velkari_api": {"velkari_core", "velkari_http", "velkari_system_info"},
    "velkari_manifest": {"velkari_core"},
    "velkari_program_logs": {"velkari_core"},
    "velkari_channel_manager": {"velkari_core", "velkari_http", "velkari_ws", "velkari_program_logs"},
    "velkari_deploy": {"velkari_core", "velkari_http", "velkari_docker", "velkari_api", "velkari_system_info",
                       "velkari_manifest", "velkari_channel_manager", "velkari_ws", "velkari_program_logs"},
    "velkari_web_server": {"velkari_core", "velkari_docker"},
}
BELOW["velkari_cc"] = set().union(*BELOW.values()) - {"velkari_web_server"} | {"velkari_deploy"}
BELOW["velkari_check"] = BELOW["velkari_cc"] | {"velkari_cc"}
BELOW["executable"] = set(BELOW) | {"velkari_check"}


def library_of(path):
    for prefix, library in FOLDERS:
        if path.startswith(prefix):
            return library
    return None


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    faults = []
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.relpath(os.path.join(folder, name), root)
            own = library_of(path)
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = re.match(r'\s*#\s*include\s*"([^"]+)"', line)
                    if not m or not os.path.exists(os.path.join(root, m.group(1))):
                        continue
                    other = library_of(m.group(1))
                    if other != own and other not in BELOW[own]:
                        faults.append(f"src/{path}:{number}: {own} includes {m.group(1)} of {other}")
        for name in files:
            if name != "module.cmake" and name != "CMakeLists.txt":
                continue
            text = open(os.path.join(folder, name), encoding="utf-8").read()
            for block in re.finditer(r"add_library\((\w+) STATIC(.*?)\)", text, re.S):
                library = block.group(1)
                for source in re.findall(r"[\w/.{}$]+\.cpp", block.group(2)):
                    source = source.replace("${CMAKE_CURRENT_LIST_DIR}/", os.path.relpath(folder, root) + "/")
                    source = os.path.normpath(source)
                    if source.startswith("${") or library_of(source) == library:
                        continue
                    faults.append(f"{os.path.relpath(os.path.join(folder, name), os.path.dirname(root))}: "
                                  f"{library} compiles {source} of {library_of(source)}")
    for fault in faults:
        print(fault)
    if faults:
        print("Includes must point down the layers of docs/architecture.md, and each folder's sources belong to "
              "its own library.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
