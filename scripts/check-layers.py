#!/usr/bin/env python3
"""Fails when a source file includes a header of a library its CMake target does not link (directly
or through the libraries it links), or when a library's CMake sources lie outside its folders. The
allowed graph is read from the targets' link libraries, so CMake holds the only copy of the layers
of docs/architecture.md."""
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
LINK_RE = re.compile(r"target_link_libraries\(\s*([\w-]+)\s+(?:PUBLIC|PRIVATE|INTERFACE)?([^)]*)\)", re.S)
EXECUTABLE_RE = re.compile(r"add_executable\(\s*([\w-]+)\s+([^)]*)\)", re.S)


def cmake_files(root):
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if name in ("module.cmake", "CMakeLists.txt"):
                yield folder, name


def allowed_graph(root):
    """Each library, and "executable" for the program's own sources in src/, with the libraries its
    headers may come from: what its target links in CMake, directly or through them."""
    links, executables = {}, []
    for folder, name in cmake_files(root):
        text = open(os.path.join(folder, name), encoding="utf-8").read()
        text = re.sub(r"#[^\n]*", "", text)
        for m in LINK_RE.finditer(text):
            words = [w for w in m.group(2).split() if w not in ("PUBLIC", "PRIVATE", "INTERFACE")]
            links.setdefault(m.group(1), set()).update(w for w in words if w.startswith("velkari_"))
        if os.path.samefile(folder, root):
            for m in EXECUTABLE_RE.finditer(text):
                if all("/" not in source and "$" not in source for source in m.group(2).split()):
                    executables.append(m.group(1))

    def reachable(target, seen):
        for library in links.get(target, ()):
            if library not in seen:
                seen.add(library)
                reachable(library, seen)
        return seen

    below = {target: reachable(target, set()) - {target} for target in links if target.startswith("velkari_")}
    below["executable"] = set().union(*(reachable(e, set()) for e in executables))
    return below


def library_of(path):
    for prefix, library in FOLDERS:
        if path.startswith(prefix):
            return library
    return None


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    below = allowed_graph(root)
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
                    if other != own and other not in below.get(own, set()):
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
