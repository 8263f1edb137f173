# Host services: a text encrypted and decrypted, and a message passed between two callers
set -euo pipefail
build/bin/services_demo build/lib/libzeip.so
