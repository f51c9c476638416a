#!/usr/bin/env bash
# Installs what the agent needs, builds it and runs its main job (the start command)
# from the repository root, where it reads config/default.yml.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
scripts/build.sh
exec build/quorvel-agent start
