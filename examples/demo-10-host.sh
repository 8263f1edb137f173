# A host loads the library and talks to it through every entry point
set -euo pipefail
build/bin/host_demo build/lib/libzeip.so
