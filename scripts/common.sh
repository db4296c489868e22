# Sourced by scripts/setup, scripts/build and scripts/test: where the clone, the venv and the builds are, and the
# compiler launchers that cache compilations outside the clone.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${TARNVIK_VENV:-$HOME/.cache/tarnvik/venv-py310}
cmake="$venv/bin/cmake"
compiler_launchers=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
                    -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache)
# Paths inside the clone are hashed relative to it, so two clones (a worktree, CI's fresh clone)
# share cached compilations.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export PATH="$PATH:/usr/local/cuda/bin"
