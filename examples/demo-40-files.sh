# A host writes a text file, lists its directory and reads the file back three ways
set -euo pipefail
mkdir -p "$ZEIP_ROOT/demo"
echo "Files of \\demo are in $ZEIP_ROOT/demo"
build/bin/files_demo build/lib/libzeip.so '\demo'
