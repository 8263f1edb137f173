# The QM bridge: a bridge server is started, serves commands sent from another process, and is stopped
set -euo pipefail
build/bin/bridge_demo start DEMO
build/bin/bridge_demo call DEMO
build/bin/bridge_demo stop DEMO
echo "the server's trace log:"
sed 's/\r$//; /^$/d; s/^/  /' "$ZEIP_ROOT/zeips.log"
